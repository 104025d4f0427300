/*
 * Decides whether a kind's keys can be compared as bytes, by matching each lookup parameter's
 * inferred type with the way the lookup's text uses it. Both must agree, and one parameter that
 * doesn't fit refuses the whole kind, because a key is only usable with all its columns. The three
 * lists of the result are filled together, so an index means the same column in each.
 */
#include "client/key_columns.h"

#include <string_view>
#include <type_traits>

#include "common/records.h"

namespace repl::client {
namespace {

// Whether the lookup compares `column` with `compared` ("uuid_in($1)", "$2"),
// as "column=compared" standing on its own.
bool lookupCompares(std::string_view lookup, std::string_view column, std::string_view compared) {
  const std::string wanted = std::string(column) + "=" + std::string(compared);
  for (std::size_t at = lookup.find(wanted); at != std::string_view::npos;
       at = lookup.find(wanted, at + 1)) {
    // Only a space or an end of the text counts as a border: "id=$1" is not found inside
    // "wiki_id=$1" or "id=$12", and a comparison in parentheses is not recognised, which refuses
    // the kind.
    const bool startsAlone = at == 0 || lookup[at - 1] == ' ';
    const std::size_t end = at + wanted.size();
    const bool endsAlone = end == lookup.size() || lookup[end] == ' ';
    if (startsAlone && endsAlone) return true;
  }
  return false;
}

}  // namespace

std::optional<KeyColumns> keyColumns(Kind kind, const std::vector<std::string>& parameterTypes) {
  return visitKind(kind, [&]<class R>(std::type_identity<R>) -> std::optional<KeyColumns> {
    using Traits = RecordTraits<R>;
    if (parameterTypes.size() != Traits::kExistsParams.size()) return std::nullopt;
    KeyColumns keys;
    for (std::size_t i = 0; i < Traits::kExistsParams.size(); ++i) {
      const Field<R>* field = findField<R>(Traits::kExistsParams[i]);
      if (field == nullptr) return std::nullopt;
      const std::string number = std::to_string(i + 1);
      const std::string& type = parameterTypes[i];
      // uuid_in takes a cstring, so that is the type inferred for a parameter passed through it.
      if (type == "cstring" &&
          lookupCompares(Traits::kExistsQuery, field->column, "uuid_in($" + number + ")")) {
        keys.forms.push_back(KeyForm::kUuid);
        keys.columnTypes.push_back("uuid");
      } else if ((type == "timestamp without time zone" || type == "timestamp with time zone") &&
                 lookupCompares(Traits::kExistsQuery, field->column, "$" + number)) {
        keys.forms.push_back(type == "timestamp with time zone" ? KeyForm::kTimeWithZone
                                                                : KeyForm::kTime);
        keys.columnTypes.push_back(type);
      } else {
        return std::nullopt;
      }
      keys.names.emplace_back(field->column);
    }
    return keys;
  });
}

}  // namespace repl::client
