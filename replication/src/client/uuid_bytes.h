// The 16 bytes of a uuid's text in the 36-character form
// ("0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f", digits in either case), as the
// database stores the uuid. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace repl::client {

// Appends the bytes to `out`; false, with nothing appended, for any other text.
bool uuidBytes(std::string_view text, std::string& out);

}  // namespace repl::client
