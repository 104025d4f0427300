// The text form of records in reports, field names included:
// "{Wiki_id:0b6f... Title: Description: ... Modified:2014-03-07 09:05:02.5 +0100 +0100}".
// Fields in declared order, each "Name:value", separated by single blanks;
// texts as they stand, booleans true/false, integers in decimal, times as
// formatReport writes them. Stateless; thread-safe.
#pragma once

#include <string>

#include "common/kind.h"

namespace repl::client {

std::string fieldValueText(const FieldValue& value);

template <class R>
std::string recordText(const R& record) {
  std::string text = "{";
  bool first = true;
  for (const Field<R>& field : RecordTraits<R>::kFields) {
    if (!first) text += ' ';
    first = false;
    text.append(field.name).append(":").append(fieldValueText(getField(record, field)));
  }
  text += '}';
  return text;
}

std::string recordText(const AnyRecord& record);

// How the record's kind prints in reports: "common.Wiki".
std::string_view reportName(const AnyRecord& record);

}  // namespace repl::client
