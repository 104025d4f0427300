// The value of one digit of base64's standard alphabet, as the decoders of
// attachments read it. A stateless function; thread-safe.
#pragma once

namespace repl::client {

// The digit's value from 0 to 63; -1 for any other character.
inline int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace repl::client
