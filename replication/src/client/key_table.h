// A set of keys of one fixed width, held in one text and found through open
// addressing. Built once and read-only afterwards: any number of threads may
// then look keys up at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace repl::client {

class KeyTable {
 public:
  // Whether `rows` (keys of `width` bytes each, one after another) fit.
  static bool fits(std::size_t rows);
  KeyTable() = default;
  // Takes the keys over.
  KeyTable(std::string rows, std::size_t width);

  // The slot from which `key` is probed.
  std::size_t firstSlot(std::string_view key) const;
  // Asks for the memory that probing from `slot` reads first, ahead of
  // probing: a key's slot and its row lie far apart.
  void prefetchSlot(std::size_t slot) const;
  void prefetchRowAt(std::size_t slot) const;
  // Whether `key` is held, probing from its first slot.
  bool contains(std::string_view key, std::size_t slot) const;

 private:
  std::string rows_;  // the keys, width_ bytes each
  std::size_t width_ = 0;
  std::vector<uint32_t> slots_;  // row + 1, 0 when free
};

}  // namespace repl::client
