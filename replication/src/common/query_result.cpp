/*
 * Turns a statement's parameters into the pointer, length and format arrays libpq takes, and trims
 * the end of libpq's messages. The pointers borrow the parameter texts, so the statement must
 * outlive them.
 */
#include "common/query_result.h"

namespace repl {

std::vector<const char*> parameterValues(const std::vector<TextParam>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const TextParam& param : params) values.push_back(param ? param->c_str() : nullptr);
  return values;
}

BoundValues boundValues(const BoundStatement& statement) {
  BoundValues bound{parameterValues(statement.params), {}, {}};
  if (statement.binary.empty()) return bound;
  bound.formats.assign(statement.params.size(), 0);
  bound.lengths.assign(statement.params.size(), 0);
  for (std::size_t i = 0; i < statement.params.size(); ++i) {
    // libpq ignores the length of a null or text parameter, so a null one can keep 0.
    if (statement.params[i]) bound.lengths[i] = static_cast<int>(statement.params[i]->size());
  }
  for (std::size_t i : statement.binary) bound.formats[i] = 1;
  return bound;
}

std::string trimmedMessage(const char* message) {
  std::string text = message == nullptr ? "" : message;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace repl
