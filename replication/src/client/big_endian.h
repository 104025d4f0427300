// Appends an unsigned integer in network byte order, as the database's binary
// forms (COPY rows, arrays, stored keys) write their lengths and values.
// A stateless function; thread-safe.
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

}  // namespace repl::client
