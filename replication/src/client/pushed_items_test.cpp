// The items a server pushes with an incremental list. Their offer in the
// discovery document; the answer taken apart, whatever its pieces, into the
// items and the list that follows them, and answers of no form refused. And
// passes against a scripted HTTPS server on loopback and a real target: a
// record whose item came with the list is not requested, and the target
// and the reports are those of a pass that fetched every record by batch,
// whichever items came (all, a prefix, none, one naming other keys, one
// that doesn't decode, items that break off).
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/extensions.h"
#include "client/list_stream.h"
#include "client/pass.h"
#include "client/pushed_items.h"
#include "client/ticker.h"
#include "testsupport/compressed.h"
#include "testsupport/pass_fixture.h"
#include "testsupport/test_tls_server.h"

namespace repl::client {
namespace {

using repl::testing::chunkedAnswer;
using testing::answer;
using testing::PassFixture;
using testing::Reports;
using testing::Request;

// Just the status and the body are set; whatever else GetOutcome holds keeps its default.
GetOutcome answered(long status, std::string body) {
  GetOutcome outcome;
  outcome.status = status;
  outcome.body = std::move(body);
  return outcome;
}

// Each refused document misses something the offer rests on: the incremental lists, the
// `pushedItems` member, the extension's name, or a limit above zero. A case without maxRecords
// expects no offer.
TEST(PushedItemsOfferTest, IsTakenBesideTheListsWithPositiveLimits) {
  const std::string lists = R"("incrementalLists":{})";
  struct Case {
    std::string name;
    std::string document;
    std::optional<std::size_t> maxRecords;
  };
  const std::vector<Case> cases = {
      {"offered",
       R"({"protocol":2,"extensions":["incremental-lists","pushed-items"],)" + lists +
           R"(,"pushedItems":{"maxRecords":1024,"maxBytes":1048576}})",
       1024},
      {"without incremental lists",
       R"({"protocol":2,"extensions":["pushed-items"],"pushedItems":{"maxRecords":9,"maxBytes":9}})",
       std::nullopt},
      {"the name without the member",
       R"({"protocol":2,"extensions":["incremental-lists","pushed-items"],)" + lists + "}",
       std::nullopt},
      {"the member without the name",
       R"({"protocol":2,"extensions":["incremental-lists"],)" + lists +
           R"(,"pushedItems":{"maxRecords":9,"maxBytes":9}})",
       std::nullopt},
      {"no bytes",
       R"({"protocol":2,"extensions":["incremental-lists","pushed-items"],)" + lists +
           R"(,"pushedItems":{"maxRecords":9,"maxBytes":0}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PushedItemsOffer> offer = pushedItemsOffered(answered(200, c.document));
    ASSERT_EQ(offer.has_value(), c.maxRecords.has_value());
    if (offer) {
      EXPECT_EQ(offer->maxRecords, *c.maxRecords);
      // One number does for the whole table because the first case alone is accepted; a second
      // accepted one with another maxBytes would need a field of its own.
      EXPECT_EQ(offer->maxBytes, 1048576u);
    }
    // The same text under a 404 gives no offer. This matters for the first case, whose document is
    // good: the status counts too.
    EXPECT_FALSE(pushedItemsOffered(answered(404, c.document)));
  }
}

// The titles hold what would mislead a scan that counts brackets: the first has `]`, an escaped
// quote, `}`, `[` and a comma within its string, the second a `{` that never closes. An item's end
// is found by following strings and escapes as well as depth.
const std::string kItems = R"([{"Wiki_id":"a","Title":"x]\"}[,"},{"Wiki_id":"b","Title":"{"}])";
const std::string kList = R"([{"Wiki_id":"a","Modified":"Z"},{"Wiki_id":"b","Modified":"Z"}])";

// Writes `body` in pieces of `piece` bytes (0: whole) to a PushedItems that
// was told `header` (nothing: no header); the list stream's outcome.
struct Split {
  Status items, list;
  std::vector<std::string> itemTexts;
  std::vector<std::string> listTexts;
};
// The default limits, 16 items and 4096 bytes, lie well above the 2 items and 63 bytes of kItems,
// so a bound is met just where a case lowers one.
Split split(const std::optional<std::string>& header, const std::string& body, std::size_t piece,
            PushedItemsOffer limits = {16, 4096}) {
  ListStream list;
  PushedItems pushed(list, limits);
  if (header) pushed.header(*header);
  // With `piece` 0 the step is the whole size, which makes one write; an empty body makes none.
  // The last piece may be short, as substr() stops at the end of the text.
  for (std::size_t at = 0; at < body.size(); at += piece == 0 ? body.size() : piece) {
    pushed.write(std::string_view(body).substr(at, piece == 0 ? body.size() : piece));
  }
  // Braced initialisers run left to right, so the items are finished before the list is.
  Split outcome{pushed.finish(), list.finish(), {}, {}};
  // The first index without an item ends the loop. Items and list records are both copied into
  // strings, because `pushed` and `list` are gone once this returns.
  for (std::size_t i = 0; pushed.item(i); ++i) outcome.itemTexts.emplace_back(*pushed.item(i));
  const RunTexts listed = list.waitForRun(0, list.publishedCount());
  for (std::string_view text : listed.texts) outcome.listTexts.emplace_back(text);
  return outcome;
}

TEST(PushedItemsTest, TheItemsComeOffTheFrontAndTheListGoesOnAsItIs) {
  const std::vector<std::string> items = {R"({"Wiki_id":"a","Title":"x]\"}[,"})",
                                          R"({"Wiki_id":"b","Title":"{"})"};
  const std::vector<std::string> listed = {R"({"Wiki_id":"a","Modified":"Z"})",
                                           R"({"Wiki_id":"b","Modified":"Z"})"};
  // kItems is 63 bytes long. Pieces of 3 end exactly where the list begins; with 17 the fourth
  // write carries the last 12 bytes of the items and the first 5 of the list, so one write has to
  // be divided. Pieces of 1 also part the backslash from the quote it escapes.
  for (std::size_t piece : {0, 1, 3, 17}) {
    SCOPED_TRACE(piece);
    Split pushed = split("2", kItems + kList, piece);
    EXPECT_TRUE(pushed.items.ok());
    EXPECT_TRUE(pushed.list.ok());
    EXPECT_EQ(pushed.itemTexts, items);
    EXPECT_EQ(pushed.listTexts, listed);
  }
  // No header: the answer is the list, whole.
  Split plain = split(std::nullopt, kList, 5);
  EXPECT_TRUE(plain.items.ok());
  EXPECT_TRUE(plain.itemTexts.empty());
  EXPECT_EQ(plain.listTexts, listed);
  // None pushed, blanks between.
  Split none = split("0", " [ ]\n" + kList, 2);
  EXPECT_TRUE(none.items.ok());
  EXPECT_TRUE(none.itemTexts.empty());
  EXPECT_EQ(none.listTexts, listed);
}

// The items are 33 and 27 bytes long, so a bound of 40 is passed within the second. The text that
// breaks off after 20 bytes is well formed as far as it goes, and its fault shows once finish() is
// called.
TEST(PushedItemsTest, ItemsOfNoFormOrPastTheBoundsMakeTheAnswerNoList) {
  struct Case {
    std::string name;
    std::string header, body;
    PushedItemsOffer limits;
  };
  const std::vector<Case> cases = {
      {"fewer than announced", "3", kItems + kList, {16, 4096}},
      {"more than announced", "1", kItems + kList, {16, 4096}},
      {"more than the server's bound", "2", kItems + kList, {1, 4096}},
      {"more bytes than the server's bound", "2", kItems + kList, {16, 40}},
      {"a count that is no number", "2x", kItems + kList, {16, 4096}},
      {"no array", "2", "{}" + kList, {16, 4096}},
      {"an item that is no object", "2", R"([{"Wiki_id":"a"},7])" + kList, {16, 4096}},
      {"broken off within the items", "2", kItems.substr(0, 20), {16, 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Split outcome = split(c.header, c.body, 4, c.limits);
    EXPECT_FALSE(outcome.items.ok());
    // Items that were read whole must not show either: with 3 announced, both items had come in
    // before the answer was refused, yet item(0) gives nothing.
    EXPECT_TRUE(outcome.itemTexts.empty());
  }
}

// The number is padded to 12 digits behind a prefix of 24 characters, so wiki 3 ends in
// 000000000003. serve() cuts at 24 to get the number back, so the two must change together.
std::string wikiId(int n) {
  std::string digits = std::to_string(n);
  return "eeeeeeee-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}
std::string listedWiki(int n) { return testing::wikiListed(wikiId(n)); }
std::string wikiItem(int n) { return testing::wikiItem(wikiId(n), "t " + std::to_string(n)); }
// Both ends are included: 3 and 6 give four records.
std::string wikiList(int from, int to) {
  std::string list = "[";
  for (int n = from; n <= to; ++n) list += (n > from ? "," : "") + listedWiki(n);
  return list + "]";
}

// Against a server offering batches, incremental lists and (unless told
// otherwise) pushed items: a first pass lists wikis 1 and 2, the second
// wikis 3 to 6 since its position, with the items the case's script gives.
class PushedItemsPassTest : public PassFixture {
 protected:
  // How the incremental wiki list is answered, asked with items or not.
  using Script = std::function<std::string(const std::string& list)>;

  // Reports, success and requests are those of the second pass alone; `wikis` is what the target
  // holds after both.
  struct Outcome {
    Reports reports;
    bool succeeded = false;
    std::vector<std::string> batched;  // the wikis the second pass's batches named, sorted
    std::vector<std::string> listPaths;
    std::vector<std::string> wikis;  // the target's, with their titles
  };

  // Both passes; with `pushedOffered` the discovery names the extension.
  Outcome passes(bool pushedOffered, Script incremental,
                 std::function<std::string(int)> batchItem = wikiItem) {
    {
      // serve() reads these under the same lock. They are set before the server starts, so its
      // first request finds this run's script.
      std::lock_guard<std::mutex> lock(mutex_);
      pushedOffered_ = pushedOffered;
      incremental_ = std::move(incremental);
      batchItem_ = std::move(batchItem);
    }
    // The runs of a test share one target. Without this, wikis left by an earlier run would hide
    // ones that this run failed to write.
    cluster_->superuserExec("target", "TRUNCATE wikis");
    startServer([this](const Request& r) { return serve(r); });
    // Both passes share this: the first leaves the list's position in it, and the second lists
    // since that position. A fresh one for each call makes the first pass read the full list
    // again.
    ListPositions positions(std::chrono::seconds(3600), steadyClock());
    Outcome outcome;
    reportsOf([&](const ReportSink& sink) { syncAll(*transport_, settings_, positions, sink); });
    // Requests before this index belong to the first pass and are left out below, as are its
    // reports.
    const std::size_t first = fakeServer_->requests().size();
    outcome.reports = reportsOf([&](const ReportSink& sink) {
      outcome.succeeded = syncAll(*transport_, settings_, positions, sink);
    });
    const std::vector<Request> all = fakeServer_->requests();
    for (std::size_t i = first; i < all.size(); ++i) {
      if (all[i].path.rfind("/repl/v2/lists/wiki", 0) == 0)
        outcome.listPaths.push_back(all[i].path);
      if (all[i].path != "/repl/v2/items/wiki") continue;
      const boost::json::value records = boost::json::parse(all[i].body);
      for (const boost::json::value& record : records.as_array()) {
        outcome.batched.emplace_back(record.at("Wiki_id").as_string());
      }
    }
    // Sorted so that the comparison doesn't depend on how the records were spread over batches or
    // in which order those came.
    std::sort(outcome.batched.begin(), outcome.batched.end());
    // A wiki without a title makes the whole concatenation null and shows as "NULL", so it can't
    // pass for one with an empty title.
    for (const auto& row : cluster_->superuserExec(
             "target", "SELECT wiki_id::text || ' ' || title FROM wikis ORDER BY 1")) {
      outcome.wikis.push_back(row[0].value_or("NULL"));
    }
    return outcome;
  }

  std::string serve(const Request& request) {
    // Held for the whole answer, so the scripts run under it too; one that took mutex_ itself
    // would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    // The `pushedItems` member is there in either case and just the name comes and goes, so a run
    // without the offer also shows that the member alone doesn't make the client ask. Its
    // maxRecords of 4 is exactly the number of wikis in the second list.
    if (request.path == "/repl/v2/extensions") {
      return answer(
          "200 OK",
          std::string(R"({"protocol":2,"extensions":["incremental-lists","batch-items")") +
              (pushedOffered_ ? R"(,"pushed-items"],)" : "],") +
              R"("incrementalLists":{},"batchItems":{"maxRecords":256,)"
              R"("maxBodyBytes":1048576},"pushedItems":{"maxRecords":4,)"
              R"("maxBytes":65536}})");
    }
    if (request.path == "/repl/v2/items/wiki") {
      std::string body = "[";
      const boost::json::value records = boost::json::parse(request.body);
      for (const boost::json::value& record : records.as_array()) {
        const std::string id(record.at("Wiki_id").as_string());
        body += (body.size() > 1 ? "," : "") + batchItem_(std::stoi(id.substr(24)));
      }
      return answer("200 OK", body + "]");
    }
    const std::string head = "Content-Type: application/json\r\nRepl-Position: v1.p\r\n";
    // The order of these tests matters: the general "/repl/v2/lists/" prefix further down matches
    // the wiki lists as well and would answer them with an empty array.
    if (request.path.rfind("/repl/v2/lists/wiki?since=", 0) == 0) {
      // A run without the offer has a null script, and calling that would throw. A client that
      // doesn't ask for items gets the plain list instead.
      const bool asked = request.path.ends_with("&items=pushed");
      return asked ? incremental_(wikiList(3, 6)) : chunkedAnswer("200 OK", head, wikiList(3, 6));
    }
    if (request.path == "/repl/v2/lists/wiki") return chunkedAnswer("200 OK", head, wikiList(1, 2));
    if (request.path.rfind("/repl/v2/lists/", 0) == 0) return chunkedAnswer("200 OK", head, "[]");
    return answer("200 OK", "ALIVE");
  }

  std::mutex mutex_;
  bool pushedOffered_ = true;
  Script incremental_;
  std::function<std::string(int)> batchItem_ = wikiItem;
};

// The answer of an incremental list with `items` pushed before it.
std::string pushedAnswer(const std::vector<std::string>& items, const std::string& list,
                         bool whole = true) {
  // The header's count is taken from `items`, so it agrees with the array in every answer built
  // here. A wrong count needs an answer written by hand, as in the cases for split().
  std::string array = "[";
  for (const std::string& item : items) array += (array.size() > 1 ? "," : "") + item;
  return chunkedAnswer("200 OK",
                       "Content-Type: application/json\r\nRepl-Position: v1.p\r\n"
                       "Repl-Pushed-Items: " +
                           std::to_string(items.size()) + "\r\n",
                       array + "]" + list, whole, 7);
}

TEST_F(PushedItemsPassTest, PushedItemsAreTakenInsteadOfBatchesWithTheSameTargetAndReports) {
  // The yardstick for the cases below: no items are offered, so wikis 3 to 6 all have to come by
  // batch.
  const Outcome batched = passes(false, nullptr);
  ASSERT_TRUE(batched.succeeded);
  EXPECT_EQ(batched.batched,
            (std::vector<std::string>{wikiId(3), wikiId(4), wikiId(5), wikiId(6)}));
  EXPECT_EQ(batched.wikis.size(), 6u);
  for (const std::string& path : batched.listPaths) {
    EXPECT_EQ(path.find("items="), std::string::npos) << path;
  }

  struct Case {
    std::string name;
    Script incremental;
    std::vector<int> batched;  // the wikis still fetched by batch
  };
  // It stands second in its answer, where the list has wiki 4, and bears that wiki's title but the
  // key of wiki 99. The item is passed over and wiki 4 is fetched by batch, along with wiki 6, for
  // which nothing was pushed.
  const std::string other = testing::wikiItem(wikiId(99), "t 4");
  const std::vector<Case> cases = {
      {"every record's item",
       [](const std::string& list) {
         return pushedAnswer({wikiItem(3), wikiItem(4), wikiItem(5), wikiItem(6)}, list);
       },
       {}},
      {"the first records' items",
       [](const std::string& list) {
         return pushedAnswer({wikiItem(3), wikiItem(4)}, list);
       },
       {5, 6}},
      {"none", [](const std::string& list) { return pushedAnswer({}, list); }, {3, 4, 5, 6}},
      {"a server that pushes none: the plain list",
       [](const std::string& list) {
         return chunkedAnswer("200 OK", "Content-Type: application/json\r\nRepl-Position: v1.p\r\n",
                              list);
       },
       {3, 4, 5, 6}},
      {"an item naming other keys",
       [other](const std::string& list) {
         return pushedAnswer({wikiItem(3), other, wikiItem(5)}, list);
       },
       {4, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome pushed = passes(true, c.incremental);
    EXPECT_TRUE(pushed.succeeded);
    std::vector<std::string> expected;
    for (int n : c.batched) expected.push_back(wikiId(n));
    EXPECT_EQ(pushed.batched, expected);
    EXPECT_EQ(pushed.reports, batched.reports);
    EXPECT_EQ(pushed.wikis, batched.wikis);
    // Checked first because front() on an empty vector is undefined.
    ASSERT_FALSE(pushed.listPaths.empty());
    EXPECT_TRUE(pushed.listPaths.front().ends_with("&items=pushed")) << pushed.listPaths.front();
  }
}

// A pushed item that doesn't decode ends the pass where a batch answering
// the same element would; items that break off fail the list as a list
// that breaks off does.
TEST_F(PushedItemsPassTest, ABadItemOrACutAnswerFailsAsABadBatchOrACutListWould) {
  // It names wiki 4 as its place in the list demands, so it isn't passed over for its key like the
  // item of wiki 99 above; what fails is reading "yesterday" as a time.
  const std::string bad = R"({"Wiki_id":")" + wikiId(4) + R"(","Modified":"yesterday"})";
  const Outcome badBatch =
      passes(false, nullptr, [&](int n) { return n == 4 ? bad : wikiItem(n); });
  EXPECT_FALSE(badBatch.succeeded);
  const Outcome badPushed = passes(true, [&](const std::string& list) {
    return pushedAnswer({wikiItem(3), bad, wikiItem(5), wikiItem(6)}, list);
  });
  EXPECT_FALSE(badPushed.succeeded);
  // Two passes that reported nothing would compare equal below and prove nothing.
  ASSERT_FALSE(badPushed.reports.empty());
  EXPECT_EQ(badPushed.reports, badBatch.reports);
  EXPECT_EQ(badPushed.wikis, badBatch.wikis);

  // Both items are whole here; the answer ends three bytes into the list that follows them.
  const Outcome cut = passes(true, [](const std::string& list) {
    return pushedAnswer({wikiItem(3), wikiItem(4)}, list.substr(0, 3), false);
  });
  EXPECT_FALSE(cut.succeeded);
  ASSERT_FALSE(cut.reports.empty());
  EXPECT_EQ(cut.reports.back().second.rfind("Error: syncItems ReadAll: ", 0), 0u)
      << cut.reports.back().second;
  // Five items with an honest count of five, but the discovery document allows 4. The failure is
  // reported as one of form (Unmarshal), not as one of reading (ReadAll).
  const Outcome noForm = passes(true, [](const std::string& list) {
    return pushedAnswer({wikiItem(3), wikiItem(4), wikiItem(5), wikiItem(6), wikiItem(1)}, list);
  });
  EXPECT_FALSE(noForm.succeeded);
  ASSERT_FALSE(noForm.reports.empty());
  EXPECT_EQ(noForm.reports.back().second.rfind("Error: syncItems Unmarshal: ", 0), 0u)
      << noForm.reports.back().second;
}

}  // namespace
}  // namespace repl::client
