/*
 * Converts between C++ values and libpq's C strings: parameters go out as borrowed pointers,
 * messages come back as owned text.
 */
#include "common/query_result.h"

namespace repl {

std::vector<const char*> parameterValues(const std::vector<TextParam>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  // Empty text still yields a non-null pointer, which keeps it distinct from NULL.
  for (const TextParam& param : params) values.push_back(param ? param->c_str() : nullptr);
  return values;
}

std::string trimmedMessage(const char* message) {
  std::string text = message == nullptr ? "" : message;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace repl
