#include "server/pushed_items.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <utility>
#include <vector>

#include "server/answer_body.h"
#include "server/batch_items.h"

namespace repl::server {

bool asksForPushedItems(std::string_view rawQuery) {
  for (std::size_t start = 0; start < rawQuery.size();) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    if (rawQuery.substr(start, end - start) == "items=pushed") return true;
    start = end + 1;
  }
  return false;
}

PushedItems readPushedItems(ConnectionPool::Lease& db, Kind kind, std::string_view listJson,
                            const ItemPathReader& paths) {
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(listJson, error);
  const boost::json::array* listed = error ? nullptr : parsed.if_array();
  if (listed == nullptr) return {};
  // Each record's keys as the batch route reads them from a body naming it.
  std::vector<std::vector<TextParam>> records;
  for (std::size_t i = 0; i < listed->size() && i < kPushedMaxRecords; ++i) {
    StatusOr<std::string> path = batchItemPath(kind, (*listed)[i], i);
    if (!path) break;
    std::optional<StatusOr<ItemQuery>> query = paths.query(kind, path.value());
    if (!query || !query->ok()) break;
    records.push_back(std::move(*query).value().params);
  }
  if (records.empty()) return {};

  // In memory, uncoded: the list's coder takes the items with its rows.
  const AnswerSpooling inMemory;
  std::vector<std::size_t> ends;
  BatchRun run = runBatch(
      db, kind, batchParameters(records), records.size(), kPushedMaxBytes,
      [&] { return std::make_shared<AnswerBody>(inMemory); }, /*inTransaction=*/true, &ends);
  if (!run.ran.ok() || !run.written.ok()) return {};
  // The writer stops once the answer holds the bound, the element that
  // reached it included: that one is left out, so the items stay within it.
  std::size_t count = ends.size();
  while (count > 0 && ends[count - 1] + 1 > kPushedMaxBytes) --count;
  PushedItems items;
  items.count = count;
  if (count == 0) return items;
  items.json = std::move(run.body->text());
  items.json.resize(ends[count - 1]);
  items.json.push_back(']');
  return items;
}

}  // namespace repl::server
