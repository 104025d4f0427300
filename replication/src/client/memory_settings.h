// How the client sets malloc up at start, in one place for the program and
// for tools that run its pass the way it does (bench/pass_once).
//
// Call once, before any thread starts.
#pragma once

namespace repl::client {

// A pass's threads free its lists' texts and records in their own heaps:
// above 8 MiB at a heap's top, that room goes back at once (a run's records,
// a few MiB, are made and freed again and again below it). Blocks of 1 MiB
// and more (the large item answers, a batch's among them) are mapped on
// their own and given back as they are freed, and the threads share two
// heaps: with many item connections each holding its answers for a while,
// heaps of their own would each keep what their thread last freed.
void setUpClientMemory();

}  // namespace repl::client
