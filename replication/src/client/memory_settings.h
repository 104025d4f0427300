// How the client sets malloc up at start, in one place for the program and
// for tools that run its pass the way it does (bench/pass_once).
//
// Call once, before any thread starts.
#pragma once

namespace repl::client {

// A pass's threads free its lists' texts and records in their own heaps:
// above 2 MiB at a heap's top, that room goes back at once. Blocks of 256 KiB
// and more (the lists' blocks of text, the decoders' windows of each coded
// answer, large items) are mapped on their own and given back as they are
// freed, so that the heaps keep only small blocks and little is left free
// between them. The threads share four heaps: two cost the initial sync a
// tenth of its time in malloc's slow paths, one per thread keeps the room
// each thread last freed (bench/README.md has the figures).
void setUpClientMemory();

}  // namespace repl::client
