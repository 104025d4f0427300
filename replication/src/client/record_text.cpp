/*
 * Turns field values and records of a kind known only at run time into report text, by visiting
 * the variant and handing on to the typed code.
 */
#include "client/record_text.h"

#include <variant>

#include "common/time.h"

namespace repl::client {

std::string fieldValueText(const FieldValue& value) {
  // Each alternative has its own overload, so none is converted silently.
  struct {
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(const Time& time) const { return formatReport(time); }
    std::string operator()(bool flag) const { return flag ? "true" : "false"; }
    std::string operator()(int64_t number) const { return std::to_string(number); }
  } toText;
  return std::visit(toText, value);
}

std::string recordText(const AnyRecord& record) {
  return std::visit([](const auto& r) { return recordText(r); }, record);
}

std::string_view reportName(const AnyRecord& record) { return kindInfo(kindOf(record)).reportName; }

}  // namespace repl::client
