#include "client/uuid_bytes.h"

#include <array>
#include <cstdint>

namespace repl::client {
namespace {

// The value of each hexadecimal digit; -1 for any other byte.
constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) values[c] = static_cast<int8_t>(c - 'A' + 10);
  return values;
}();

// Where each byte's two digits stand in "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
constexpr std::array<uint8_t, 16> kUuidDigitsAt = {0,  2,  4,  6,  9,  11, 14, 16,
                                                   19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

// Without a branch per digit: the digits of listed keys are random.
bool uuidBytes(std::string_view text, std::string& out) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return false;
  }
  char bytes[16];
  int invalid = 0;
  for (std::size_t i = 0; i < kUuidDigitsAt.size(); ++i) {
    const int high = kHexValues[static_cast<unsigned char>(text[kUuidDigitsAt[i]])];
    const int low = kHexValues[static_cast<unsigned char>(text[kUuidDigitsAt[i] + 1])];
    invalid |= high | low;  // negative once any of them is no digit
    bytes[i] = static_cast<char>(static_cast<unsigned>(high) << 4 | static_cast<unsigned>(low));
  }
  if (invalid < 0) return false;
  out.append(bytes, sizeof bytes);
  return true;
}

}  // namespace repl::client
