// Fuzz target: the client's reading of a server answer, the way a pass reads
// it: the body as a list answer, each element made a record of every kind by
// mapToStruct, its report text and item path built; and the body as an item
// answer, made a record of every kind. A member that can't be stored raises a
// Failure (that ends a pass); nothing else may escape or crash. The list fed
// in parts, as it arrives, must decode exactly as the whole text does, and
// fail to parse where the item reader's whole-text parser fails.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "client/decode.h"
#include "client/item_path.h"
#include "client/list_stream.h"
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

bool isParseError(const repl::Error& error) {
  return error.text.rfind("invalid JSON: ", 0) == 0 || error.text == "unexpected end of JSON input";
}

void checkPartsAgree(std::string_view body,
                     const repl::Result<std::vector<boost::json::object>>& whole,
                     const repl::Result<boost::json::object>& item) {
  repl::client::ListStream stream;
  const std::size_t step = 1 + body.size() % 13;
  for (std::size_t at = 0; at < body.size(); at += step) stream.write(body.substr(at, step));
  repl::MaybeError failed = stream.finish();
  if (failed.has_value() == whole.ok()) std::abort();
  // A syntax error is one either way, but the parser words a few of them
  // (bad surrogate escapes) after how much of the text it had at that point.
  if (failed && isParseError(whole.error()) != isParseError(*failed)) std::abort();
  if (failed && !isParseError(whole.error()) && failed->text != whole.error().text) std::abort();
  if (whole.ok()) {
    // Each record's text decodes to the whole text's object (null to none).
    const std::deque<std::string_view>& records = stream.records();
    if (records.size() != whole.value().size()) std::abort();
    for (std::size_t i = 0; i < records.size(); ++i) {
      boost::system::error_code ec;
      boost::json::value value =
          boost::json::parse(records[i], ec, {}, repl::client::answerParseOptions());
      if (ec || !(value.is_null() ? whole.value()[i].empty()
                                  : value.is_object() && value.get_object() == whole.value()[i])) {
        std::abort();
      }
      for (std::size_t kind = 0; kind < repl::kKindCount; ++kind) {
        const repl::AnyRecord it = repl::emptyRecordOfKind(kind);
        std::string fromText, fromWhole;
        try {
          fromText =
              repl::client::recordText(repl::client::makeListedRecord(records[i], it).value());
        } catch (const repl::Failure& failure) {
          fromText = std::string("failed: ") + failure.what();
        }
        try {
          fromWhole = repl::client::recordText(repl::client::mapToStruct(whole.value()[i], it));
        } catch (const repl::Failure& failure) {
          fromWhole = std::string("failed: ") + failure.what();
        }
        if (fromText != fromWhole) std::abort();
      }
    }
  }

  const bool listUnparsed = !whole.ok() && isParseError(whole.error());
  const bool itemUnparsed = !item.ok() && isParseError(item.error());
  if (listUnparsed != itemUnparsed) std::abort();
  if (listUnparsed && whole.error().text != item.error().text) std::abort();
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
  checkPartsAgree(body, list, item);
  return 0;
}
