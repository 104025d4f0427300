// Named statement parameters (":wiki_id") and their values. A statement's
// named parameters are replaced, in order of appearance, by "$1", "$2", ...;
// each takes the value of the record field whose lower-cased name equals the
// parameter's name. Values travel as text: texts as their bytes, booleans as
// true/false, integers in decimal, times in RFC 3339 with their offset.
// Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/database.h"
#include "common/records.h"
#include "common/status.h"

namespace repl::client {

struct PositionalStatement {
  std::string text;                // with $1, $2, ... in place of the names
  std::vector<std::string> names;  // the parameter name behind each $n
};

// A parameter is ":" followed by letters, digits and underscores; "::" (a
// type cast) is left as it stands.
PositionalStatement rewriteNamedParameters(std::string_view statement);

// A field's value as statement text.
StatusOr<std::string> parameterText(const FieldValue& value);

// The field of R whose lower-cased name is `name`; nothing when none is.
template <class R>
const Field<R>* fieldForParameter(std::string_view name) {
  for (const Field<R>& field : RecordTraits<R>::kFields) {
    if (field.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char c = field.name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return &field;
  }
  return nullptr;
}

// The values for `names`, taken from `record` by lower-cased field name.
template <class R>
StatusOr<std::vector<TextParam>> bindNamedParameters(const std::vector<std::string>& names,
                                                     const R& record) {
  std::vector<TextParam> params;
  params.reserve(names.size());
  for (const std::string& name : names) {
    const Field<R>* field = fieldForParameter<R>(name);
    if (field == nullptr) {
      return Error{"could not find name " + name + " in " +
                   std::string(RecordTraits<R>::kReportName)};
    }
    StatusOr<std::string> text = parameterText(getField(record, *field));
    if (!text) return text.error();
    params.emplace_back(std::move(text).value());
  }
  return params;
}

StatusOr<std::vector<TextParam>> bindNamedParameters(const std::vector<std::string>& names,
                                                     const AnyRecord& record);

}  // namespace repl::client
