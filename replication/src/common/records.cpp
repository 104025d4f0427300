/*
 * Handles variants whose alternative is known only at run time: tests a field value for emptiness
 * and builds an empty record from a kind's index.
 */
#include "common/records.h"

#include <stdexcept>
#include <utility>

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

namespace {

template <std::size_t... I>
AnyRecord emptyRecordAt(std::size_t index, std::index_sequence<I...>) {
  AnyRecord record;
  (void)((index == I ? (record.emplace<I>(), true) : false) || ...);
  return record;
}

}  // namespace

AnyRecord emptyRecordOfKind(std::size_t index) {
  if (index >= kKindCount) throw std::out_of_range("no record kind at this index");
  return emptyRecordAt(index, std::make_index_sequence<kKindCount>{});
}

}  // namespace repl
