// How each field type is named in failure texts: the server's conversion of
// a column ("converting NULL to int64 is unsupported") and the client's
// decoding of a member ("... is not assignable to a field of type integer").
// Part of the output contract of the reports (see common/labels.h).
// Constants only; thread-safe.
#pragma once

#include <string_view>

#include "common/records.h"

namespace repl {

// Whose words name the type.
enum class TypeWords {
  kConversion,  // the server's, for the type of a column's value
  kDecoding,    // the client's, for the type of a field a JSON member is read into
};

std::string_view fieldTypeName(FieldType type, TypeWords words);

}  // namespace repl
