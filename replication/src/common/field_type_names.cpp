/*
 * Looks up the server's or the client's word for a field type in one table, indexed by the enum's
 * value.
 */
#include "common/field_type_names.h"

#include <array>

namespace repl {
namespace {

struct FieldTypeNames {
  std::string_view conversion;
  std::string_view decoding;
};

// In FieldType's order.
constexpr std::array<FieldTypeNames, 4> kNames = {{
    {"string", "text"},
    {"time", "time"},
    {"bool", "boolean"},
    {"int64", "integer"},
}};

}  // namespace

std::string_view fieldTypeName(FieldType type, TypeWords words) {
  const auto index = static_cast<std::size_t>(type);
  // A value beyond the table yields "" in the server's words and "value" in the client's.
  if (index >= kNames.size()) return words == TypeWords::kConversion ? "" : "value";
  return words == TypeWords::kConversion ? kNames[index].conversion : kNames[index].decoding;
}

}  // namespace repl
