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

const FieldTypeNames* namesOf(FieldType type) {
  const auto index = static_cast<std::size_t>(type);
  return index < kNames.size() ? &kNames[index] : nullptr;
}

}  // namespace

std::string_view conversionTypeName(FieldType type) {
  const FieldTypeNames* names = namesOf(type);
  return names != nullptr ? names->conversion : "";
}

std::string_view decodingTypeName(FieldType type) {
  const FieldTypeNames* names = namesOf(type);
  return names != nullptr ? names->decoding : "value";
}

}  // namespace repl
