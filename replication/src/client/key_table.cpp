/*
 * Builds a hash index over fixed-width keys and answers membership by linear probing. Slots hold
 * row numbers, so the key bytes stay in one text and a lookup compares them there.
 */
#include "client/key_table.h"

#include <cstring>
#include <functional>
#include <limits>
#include <utility>

namespace repl::client {

bool KeyTable::fits(std::size_t rows) { return rows < std::numeric_limits<uint32_t>::max() / 4; }

KeyTable::KeyTable(std::string rows, std::size_t width) : rows_(std::move(rows)), width_(width) {
  const std::size_t count = rows_.size() / width_;
  // A power of two, so that a mask can wrap the probe, and at least twice the keys, so that a free
  // slot ends every search: 100 keys get 256 slots.
  std::size_t capacity = 16;
  while (capacity < count * 2) capacity *= 2;
  slots_.assign(capacity, 0);
  for (std::size_t row = 0; row < count; ++row) {
    std::size_t slot = firstSlot(std::string_view(rows_).substr(row * width_, width_));
    while (slots_[slot] != 0) slot = (slot + 1) & (capacity - 1);
    slots_[slot] = static_cast<uint32_t>(row + 1);
  }
}

std::size_t KeyTable::firstSlot(std::string_view key) const {
  return std::hash<std::string_view>()(key) & (slots_.size() - 1);
}

void KeyTable::prefetchSlot(std::size_t slot) const { __builtin_prefetch(&slots_[slot]); }

// Reads the slot itself, so it pays to call prefetchSlot for it some time before.
void KeyTable::prefetchRowAt(std::size_t slot) const {
  const uint32_t row = slots_[slot];
  if (row != 0) __builtin_prefetch(rows_.data() + (row - 1) * width_);
}

// `slot` must be firstSlot(key), and `key` must hold width_ bytes.
bool KeyTable::contains(std::string_view key, std::size_t slot) const {
  const std::size_t mask = slots_.size() - 1;
  for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
    const std::size_t row = slots_[slot] - 1;
    if (std::memcmp(rows_.data() + row * width_, key.data(), width_) == 0) return true;
  }
  return false;
}

}  // namespace repl::client
