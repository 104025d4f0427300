// The pass with streamed and incremental lists, against a scripted HTTPS
// server on loopback that offers them and a real target database: which list
// each pass asks for (full, or since the position a successful pass read),
// how a refused position and a failing pass are handled, the content codings,
// and that a list that fails fails under the base list's labels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/kept_positions.h"
#include "client/list_prefetch.h"
#include "client/pass.h"
#include "client/pass_pipeline.h"
#include "testsupport/compressed.h"
#include "testsupport/pass_fixture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_tls_server.h"

namespace repl::client {
namespace {

using namespace std::chrono_literals;
using repl::testing::chunkedAnswer;
using repl::testing::gzipCompressed;
using repl::testing::Rows;
using repl::testing::zstdCompressed;
using testing::answer;
using testing::headerValue;
using testing::PassFixture;
using testing::Reports;
using testing::Request;
using testing::wikiItemPath;

const std::string kOffer =
    R"({"protocol":2,"extensions":["incremental-lists"],"incrementalLists":{"encodings":["zstd","gzip"]}})";
const std::vector<std::string> kKinds = {"wiki",     "page",         "contentfield", "attachment",
                                         "activity", "favoritewiki", "lock"};

std::string wikiId(int n) {
  std::string digits = std::to_string(n);
  return "eeeeeeee-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}
// The list of wikis `from` to `to`.
std::string wikiList(int from, int to) {
  std::string list = "[";
  for (int n = from; n <= to; ++n) {
    list += (n > from ? "," : "") +
            (R"({"Wiki_id":")" + wikiId(n) + R"(","Modified":"2014-03-07T08:05:02Z"})");
  }
  return list + "]";
}

// A fake clock for the reconciliation period.
class FakeClock : public Clock {
 public:
  std::chrono::nanoseconds now() override { return now_; }
  void sleepFor(std::chrono::nanoseconds duration) override { now_ += duration; }

 private:
  std::chrono::nanoseconds now_{std::chrono::hours(1)};
};

// How the scripted server answers one list request of the extension; null:
// a whole chunked answer of `listOf` with the position "v1.<kind>.<n>", n
// counting that kind's list answers.
using ListScript = std::function<std::string(const Request&, const std::string& kind)>;

class ListsPassTest : public PassFixture {
 protected:
  void SetUp() override {
    PassFixture::SetUp();
    cluster_->superuserExec("target", "TRUNCATE wikis");
    startServer([this](const Request& r) { return serve(r); });
    positions_ = std::make_unique<ListPositions>(std::chrono::seconds(3600), clock_);
  }

  // The wiki list's body for a full and for an incremental request.
  void wikis(std::string full, std::string incremental = "[]") {
    std::lock_guard<std::mutex> lock(mutex_);
    fullWikis_ = std::move(full);
    incrementalWikis_ = std::move(incremental);
  }
  void script(ListScript lists) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(lists);
  }
  void failItem(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    failingItem_ = wikiItemPath(wikiId(n));
  }

  // The server offers batches too, its wikis' titles `title`.
  void offerBatches(std::string title) {
    std::lock_guard<std::mutex> lock(mutex_);
    offer_ = R"({"protocol":2,"extensions":["incremental-lists","batch-items"],)"
             R"("incrementalLists":{"encodings":["zstd","gzip"]},)"
             R"("batchItems":{"maxRecords":256,"maxBodyBytes":1048576}})";
    title_ = std::move(title);
  }
  std::string wikiItem(const std::string& id) const {
    return R"({"Wiki_id":")" + id + R"(","Title":")" + title_ +
           R"(","Modified":"2014-03-07T08:05:02Z"})";
  }
  // The number of records the last pass's first batch named (0: none).
  std::size_t firstBatchRecords() const {
    const std::vector<Request> all = fakeServer_->requests();
    for (std::size_t i = firstRequest_; i < all.size(); ++i) {
      if (all[i].path == "/repl/v2/items/wiki") {
        const boost::json::value records = boost::json::parse(all[i].body);
        return records.as_array().size();
      }
    }
    return 0;
  }

  // The body the list request asks for, as a whole answer would hold it.
  std::string listOf(const Request& request, const std::string& kind) {
    if (kind != "wiki") return "[]";
    return request.path.find("?since=") != std::string::npos ? incrementalWikis_ : fullWikis_;
  }
  std::string wholeList(const Request& request, const std::string& kind) {
    const std::string position = "v1." + kind + "." + std::to_string(++answered_[kind]);
    return chunkedAnswer("200 OK",
                         "Content-Type: application/json\r\nRepl-Position: " + position + "\r\n",
                         listOf(request, kind));
  }

  std::string serve(const Request& request) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!offered_ && request.path.rfind("/repl/v2/", 0) == 0) return answer("200 OK", "ALIVE");
    if (request.path == "/repl/v2/extensions") return answer("200 OK", offer_);
    if (request.path == "/repl/v2/items/wiki" && request.head.rfind("POST ", 0) == 0) {
      std::string body = "[";
      const boost::json::value records = boost::json::parse(request.body);
      for (const boost::json::value& asked : records.as_array()) {
        body += (body.size() > 1 ? "," : "") + wikiItem(asked.at("Wiki_id").as_string().c_str());
      }
      return answer("200 OK", body + "]");
    }
    for (const std::string& kind : kKinds) {
      const std::string route = "/repl/v2/lists/" + kind;
      if (request.path == route || request.path.rfind(route + "?", 0) == 0) {
        ++listsAsked_[kind];
        listArrived_.notify_all();
        if (kind == holdKind_) {
          // Its answer waits (bounded) for another kind's list to be asked
          // for, which it is meanwhile only when it was asked for ahead.
          heldUntil_ =
              listArrived_.wait_for(lock, holdFor_, [&] { return listsAsked_[until_] > 0; });
          if (heldUntil_) listArrived_.wait_for(lock, settle_, [] { return false; });
        }
        if (holdListsUntil_ > 0) {
          // Each list answer waits (bounded) until that many list requests
          // are in, which they all are only when they were sent at once.
          ++listsArrived_;
          listArrived_.notify_all();
          listArrived_.wait_for(lock, 2s, [&] { return listsArrived_ >= holdListsUntil_; });
          heldTogether_ = heldTogether_ && listsArrived_ >= holdListsUntil_;
        }
        return script_ ? script_(request, kind) : wholeList(request, kind);
      }
    }
    if (request.path == "/repl/wikis") return answer("200 OK", fullWikis_);
    if (request.path.rfind("/repl/wiki/", 0) == 0) {
      if (request.path == failingItem_) return answer("500 Internal Server Error", "");
      return answer("200 OK", wikiItem(request.path.substr(11, 36)));
    }
    if (request.path.rfind("/repl/", 0) == 0 && request.path.back() == 's') {
      return answer("200 OK", "[]");  // the base lists
    }
    return answer("200 OK", "ALIVE");
  }

  // One pass with the test's positions: its reports (the first failure
  // last) and whether it succeeded.
  Reports pass(bool* succeeded = nullptr) {
    startServer([this](const Request& r) { return serve(r); });
    firstRequest_ = 0;
    return reportsOf([&](const ReportSink& sink) {
      const bool ok = syncAll(*transport_, settings_, *positions_, sink);
      if (succeeded != nullptr) *succeeded = ok;
    });
  }

  // One pass as the schedule runs it, on the server of the pass before: the
  // server's offer kept in `known_`, and the positions in `kept` if given.
  Reports samePass(bool* succeeded = nullptr, KeptPositions* kept = nullptr) {
    firstRequest_ = fakeServer_->requests().size();
    return reportsOf([&](const ReportSink& sink) {
      if (kept != nullptr) kept->resume(*positions_, known_);
      const bool ok = syncAll(*transport_, settings_, *positions_, known_, sink);
      if (ok && kept != nullptr) kept->keep(*positions_, known_);
      if (succeeded != nullptr) *succeeded = ok;
    });
  }
  // The paths the last pass asked for.
  std::vector<std::string> pathsAsked() const {
    std::vector<std::string> paths;
    const std::vector<Request> all = fakeServer_->requests();
    for (std::size_t i = firstRequest_; i < all.size(); ++i) paths.push_back(all[i].path);
    return paths;
  }

  // The list requests of the last pass, by kind.
  std::map<std::string, std::vector<Request>> listRequests() const {
    std::map<std::string, std::vector<Request>> found;
    const std::vector<Request> all = fakeServer_->requests();
    for (const Request& r : std::vector<Request>(all.begin() + firstRequest_, all.end())) {
      for (const std::string& kind : kKinds) {
        const std::string route = "/repl/v2/lists/" + kind;
        if (r.path == route || r.path.rfind(route + "?", 0) == 0) found[kind].push_back(r);
      }
    }
    return found;
  }
  // The `since` of each kind's requests in the last pass ("" for a full list).
  std::map<std::string, std::vector<std::string>> sinces() const {
    std::map<std::string, std::vector<std::string>> found;
    for (const auto& [kind, requests] : listRequests()) {
      for (const Request& r : requests) {
        const std::size_t at = r.path.find("?since=");
        found[kind].push_back(at == std::string::npos ? "" : r.path.substr(at + 7));
      }
    }
    return found;
  }
  Rows wikiRows() {
    return cluster_->superuserExec("target", "SELECT wiki_id::text FROM wikis ORDER BY 1");
  }

  std::size_t firstRequest_ = 0;  // the last pass's first request
  std::mutex mutex_;
  std::condition_variable listArrived_;
  bool offered_ = true;  // else every /repl/v2/ path answers ALIVE
  std::string offer_ = kOffer;
  std::string title_ = "t";
  int holdListsUntil_ = 0, listsArrived_ = 0;
  // The list of `holdKind_` waits up to `holdFor_` until that of `until_`
  // has been asked for (and then `settle_` more); whether it was.
  std::string holdKind_, until_;
  std::chrono::milliseconds holdFor_{0}, settle_{0};
  bool heldUntil_ = false;
  std::map<std::string, int> listsAsked_;  // every list request, by kind
  bool heldTogether_ = true;
  std::string fullWikis_ = "[]", incrementalWikis_ = "[]";
  std::string failingItem_;
  std::map<std::string, int> answered_;
  ListScript script_;
  FakeClock clock_;
  std::unique_ptr<ListPositions> positions_;
  KnownOffer known_;
};

// Every kind's list, full ("") or since the given position.
std::map<std::string, std::vector<std::string>> everyKind(
    const std::function<std::string(const std::string&)>& since) {
  std::map<std::string, std::vector<std::string>> all;
  for (const std::string& kind : kKinds) all[kind] = {since(kind)};
  return all;
}
std::map<std::string, std::vector<std::string>> everyKindFull() {
  return everyKind([](const std::string&) { return ""; });
}
// Since the n-th answer of each kind.
std::map<std::string, std::vector<std::string>> everyKindSince(int n) {
  return everyKind([n](const std::string& kind) { return "v1." + kind + "." + std::to_string(n); });
}

Rows rowsOf(int from, int to) {
  Rows rows;
  for (int n = from; n <= to; ++n) rows.push_back({wikiId(n)});
  return rows;
}

// The first pass reads every list in full, asking for the codings the
// transport undoes; the next ones read each since the position the last
// successful pass read, and find what is new there.
TEST_F(ListsPassTest, FirstPassFullThenIncrementalSinceTheLastPositions) {
  wikis(wikiList(1, 20));
  bool ok = false;
  pass(&ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(sinces(), everyKindFull());
  EXPECT_EQ(wikiRows(), rowsOf(1, 20));
  for (const auto& [kind, requests] : listRequests()) {
    EXPECT_EQ(headerValue(requests.front().head, "accept-encoding"), "zstd, gzip") << kind;
  }
  // The base routes are not asked, and nothing else asks for a coding.
  for (const Request& r : fakeServer_->requests()) {
    if (r.path.rfind("/repl/v2/lists/", 0) == 0) continue;
    EXPECT_EQ(headerValue(r.head, "accept-encoding"), "") << r.path;
    EXPECT_NE(r.path, "/repl/wikis");
  }

  wikis(wikiList(1, 20), wikiList(15, 23));  // an incremental list may repeat held rows
  const Reports second = pass(&ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(sinces(), everyKindSince(1));
  EXPECT_EQ(wikiRows(), rowsOf(1, 23));
  int missing = 0;
  for (const auto& [priority, message] : second) missing += message.rfind("Item ", 0) == 0;
  EXPECT_EQ(missing, 3);

  wikis(wikiList(1, 23));
  pass(&ok);
  EXPECT_EQ(sinces(), everyKindSince(2));
  EXPECT_EQ(fakeServer_->requests().size(), 8u);  // the discovery and seven lists
}

// A refused position makes that kind's list be read in full at once, in the
// same pass and without a report; its new position is the full list's.
TEST_F(ListsPassTest, ARefusedPositionIsReadInFullInTheSamePass) {
  wikis(wikiList(1, 5));
  pass();
  wikis(wikiList(1, 8));
  script([this](const Request& request, const std::string& kind) {
    if (kind == "page" && request.path.find("?since=") != std::string::npos) {
      return answer("409 Conflict", "position of another database",
                    "Content-Type: text/plain; charset=utf-8\r\n");
    }
    if (kind == "wiki" && request.path.find("?since=") != std::string::npos) {
      return answer("409 Conflict", "malformed position");
    }
    return wholeList(request, kind);
  });
  bool ok = false;
  const Reports reports = pass(&ok);
  EXPECT_TRUE(ok);
  for (const auto& [priority, message] : reports) EXPECT_NE(priority, 3) << message;
  std::map<std::string, std::vector<std::string>> expected = everyKindSince(1);
  expected["wiki"] = {"v1.wiki.1", ""};
  expected["page"] = {"v1.page.1", ""};
  EXPECT_EQ(sinces(), expected);
  EXPECT_EQ(wikiRows(), rowsOf(1, 8));

  // The positions are those of the full lists read instead.
  script(nullptr);
  pass(&ok);
  EXPECT_EQ(sinces(), everyKindSince(2));
}

// A pass that fails keeps every position it began with, those of the kinds
// it had read whole too; the next pass reads since them again.
TEST_F(ListsPassTest, AFailingPassKeepsThePositionsItBeganWith) {
  wikis(wikiList(1, 3));
  pass();
  wikis(wikiList(1, 3), wikiList(4, 6));
  failItem(5);
  bool ok = true;
  const Reports failed = pass(&ok);
  EXPECT_FALSE(ok);
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().second.rfind("Error: fullItem Unmarshal: ", 0), 0u)
      << failed.back().second;
  EXPECT_EQ(wikiRows(), rowsOf(1, 4));

  failItem(0);
  pass(&ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(sinces(), everyKindSince(1));
  EXPECT_EQ(wikiRows(), rowsOf(1, 6));
}

// FullPassEvery after the last full pass that succeeded began, a pass reads
// every list in full again; a full pass that fails doesn't restart the time.
TEST_F(ListsPassTest, AFullPassFollowsOnceFullPassEveryHasPassed) {
  positions_ = std::make_unique<ListPositions>(std::chrono::seconds(600), clock_);
  wikis(wikiList(1, 2));
  pass();
  clock_.sleepFor(599s);
  pass();
  EXPECT_EQ(sinces(), everyKindSince(1));
  clock_.sleepFor(1s);
  failItem(2);
  cluster_->superuserExec("target", "TRUNCATE wikis");
  pass();
  EXPECT_EQ(sinces()["wiki"], std::vector<std::string>{""});
  failItem(0);
  clock_.sleepFor(1s);
  bool ok = false;
  pass(&ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(sinces(), everyKindFull());
  EXPECT_EQ(wikiRows(), rowsOf(1, 2));
  const auto lastAnswered = everyKind([&](const std::string& kind) {
    return "v1." + kind + "." + std::to_string(answered_[kind]);
  });
  pass();
  EXPECT_EQ(sinces(), lastAnswered);

  // 0: every pass is full.
  positions_ = std::make_unique<ListPositions>(std::chrono::seconds(0), clock_);
  pass();
  pass();
  EXPECT_EQ(sinces(), everyKindFull());
}

// The codings the server may send are undone before the list is read.
TEST_F(ListsPassTest, GzipAndZstdListsAreDecoded) {
  struct Case {
    std::string coding;
    std::function<std::string(std::string_view)> compress;
  };
  const std::vector<Case> cases = {{"gzip", gzipCompressed}, {"zstd", zstdCompressed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding);
    cluster_->superuserExec("target", "TRUNCATE wikis");
    positions_ = std::make_unique<ListPositions>(std::chrono::seconds(3600), clock_);
    answered_.clear();
    wikis(wikiList(1, 3000));
    script([this, &c](const Request& request, const std::string& kind) {
      return chunkedAnswer("200 OK",
                           "Content-Type: application/json\r\nContent-Encoding: " + c.coding +
                               "\r\nRepl-Position: v1." + kind + ".7\r\n",
                           c.compress(listOf(request, kind)), true, 1000);
    });
    bool ok = false;
    pass(&ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(wikiRows(), rowsOf(1, 3000));
    script(nullptr);
    pass();
    EXPECT_EQ(sinces(), everyKindSince(7));
  }
}

// A list that fails fails the pass under the base list's labels, after the
// records that came before the failure; its position is never taken, nor
// any other of that pass.
TEST_F(ListsPassTest, AListThatFailsFailsUnderTheBaseListsLabelsAndKeepsThePositions) {
  const std::string list = wikiList(1, 40);
  const std::string head = "Content-Type: application/json\r\nRepl-Position: v1.wiki.9\r\n";
  std::string gzipCut = gzipCompressed(list);
  gzipCut.resize(gzipCut.size() / 2);
  std::string zstdCut = zstdCompressed(list);
  zstdCut.resize(zstdCut.size() - 3);
  struct Case {
    std::string name;
    std::string answer;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"a chunked body cut before its final chunk", chunkedAnswer("200 OK", head, list, false),
       "syncItems ReadAll"},
      {"a chunked body cut within a record",
       chunkedAnswer("200 OK", head, std::string_view(list).substr(0, list.size() / 2), false),
       "syncItems ReadAll"},
      {"a gzip stream cut short",
       chunkedAnswer("200 OK", head + "Content-Encoding: gzip\r\n", gzipCut, false),
       "syncItems ReadAll"},
      {"a zstd stream cut short",
       chunkedAnswer("200 OK", head + "Content-Encoding: zstd\r\n", zstdCut, false),
       "syncItems ReadAll"},
      {"a gzip stream cut short in a whole chunked body",
       chunkedAnswer("200 OK", head + "Content-Encoding: gzip\r\n", gzipCut), "syncItems ReadAll"},
      {"a zstd stream cut short in a whole chunked body",
       chunkedAnswer("200 OK", head + "Content-Encoding: zstd\r\n", zstdCut), "syncItems ReadAll"},
      {"a body that is no list", chunkedAnswer("200 OK", head, "{\"x\":1}"), "syncItems Unmarshal"},
      {"a list of numbers", chunkedAnswer("200 OK", head, "[1,2]"), "syncItems Unmarshal"},
      {"status 500, empty", answer("500 Internal Server Error", ""), "syncItems Unmarshal"},
      {"status 403, empty", answer("403 Forbidden", ""), "syncItems Unmarshal"},
      {"no answer at all", "", "syncItems Get"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_->superuserExec("target", "TRUNCATE wikis");
    positions_ = std::make_unique<ListPositions>(std::chrono::seconds(3600), clock_);
    answered_.clear();
    script(nullptr);
    wikis("[]");
    pass();  // positions v1.<kind>.1
    script([&](const Request& request, const std::string& kind) {
      return kind == "wiki" ? c.answer : wholeList(request, kind);
    });
    bool ok = true;
    const Reports reports = pass(&ok);
    EXPECT_FALSE(ok);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, 3);
    EXPECT_EQ(reports.back().second.rfind("Error: " + c.label + ": ", 0), 0u)
        << reports.back().second;
    // Records that came whole before the failure may have been inserted; a
    // record after it never is.
    for (const auto& row : wikiRows())
      EXPECT_NE(list.find(row[0].value_or("?")), std::string::npos);
    script(nullptr);
    pass(&ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(sinces(), everyKindSince(1));
  }
}

// With the extensions switched off in client.json, the base list routes are
// asked as ever, with no coding asked for.
TEST_F(ListsPassTest, WithTheExtensionsOffTheBaseListsAreAsked) {
  settings_.ProtocolExtensions = false;
  pass();
  EXPECT_TRUE(listRequests().empty());
  int lists = 0;
  for (const Request& r : fakeServer_->requests()) {
    EXPECT_EQ(headerValue(r.head, "accept-encoding"), "") << r.path;
    lists += r.path.back() == 's';
  }
  EXPECT_EQ(lists, 7);
}

// Once the server's offer is known, a pass with nothing new sends the seven
// incremental lists at once and nothing else: no discovery before them, and
// each list goes without waiting for another's answer.
TEST_F(ListsPassTest, APassWithNothingNewIsOneRoundTripOfRequests) {
  wikis(wikiList(1, 3));
  bool ok = false;
  samePass(&ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(pathsAsked().front(), "/repl/v2/extensions");

  {
    std::lock_guard<std::mutex> lock(mutex_);
    holdListsUntil_ = 7;
  }
  const Reports reports = samePass(&ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(sinces(), everyKindSince(1));
  EXPECT_EQ(pathsAsked().size(), 7u) << "only the lists";
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_TRUE(heldTogether_) << "the lists were not all under way at once";
  EXPECT_EQ(reports.size(), 7u);  // the seven progress reports
}

// A full pass whose kinds so far needed nothing fetched asks for the rest of
// the lists together; one of them that breaks off, or that the server has
// no room for, before its turn is asked for again at its turn, as if it had
// never been asked for: the pass succeeds with the reports of a pass in
// step, and the position kept is the second answer's. A pass that has found
// a record missing keeps the lists one after another.
TEST_F(ListsPassTest, ListsAreAskedForAheadOnlyInStepAndAgainWhereTheyEndedBeforeTheirTurn) {
  // As on a machine where the lists go side by side (on two CPUs they don't).
  countCpusAs(3);
  struct Uncounted {
    ~Uncounted() { countCpusAs(0); }
  } uncounted;
  wikis(wikiList(1, 5));
  pass();  // the target now holds the wikis
  const auto fullPass = [&](bool* ok) {
    positions_ = std::make_unique<ListPositions>(std::chrono::seconds(3600), clock_);
    listsAsked_.clear();
    return pass(ok);
  };
  bool ok = false;
  const Reports inStep = fullPass(&ok);
  ASSERT_TRUE(ok);
  // The pages' list, held until the attachments' is asked for, waits for
  // nothing: the lists go without waiting for those before them once the
  // wikis have been found held.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holdKind_ = "page";
    until_ = "attachment";
    holdFor_ = 2s;
  }
  EXPECT_EQ(fullPass(&ok), inStep);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(heldUntil_) << "the later lists were not asked for ahead";

  struct Case {
    std::string name;
    std::string firstAnswer;  // of the attachments' list, asked for ahead
  };
  const std::string head = "Content-Type: application/json\r\nRepl-Position: v1.attachment.cut\r\n";
  const std::vector<Case> cases = {
      {"broken off", chunkedAnswer("200 OK", head, "[]", false)},
      {"no room now",
       answer("503 Service Unavailable", "busy", "Retry-After: 5\r\nContent-Type: text/plain\r\n")},
      {"failed before its first piece", answer("500 Internal Server Error", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      until_ = "attachment";
      settle_ = 300ms;  // for its answer to arrive before the pass takes it
    }
    bool answeredOnce = false;
    script([&](const Request& request, const std::string& kind) {
      if (kind != "attachment" || answeredOnce) return wholeList(request, kind);
      answeredOnce = true;
      return c.firstAnswer;
    });
    EXPECT_EQ(fullPass(&ok), inStep);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(heldUntil_);
    EXPECT_EQ(sinces()["attachment"], (std::vector<std::string>{"", ""}));
    EXPECT_TRUE(requestsTo("/repl/attachments").empty()) << "the base list is not read at once";
    // The position kept is the whole list's.
    script(nullptr);
    pass(&ok);
    EXPECT_EQ(
        sinces()["attachment"],
        std::vector<std::string>{"v1.attachment." + std::to_string(answered_["attachment"] - 1)});
  }

  // A wiki missing: the later lists wait for those before them.
  cluster_->superuserExec("target", "DELETE FROM wikis WHERE wiki_id = '" + wikiId(3) + "'");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    until_ = "attachment";
    holdFor_ = 300ms;
    settle_ = 0ms;
  }
  fullPass(&ok);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(heldUntil_) << "a list was asked for ahead of a pass that fetches";
  EXPECT_EQ(wikiRows(), rowsOf(1, 5));

  // In step again, on two CPUs: one list after another.
  countCpusAs(2);
  EXPECT_EQ(fullPass(&ok), inStep);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(heldUntil_) << "lists went side by side on two CPUs";
}

// A list asked for ahead and left unread past the give-up time is given up
// (its connection closed, before the server would give up on its client)
// and asked for again when its turn comes; the download taken is the
// second answer, whole. One taken in time is used as it came.
TEST_F(ListsPassTest, AListAskedForAheadAndLeftUnreadIsGivenUpAndAskedForAgainAtItsTurn) {
  std::mutex mutex;
  std::condition_variable released;
  int pageAnswers = 0;
  bool done = false;
  startServer([&](const Request& request) {
    std::unique_lock<std::mutex> lock(mutex);
    if (request.path == "/repl/v2/lists/wiki") {
      // The pages' list is asked for before this one is in: ahead.
      released.wait_for(lock, 2s, [&] { return pageAnswers > 0; });
    }
    if (request.path == "/repl/v2/lists/page" && ++pageAnswers == 1) {
      // The first answer never comes in time.
      released.notify_all();
      released.wait_for(lock, 2s, [&] { return done; });
    }
    const std::string kind = request.path.substr(std::string("/repl/v2/lists/").size());
    return chunkedAnswer("200 OK",
                         "Content-Type: application/json\r\nRepl-Position: v1." + kind + "." +
                             std::to_string(kind == "page" ? pageAnswers : 1) + "\r\n",
                         "[]");
  });
  std::vector<std::unique_ptr<Transport>> transports;
  std::vector<Transport*> lists;
  std::vector<ListPrefetch::Request> requests;
  for (const std::string kind : {"wiki", "page"}) {
    KeyPair keyPair = loadX509KeyPair(client_->certPath, client_->keyPath).value();
    transports.push_back(
        Transport::create(TlsSettings{std::move(keyPair),
                                      certPoolFromPem(readWholeFile(root_->certPath).value())})
            .value());
    lists.push_back(transports.back().get());
    ListPrefetch::Request request;
    request.url = fakeServer_->url("/repl/v2/lists/" + kind);
    request.extension = true;
    request.waitsForEarlier = true;
    requests.push_back(request);
  }
  {
    ListPrefetch prefetch(requests, lists, 1, 200ms);
    prefetch.askFrom(0);
    prefetch.askAhead();
    ListPrefetch::Download& wikis = prefetch.take(0);
    wikis.wait();
    EXPECT_EQ(wikis.position, "v1.wiki.1");
    std::this_thread::sleep_for(500ms);
    ListPrefetch::Download& pages = prefetch.take(1);
    pages.wait();
    EXPECT_TRUE(pages.outcome.requestError.ok());
    EXPECT_TRUE(pages.outcome.readError.ok());
    EXPECT_EQ(pages.position, "v1.page.2");
    EXPECT_TRUE(pages.unlisted.ok());
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    EXPECT_EQ(pageAnswers, 2);
  }
  released.notify_all();
  fakeServer_.reset();
}

// The offer kept from an earlier pass is asked for again once it fails or
// the server's source changes; the pass that finds that out goes on as one
// that had asked would, its reports the same and its records inserted.
TEST_F(ListsPassTest, AKnownOfferIsAskedForAgainOnceItFailsOrTheSourceChanges) {
  const std::string identity = "v1.7001.1.16384.731";
  struct Case {
    std::string name;
    std::function<void()> change;
    bool askedAgain;  // by the pass after
  };
  const std::vector<Case> cases = {
      {"the server stops offering the extension", [&] { offered_ = false; }, true},
      {"a position refused",
       [&] {
         script([&](const Request& request, const std::string& kind) {
           if (request.path.find("?since=") != std::string::npos) {
             return answer("409 Conflict", "position of another database");
           }
           return wholeList(request, kind);
         });
       },
       true},
      {"another source database",
       [&] {
         script([&](const Request& request, const std::string& kind) {
           return chunkedAnswer("200 OK",
                                "Content-Type: application/json\r\nRepl-Position: "
                                "v1.7002.1.16384.731.9.9.0.99\r\n",
                                listOf(request, kind));
         });
       },
       true},
      {"nothing changes", [] {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_->superuserExec("target", "TRUNCATE wikis");
    positions_ = std::make_unique<ListPositions>(std::chrono::seconds(3600), clock_);
    known_.forget();
    offered_ = true;
    wikis(wikiList(1, 3), wikiList(3, 5));
    script([&](const Request& request, const std::string& kind) {
      return chunkedAnswer(
          "200 OK",
          "Content-Type: application/json\r\nRepl-Position: " + identity + ".9.9.0.99\r\n",
          listOf(request, kind));
    });
    bool ok = false;
    samePass(&ok);
    ASSERT_TRUE(ok);
    wikis(wikiList(1, 5), wikiList(3, 5));

    c.change();
    const Reports found = samePass(&ok);
    EXPECT_TRUE(ok);
    for (const auto& [priority, message] : found) EXPECT_NE(priority, 3) << message;
    EXPECT_EQ(pathsAsked().front().rfind("/repl/v2/lists/", 0), 0u) << "the offer was used";
    EXPECT_EQ(wikiRows(), rowsOf(1, 5));

    samePass(&ok);
    EXPECT_TRUE(ok);
    const std::vector<std::string> paths = pathsAsked();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/repl/v2/extensions"), c.askedAgain ? 1 : 0);
    script(nullptr);
  }
}

// The client as its schedule runs it across restarts: the positions kept in
// a state file, taken back before a process's first pass, written after each
// pass that succeeds; every pass on the same scripted server.
class RestartedPassTest : public ListsPassTest {
 protected:
  void SetUp() override {
    ListsPassTest::SetUp();
    statePath_ = (stateDir_.path() / std::string(kStateFileName)).string();
    restart();
  }

  // A new process: nothing in memory but what the state file gives back.
  void restart() {
    positions_ = std::make_unique<ListPositions>(std::chrono::seconds(3600), clock_);
    kept_ = std::make_unique<KeptPositions>(statePath_, settings_);
    known_ = KnownOffer();
  }
  Reports scheduledPass(bool* succeeded = nullptr) { return samePass(succeeded, kept_.get()); }
  std::string stateText() const {
    StatusOr<std::string> text = readWholeFile(statePath_);
    return text ? text.value() : "";
  }
  void replaceInState(const std::string& from, const std::string& to) {
    std::string text = stateText();
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << text;
    text.replace(at, from.size(), to);
    stateDir_.write(std::string(kStateFileName), text);
  }

  repl::testing::TempDir stateDir_{"kept"};
  std::string statePath_;
  std::unique_ptr<KeptPositions> kept_;
};

// After a restart the first pass reads every list since the positions the
// last successful pass kept, and what arrived meanwhile is inserted; a pass
// that fails keeps the file as it was.
TEST_F(RestartedPassTest, TheFirstPassAfterARestartIsIncremental) {
  wikis(wikiList(1, 5));
  bool ok = false;
  scheduledPass(&ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(sinces(), everyKindFull());
  EXPECT_NE(stateText().find("\"wikis\":\"v1.wiki.1\""), std::string::npos) << stateText();

  restart();
  wikis(wikiList(1, 5), wikiList(4, 9));
  scheduledPass(&ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(sinces(), everyKindSince(1));
  EXPECT_EQ(wikiRows(), rowsOf(1, 9));

  wikis(wikiList(1, 9), wikiList(10, 11));
  failItem(11);
  restart();
  scheduledPass(&ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(sinces()["wiki"], std::vector<std::string>{"v1.wiki.2"});
  failItem(0);
  restart();
  scheduledPass(&ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(sinces(), everyKindSince(2)) << "the failed pass kept nothing";
  EXPECT_EQ(wikiRows(), rowsOf(1, 11));
}

// Where the kept positions may not hold (the target is another, or older
// than when they were written; the file can't be read or is of another
// form; the client dials another address), the first pass after the restart
// reads every list in full and succeeds, with no report of it; the positions
// it reads are kept in turn.
TEST_F(RestartedPassTest, KeptPositionsThatMayNotHoldMeanOneFullPass) {
  cluster_->superuserExec("postgres", "DROP DATABASE IF EXISTS other");
  cluster_->createDatabase("other", "replica");
  cluster_->applySchema("other");
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"another database", [&] { settings_.DBName = "other"; }},
      {"a target whose WAL is behind the kept position (restored from an older copy)",
       [&] { replaceInState("\"walPosition\":\"", "\"walPosition\":\"9"); }},
      {"another cluster", [&] { replaceInState("\"system\":\"", "\"system\":\"1"); }},
      {"another timeline", [&] { replaceInState("\"timeline\":1", "\"timeline\":2"); }},
      {"another server address",
       [&] { replaceInState("\"serviceAddress\":\"127.0.0.1", "\"serviceAddress\":\"127.0.0.2"); }},
      {"a file cut short",
       [&] { stateDir_.write(std::string(kStateFileName), "{\"version\":1,"); }},
      {"a file of another version", [&] { replaceInState("\"version\":1", "\"version\":2"); }},
      {"a position not in the protocol's form",
       [&] { replaceInState("\"v1.wiki.", "\"V1.wiki."); }},
      {"a directory in the file's place",
       [&] {
         std::filesystem::remove(statePath_);
         std::filesystem::create_directory(statePath_);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(statePath_);
    settings_ = cluster_->settingsFor("replica", "pw", "target");
    settings_.ServiceAddress = "127.0.0.1:" + std::to_string(fakeServer_->port());
    cluster_->superuserExec("target", "TRUNCATE wikis");
    answered_.clear();
    wikis(wikiList(1, 3), wikiList(3, 3));
    restart();
    bool ok = false;
    scheduledPass(&ok);
    ASSERT_TRUE(ok);

    c.change();
    restart();
    const Reports reports = scheduledPass(&ok);
    EXPECT_TRUE(ok);
    for (const auto& [priority, message] : reports) EXPECT_NE(priority, 3) << message;
    EXPECT_EQ(sinces(), everyKindFull());

    if (std::filesystem::is_directory(statePath_)) continue;  // nothing can be kept there
    restart();
    scheduledPass(&ok);
    EXPECT_EQ(sinces(), everyKindSince(2));
  }
}

// What a process measured its batch answers to take per record is kept in
// the state file, so that the first pass after a restart sizes its batches
// by it at once (an answer of about 1 MiB, here fewer records than the
// route allows). A file without the sizes (as a client that kept none wrote
// it) or with a sizes member that doesn't read still gives an incremental
// pass, whose first batch names as many records as the route allows.
TEST_F(RestartedPassTest, AnswerSizesAreKeptAcrossARestart) {
  offerBatches(std::string(20000, 't'));
  wikis(wikiList(1, 100));
  bool ok = false;
  scheduledPass(&ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(firstBatchRecords(), 100u);
  EXPECT_NE(stateText().find("\"answerSizes\":{\"wikis\":"), std::string::npos) << stateText();

  struct Case {
    std::string name;
    std::string sizes;  // in place of the member as written; "" leaves it as it is
    bool sizedByTheFile;
  };
  const std::vector<Case> cases = {
      {"the sizes as written", "", true},
      {"no sizes", "-", false},
      {"a sizes member that doesn't read", R"("answerSizes":{"wikis":"20000"})", false},
  };
  int listed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.sizes.empty()) {
      const std::regex member(R"(,"answerSizes":\{[^}]*\})");
      const std::string text =
          std::regex_replace(stateText(), member, c.sizes == "-" ? std::string() : "," + c.sizes);
      ASSERT_NE(text, stateText());
      stateDir_.write(std::string(kStateFileName), text);
    }
    restart();
    wikis(wikiList(1, listed), wikiList(listed + 1, listed + 100));
    const std::string since = "v1.wiki." + std::to_string(answered_["wiki"]);
    scheduledPass(&ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(sinces()["wiki"], std::vector<std::string>{since});
    if (c.sizedByTheFile) {
      EXPECT_LT(firstBatchRecords(), 60u);
    } else {
      EXPECT_EQ(firstBatchRecords(), 100u);
    }
    listed += 100;
    EXPECT_EQ(wikiRows(), rowsOf(1, listed));
  }
}

}  // namespace
}  // namespace repl::client
