// Unsigned integers in network byte order, as the database's binary forms
// (COPY rows, arrays, stored keys) write their lengths and values: appended
// to a text, and read back from one.
// Stateless functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace repl::client {

// The low `bytes` bytes of `value`, most significant first.
inline void appendBigEndian(std::uint64_t value, int bytes, std::string& out) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xff);
  }
}

// The unsigned integer of the `bytes` bytes at `at`, most significant first.
inline std::uint64_t readBigEndian(const char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(at[i]);
  return value;
}

}  // namespace repl::client
