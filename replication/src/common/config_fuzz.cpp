// Fuzz target: the configuration loader on the bytes of a "server.json" or
// "client.json". Any input must end in a record or an error, never a crash;
// and the same bytes always give the same outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  repl::ServiceConfiguration first;
  repl::Status firstError = repl::decodeConfiguration(content, first);
  repl::ServiceConfiguration second;
  repl::Status secondError = repl::decodeConfiguration(content, second);
  if (firstError.ok() != secondError.ok()) std::abort();
  if (!firstError.ok() && firstError.error().text != secondError.error().text) std::abort();
  if (firstError.ok() && !(first == second)) std::abort();
  return 0;
}
