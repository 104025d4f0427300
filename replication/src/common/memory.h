// How both programs keep their size close to what they use. Left to itself,
// malloc raises its mapping bound after the first large block is freed, and
// later large blocks (list answers, their rows and records) then stay in
// per-thread heaps when freed; with many threads the process grows by a
// list's size for every thread that ever held one. Instead, blocks of at
// least a chosen size (32 MiB unless said) are always mapped on their own and given back when
// freed; smaller ones stay in the heaps, and a free that leaves more than a chosen bound free at a
// heap's top gives that back (the only way back for the heaps of threads other than the first); and
// what the heaps hold free elsewhere is given back at chosen moments (after a large list answer,
// after a pass).
// Thread-safe.
#pragma once

#include <cstddef>

namespace repl {

// Call once at start, before the threads. `heldFreeTop`: how much free room
// a heap may keep at its top before a free gives it back. Only a free does
// that for the heaps of threads other than the first (giveBackFreedMemory
// doesn't reach their tops), so a program whose threads free a large list's
// rows keeps this small.
void keepLargeBlocksMapped(std::size_t heldFreeTop = std::size_t{64} << 20,
                           std::size_t mappedFrom = std::size_t{32} << 20);

// Call once at start, before the threads: malloc keeps at most `count`
// heaps, shared by the threads. A program whose many threads each hold a
// large block for a while and free it (the client's item connections, each
// with its answers) otherwise keeps each thread's freed room in a heap of
// its own.
void limitHeaps(int count);

// Gives what malloc's heaps hold free back to the system.
void giveBackFreedMemory();

}  // namespace repl
