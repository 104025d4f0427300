// Fuzz target: the client's reading of a server answer, the way a pass reads
// it: the body as a list answer, each element made a record of every kind by
// decodeRecord, its report text and item path built; and the body as an item
// answer, made a record of every kind. A member that can't be stored fails
// the record (which ends a pass); nothing may escape or crash. The list fed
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
#include "common/kind.h"

namespace {

// What the pass does with one decoded object for `kind`; a record of a list
// also gets its item path.
void readRecord(const boost::json::object& object, repl::Kind kind, bool listed) {
  repl::StatusOr<repl::AnyRecord> record = repl::client::decodeRecord(object, kind);
  if (!record) return;  // reported by the pass; the next pass starts again
  if (repl::kindOf(*record) != kind) std::abort();
  (void)repl::client::recordText(*record);
  if (listed) (void)repl::client::itemPath(*record);
}

void forEveryKind(const boost::json::object& object, bool listed) {
  for (repl::Kind kind : repl::kKinds) readRecord(object, kind, listed);
}

// A record's text, or its failure's.
std::string outcomeText(const repl::StatusOr<repl::AnyRecord>& record) {
  return record ? repl::client::recordText(*record) : "failed: " + record.error().text;
}

bool isParseError(const repl::Error& error) {
  return error.text.rfind("invalid JSON: ", 0) == 0 || error.text == "unexpected end of JSON input";
}

void checkPartsAgree(std::string_view body,
                     const repl::StatusOr<std::vector<boost::json::object>>& whole,
                     const repl::StatusOr<boost::json::object>& item) {
  // Every other text keeps its records past the first few in a file.
  repl::client::ListStream stream(
      repl::client::ListStream::Keeping::kWhole,
      {.memoryBytes = body.size() % 2 == 0 ? std::size_t{64} : std::size_t{4} << 20,
       .directory = {}});
  const std::size_t step = 1 + body.size() % 13;
  for (std::size_t at = 0; at < body.size(); at += step) stream.write(body.substr(at, step));
  repl::Status failed = stream.finish();
  if (failed.ok() != whole.ok()) std::abort();
  // A syntax error is one either way, but the parser words a few of them
  // (bad surrogate escapes) after how much of the text it had at that point.
  if (!failed.ok() && isParseError(whole.error()) != isParseError(failed.error())) std::abort();
  if (!failed.ok() && !isParseError(whole.error()) && failed.error().text != whole.error().text) {
    std::abort();
  }
  if (whole.ok()) {
    // Each record's text decodes to the whole text's object (null to none).
    const repl::client::RunTexts run = stream.waitForRun(0, stream.publishedCount());
    if (!run.failure.ok()) std::abort();
    const std::vector<std::string_view>& records = run.texts;
    if (records.size() != whole.value().size()) std::abort();
    for (std::size_t i = 0; i < records.size(); ++i) {
      boost::system::error_code ec;
      boost::json::value value =
          boost::json::parse(records[i], ec, {}, repl::client::answerParseOptions());
      if (ec || !(value.is_null() ? whole.value()[i].empty()
                                  : value.is_object() && value.get_object() == whole.value()[i])) {
        std::abort();
      }
      for (repl::Kind kind : repl::kKinds) {
        if (outcomeText(repl::client::makeListedRecord(records[i], kind)) !=
            outcomeText(repl::client::decodeRecord(whole.value()[i], kind))) {
          std::abort();
        }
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

  repl::StatusOr<std::vector<boost::json::object>> list = repl::client::decodeListBody(body);
  if (list) {
    for (const boost::json::object& object : list.value()) forEveryKind(object, true);
  }

  repl::StatusOr<boost::json::object> item = repl::client::decodeItemBody(body);
  if (item) forEveryKind(item.value(), false);
  checkPartsAgree(body, list, item);
  return 0;
}
