/*
 * Turns named parameters into numbered ones in one scan from left to right, and turns field values
 * into the text sent for them. The names come out in the order of their numbers, so binding them
 * one after another gives each $n its value.
 */
#include "client/named_params.h"

#include <variant>

#include "common/time.h"

namespace repl::client {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

PositionalStatement rewriteNamedParameters(std::string_view statement) {
  PositionalStatement out;
  out.text.reserve(statement.size());
  for (std::size_t i = 0; i < statement.size();) {
    char c = statement[i];
    // Both colons are taken at once; otherwise the second would start a name, and "a::text" would
    // become "a:$1".
    if (c == ':' && i + 1 < statement.size() && statement[i + 1] == ':') {
      out.text += "::";
      i += 2;
      continue;
    }
    if (c == ':' && i + 1 < statement.size() && isNameChar(statement[i + 1])) {
      std::size_t end = i + 1;
      while (end < statement.size() && isNameChar(statement[end])) ++end;
      out.names.emplace_back(statement.substr(i + 1, end - i - 1));
      out.text += '$';
      // The name is already added, so the count is its number, starting at $1.
      out.text += std::to_string(out.names.size());
      i = end;
      continue;
    }
    out.text += c;
    ++i;
  }
  return out;
}

StatusOr<std::string> parameterText(const FieldValue& value) {
  // Needs an overload for each type a FieldValue can hold, or the visit doesn't compile.
  struct {
    StatusOr<std::string> operator()(const std::string& text) const { return text; }
    StatusOr<std::string> operator()(const Time& time) const { return formatRfc3339(time); }
    StatusOr<std::string> operator()(bool flag) const {
      return std::string(flag ? "true" : "false");
    }
    StatusOr<std::string> operator()(int64_t number) const { return std::to_string(number); }
  } toText;
  return std::visit(toText, value);
}

StatusOr<std::vector<TextParam>> bindNamedParameters(const std::vector<std::string>& names,
                                                     const AnyRecord& record) {
  // `r` has the record's concrete type here, so this call picks the template and doesn't come back
  // to this function.
  return std::visit([&](const auto& r) { return bindNamedParameters(names, r); }, record);
}

}  // namespace repl::client
