// How the client sets malloc up at start, in one place for the program and
// for tools that run its pass the way it does (bench/pass_once).
//
// Call once, before any thread starts.
#pragma once

namespace repl::client {

// A pass's threads free its lists' texts and records in their own heaps:
// above 8 MiB at a heap's top, that room goes back at once (a run's records,
// a few MiB, are made and freed again and again below it). Blocks of 256 KiB
// and more (the lists' blocks of text, the decoders' windows of each coded
// answer, large items) are mapped on their own and given back as they are
// freed, so that the heaps keep only small blocks: what is left free between
// them stays small, and each thread may keep a heap of its own (shared
// heaps cost the initial sync a tenth of its time in malloc's slow paths).
void setUpClientMemory();

}  // namespace repl::client
