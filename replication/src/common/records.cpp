/*
 * Tells whether a field value is the empty one of its type, with one overload for each alternative
 * of the variant.
 */
#include "common/records.h"

namespace repl {

bool isEmptyValue(const FieldValue& value) {
  struct {
    bool operator()(const std::string& text) const { return text.empty(); }
    bool operator()(const Time& time) const { return time.isZero(); }
    bool operator()(bool flag) const { return !flag; }
    bool operator()(int64_t number) const { return number == 0; }
  } isEmpty;
  return std::visit(isEmpty, value);
}

}  // namespace repl
