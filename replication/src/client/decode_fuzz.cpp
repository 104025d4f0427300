// Fuzz target: the client's reading of a server answer, the way a pass reads
// it: the body as a list answer, each element made a record of every kind by
// mapToStruct, its report text and item path built; and the body as an item
// answer, made a record of every kind. A member that can't be stored raises a
// Failure (that ends a pass); nothing else may escape or crash.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "client/decode.h"
#include "client/item_path.h"
#include "client/record_text.h"
#include "common/failure.h"
#include "common/records.h"

namespace {

// What the pass does with one decoded object for the kind of `it`; a record
// of a list also gets its item path.
void readRecord(const boost::json::object& object, const repl::AnyRecord& it, bool listed) {
  try {
    repl::AnyRecord record = repl::client::mapToStruct(object, it);
    if (record.index() != it.index()) std::abort();
    (void)repl::client::recordText(record);
    if (listed) (void)repl::client::itemPath(record);
  } catch (const repl::Failure&) {
    // Reported by the pass; the next pass starts again.
  }
}

void forEveryKind(const boost::json::object& object, bool listed) {
  for (std::size_t kind = 0; kind < repl::kKindCount; ++kind) {
    readRecord(object, repl::emptyRecordOfKind(kind), listed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  repl::Result<std::vector<boost::json::object>> list = repl::client::decodeListBody(body);
  if (list) {
    for (const boost::json::object& object : list.value()) forEveryKind(object, true);
  }

  repl::Result<boost::json::object> item = repl::client::decodeItemBody(body);
  if (item) forEveryKind(item.value(), false);
  return 0;
}
