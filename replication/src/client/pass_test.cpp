// The pass against a scripted HTTPS server on loopback and a real target
// database, with its reports captured from a socket of the test's own.
#include "client/pass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/store.h"
#include "common/failure.h"
#include "testsupport/client_store.h"
#include "testsupport/pass_fixture.h"
#include "testsupport/ports.h"
#include "testsupport/test_records.h"
#include "testsupport/test_tls_server.h"

namespace repl::client {
namespace {

using namespace std::chrono_literals;
using repl::testing::Rows;
using testing::answer;
using testing::PassFixture;
using testing::Request;
using testing::wikiItem;
using testing::wikiItemPath;
using testing::wikiListed;

const std::string kW = "0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f";
const std::string kT = "11111111-2222-3333-4444-555555555555";

const std::string kWikiList = R"([{"Wiki_id":")" + kW + R"(","Modified":"2014-03-07T08:05:02Z"}])";
const std::string kWikiPath = "/repl/wiki/" + kW + "/2014-03-07T08:05:02+00:00";
const std::string kWikiItem =
    R"({"Wiki_id":")" + kW +
    R"(","Title":"Full title","Status":"active","Modified":"2014-03-07T08:05:02Z"})";
const std::string kLockList = R"([{"Target_id":")" + kT + R"(","Wiki_id":")" + kW +
                              R"(","Modified":"0001-01-01T00:00:00Z"}])";
const std::string kLockPath = "/repl/lock/" + kW + "/" + kT;
const std::string kLockItem = R"({"Target_id":")" + kT + R"(","Wiki_id":")" + kW +
                              R"(","Username":"holder","Modified":"2014-03-07T09:05:02.5+01:00"})";

// The answers of a healthy server: one wiki, one lock, every other list empty
// in one of its forms (the attachments list even with status 404).
std::map<std::string, std::string> healthyRoutes() {
  return {
      {"/repl/wikis", answer("200 OK", kWikiList)},
      {kWikiPath, answer("200 OK", kWikiItem)},
      {"/repl/pages", answer("200 OK", "null")},
      {"/repl/contentfields", answer("200 OK", "[]")},
      {"/repl/attachments", answer("404 Not Found", "[]")},
      {"/repl/activities", answer("200 OK", "[ ]")},
      {"/repl/favoritewikis", answer("200 OK", "[]")},
      {"/repl/locks", answer("200 OK", kLockList)},
      {kLockPath, answer("200 OK", kLockItem)},
  };
}

class PassTest : public PassFixture {
 protected:
  void SetUp() override {
    PassFixture::SetUp();
    cluster_->superuserExec("target",
                            "TRUNCATE wikis, pages, contentfields, attachments, activities, "
                            "favoritewikis, locks");
    routes_ = healthyRoutes();
    startServer([this](const Request& request) {
      std::function<void(const std::string&)> beforeAnswer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        beforeAnswer = beforeAnswer_;
      }
      if (beforeAnswer) beforeAnswer(request.path);
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = routes_.find(request.path);
      return found != routes_.end() ? found->second : answer("200 OK", "");
    });
    // These cases hold the fourteen routes alone (batched items: pass_batch_test.cpp).
    settings_.ProtocolExtensions = false;
  }

  void route(const std::string& path, const std::string& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = response;
  }

  // Lists `count` wikis that the target lacks, each with its item answer.
  void routeMissingWikis(int count);
  void beforeAnswer(std::function<void(const std::string&)> step) {
    std::lock_guard<std::mutex> lock(mutex_);
    beforeAnswer_ = std::move(step);
  }

  // Runs one pass and returns its reports as (priority, message).
  std::vector<std::pair<int, std::string>> pass() {
    // The pass's last report is the locks' progress or an error, or a lock saved.
    return reportsOf([&](const ReportSink& sink) { syncAll(*transport_, settings_, sink); },
                     [](const std::string& message) {
                       return endsAPass(message) || message.rfind("Saving item {Target_id", 0) == 0;
                     });
  }

  std::vector<std::string> requestedPaths() const {
    std::vector<std::string> paths;
    for (const Request& r : fakeServer_->requests()) paths.push_back(r.path);
    return paths;
  }

  std::mutex mutex_;
  std::map<std::string, std::string> routes_;
  // Called on the server's thread with each request's path before it is answered.
  std::function<void(const std::string&)> beforeAnswer_;
};

TEST_F(PassTest, FetchesWhatIsMissingThenNothing) {
  const std::string listWiki =
      "{Wiki_id:" + kW +
      " Title: Description: Create_user: Readacl: Writeacl: Adminacl: Status: "
      "Modified:2014-03-07 08:05:02 +0000 UTC}";
  const std::string listLock = "{Target_id:" + kT + " Wiki_id:" + kW +
                               " Username: Realname: Modified:0001-01-01 00:00:00 +0000 UTC}";
  const std::vector<std::pair<int, std::string>> expected = {
      {6, "Syncing wikis...\n"},
      {6, "Item common.Wiki : " + listWiki + " did not exist, syncing...\n"},
      {7, "Saving item " + listWiki + "\n"},
      {6, "Syncing pages...\n"},
      {6, "Syncing contentfields...\n"},
      {6, "Syncing attachments...\n"},
      {6, "Syncing activities...\n"},
      {6, "Syncing favoritewikis...\n"},
      {6, "Syncing page locks...\n"},
      {6, "Item common.Lock : " + listLock + " did not exist, syncing...\n"},
      {7, "Saving item " + listLock + "\n"},
  };
  EXPECT_EQ(pass(), expected);
  const std::vector<std::string> firstRequests = {"/repl/wikis",
                                                  "/repl/wiki/" + kW + "/2014-03-07T08:05:02+00:00",
                                                  "/repl/pages",
                                                  "/repl/contentfields",
                                                  "/repl/attachments",
                                                  "/repl/activities",
                                                  "/repl/favoritewikis",
                                                  "/repl/locks",
                                                  kLockPath};
  // Lists are asked for ahead of their kinds, on connections of their own,
  // so the server may see them in any order; an item is asked for after its
  // kind's list.
  const std::vector<std::string> paths = requestedPaths();
  EXPECT_THAT(paths, ::testing::UnorderedElementsAreArray(firstRequests));
  auto position = [&](const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) - paths.begin();
  };
  EXPECT_LT(position("/repl/wikis"), position(firstRequests[1]));
  EXPECT_LT(position("/repl/locks"), position(kLockPath));
  // The whole record was inserted, not the list record.
  EXPECT_EQ(cluster_->superuserExec("target", "SELECT title, status FROM wikis"),
            (Rows{{"Full title", "active"}}));
  EXPECT_EQ(cluster_->superuserExec("target", "SELECT username FROM locks"), (Rows{{"holder"}}));

  // Everything is held now: the second pass only lists.
  const int connections = fakeServer_->accepted();
  std::vector<std::pair<int, std::string>> second = pass();
  EXPECT_EQ(second.size(), 7u);
  EXPECT_EQ(requestedPaths().size(), firstRequests.size() + 7);
  // Every connection was kept: one for the items, and one for each list
  // under way at once.
  EXPECT_EQ(fakeServer_->accepted(), connections);
  EXPECT_LE(connections, 4);
}

TEST_F(PassTest, OneFailureEndsThePassUnderItsLabel) {
  struct Case {
    std::string name;
    std::string path;      // the route to break
    std::string response;  // what it answers instead
    std::string error;     // the start of the one error report
    std::string lastProgress;
  };
  const std::vector<Case> cases = {
      {"empty list answer", "/repl/wikis", answer("200 OK", ""),
       "Error: syncItems Unmarshal: unexpected end of JSON input\n", "Syncing wikis...\n"},
      {"list of numbers", "/repl/wikis", answer("200 OK", "[1]"),
       "Error: syncItems Unmarshal: ", "Syncing wikis...\n"},
      {"empty item answer", kWikiPath, answer("200 OK", ""),
       "Error: fullItem Unmarshal: unexpected end of JSON input\n", "Syncing wikis...\n"},
      {"item of another form", kWikiPath, answer("200 OK", "[]"),
       "Error: fullItem Unmarshal: ", "Syncing wikis...\n"},
      {"unreadable time in the list", "/repl/wikis",
       answer("200 OK", R"([{"Wiki_id":"x","Modified":"2014-03-07 08:05:02Z"}])"),
       "Error: Unable to parse time: ", "Syncing wikis...\n"},
      {"member of the wrong type", kWikiPath,
       answer("200 OK",
              R"({"Wiki_id":")" + kW + R"(","Title":7,"Modified":"2014-03-07T08:05:02Z"})"),
       "Error: json: ", "Syncing wikis...\n"},
      {"item body broken off", kWikiPath,
       "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n{",
       "Error: syncWikis ReadFullBody: ", "Syncing wikis...\n"},
      {"list body broken off", "/repl/pages",
       "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n[",
       "Error: syncItems ReadAll: ", "Syncing pages...\n"},
      {"a later kind fails", "/repl/locks", answer("200 OK", "{}"),
       "Error: syncItems Unmarshal: ", "Syncing page locks...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    route(c.path, c.response);
    std::vector<std::pair<int, std::string>> reports = pass();
    ASSERT_FALSE(reports.empty());
    const auto& [priority, error] = reports.back();
    EXPECT_EQ(priority, 3);
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    std::string lastProgress;
    int errors = 0;
    for (const auto& [p, message] : reports) {
      if (message.rfind("Syncing ", 0) == 0) lastProgress = message;
      errors += message.rfind("Error: ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(lastProgress, c.lastProgress);
  }
}

TEST_F(PassTest, RecordsBeforeAFailureStay) {
  route("/repl/pages", answer("200 OK", ""));
  pass();
  EXPECT_EQ(cluster_->superuserExec("target", "SELECT title FROM wikis"), (Rows{{"Full title"}}));
  EXPECT_TRUE(cluster_->superuserExec("target", "SELECT 1 FROM locks").empty());
  // The next pass starts over from the first kind.
  route("/repl/pages", answer("200 OK", "[]"));
  std::vector<std::pair<int, std::string>> next = pass();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front().second, "Syncing wikis...\n");
  EXPECT_EQ(cluster_->superuserExec("target", "SELECT username FROM locks"), (Rows{{"holder"}}));
}

// Wikis of the cases below: the n-th id.
std::string wikiId(int n) { return "aaaaaaaa-0000-4000-8000-00000000000" + std::to_string(n); }

// A record listed twice (also with its key written another way that the
// database reads as the same) is fetched and inserted once, as when every
// listed record is looked up just before it is handled.
TEST_F(PassTest, ARecordListedTwiceIsFetchedOnce) {
  std::string upper = wikiId(1);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  route("/repl/wikis",
        answer("200 OK", "[" + wikiListed(wikiId(1)) + "," + wikiListed(wikiId(2)) + "," +
                             wikiListed(wikiId(1)) + "," + wikiListed(upper) + "]"));
  for (int n : {1, 2}) route(wikiItemPath(wikiId(n)), answer("200 OK", wikiItem(wikiId(n), "t")));
  route(wikiItemPath(upper), answer("200 OK", wikiItem(upper, "upper")));
  std::vector<std::pair<int, std::string>> reports = pass();
  int missing = 0;
  for (const auto& [priority, message] : reports) {
    EXPECT_NE(priority, 3) << message;
    missing += message.rfind("Item ", 0) == 0;
  }
  EXPECT_EQ(missing, 3);  // the two wikis and the lock
  std::vector<std::string> paths = requestedPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), wikiItemPath(wikiId(1))), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), wikiItemPath(upper)), 0);
  EXPECT_EQ(cluster_->superuserExec("target", "SELECT count(*)::text FROM wikis"), (Rows{{"2"}}));
}

// A list longer than one run is asked about ahead of the pass, on other
// connections. An answer asked ahead is not trusted once the pass has
// inserted into the kind: a record inserted in one run and listed again in a
// later one is fetched once, and what the target already holds never is.
TEST_F(PassTest, LongListsAskedAboutAheadGiveNoStaleAnswers) {
  constexpr int kListed = 12000;
  auto id = [](int n) {
    char text[40];
    std::snprintf(text, sizeof text, "aaaaaaaa-0000-4000-8000-%012d", n);
    return std::string(text);
  };
  const std::vector<int> missing = {7000, 11500};
  // Kept in memory, then past a bound of a few records in a file: the same
  // pass, report for report.
  std::vector<std::vector<std::pair<int, std::string>>> passes;
  for (std::int64_t memoryBytes : {std::int64_t{4} << 20, std::int64_t{4096}}) {
    SCOPED_TRACE(std::to_string(memoryBytes) + " bytes in memory");
    SetUp();
    settings_.SpoolMemoryBytes = memoryBytes;
    cluster_->superuserExec(
        "target",
        "INSERT INTO wikis (wiki_id, modified) SELECT ('aaaaaaaa-0000-4000-8000-' || "
        "lpad(n::text, 12, '0'))::uuid, '2014-03-07 08:05:02' FROM generate_series(0, " +
            std::to_string(kListed - 1) + ") n WHERE n NOT IN (7000, 11500)");
    std::string list = "[";
    for (int n = 0; n < kListed; ++n) list += wikiListed(id(n)) + ",";
    list += wikiListed(id(7000)) + "]";  // again, in the last run
    route("/repl/wikis", answer("200 OK", list));
    for (int n : missing) route(wikiItemPath(id(n)), answer("200 OK", wikiItem(id(n), "new")));

    std::vector<std::pair<int, std::string>> reports = pass();
    std::vector<std::string> fetched;
    for (const std::string& path : requestedPaths()) {
      if (path.rfind("/repl/wiki/", 0) == 0) fetched.push_back(path);
    }
    // (Requests run ahead across runs, so the two may reach the server in
    // either order.)
    EXPECT_THAT(fetched,
                ::testing::UnorderedElementsAre(wikiItemPath(id(7000)), wikiItemPath(id(11500))));
    EXPECT_EQ(cluster_->superuserExec("target", "SELECT count(*)::text FROM wikis"),
              (Rows{{std::to_string(kListed)}}));
    EXPECT_EQ(
        cluster_->superuserExec("target", "SELECT count(*)::text FROM wikis WHERE title = 'new'"),
        (Rows{{"2"}}));
    EXPECT_EQ(reports.back().second.rfind("Error: ", 0), std::string::npos)
        << reports.back().second;

    // With everything held, every run's answer comes from ahead: a pass that
    // only lists.
    EXPECT_EQ(pass().size(), 7u);
    passes.push_back(std::move(reports));
  }
  EXPECT_EQ(passes.front(), passes.back());
}

// Each case with a base list's text kept in memory, and kept there only up
// to a few records (the rest in a file).
template <class Case>
std::vector<std::pair<Case, std::int64_t>> casesWithBounds(const std::vector<Case>& cases) {
  std::vector<std::pair<Case, std::int64_t>> all;
  for (std::int64_t memoryBytes : {std::int64_t{4} << 20, std::int64_t{4096}}) {
    for (const Case& c : cases) all.emplace_back(c, memoryBytes);
  }
  return all;
}

// A long list is looked up while it still arrives; when its text turns out
// broken after thousands of good records, the pass ends under the list's
// label with nothing fetched and nothing inserted, as when the whole text is
// read before anything else happens.
TEST_F(PassTest, ALongListThatBreaksAfterItsFirstRecordsFetchesNothing) {
  std::string records;
  for (int n = 0; n < 12000; ++n) {
    char id[40];
    std::snprintf(id, sizeof id, "aaaaaaaa-0000-4000-8000-%012d", n);
    records += (n > 0 ? "," : "") + wikiListed(id);
  }
  struct Case {
    std::string name, response, error;
  };
  const std::vector<Case> cases = {
      {"text that is no JSON after them", answer("200 OK", "[" + records + ",nonsense]"),
       "Error: syncItems Unmarshal: invalid JSON: "},
      {"an element that is no record", answer("200 OK", "[" + records + ",7]"),
       "Error: syncItems Unmarshal: json: cannot decode a JSON number as a record\n"},
      {"the body broken off",
       "HTTP/1.1 200 OK\r\nContent-Length: 9999999\r\nConnection: close\r\n\r\n[" + records,
       "Error: syncItems ReadAll: "},
  };
  // Kept in memory, and past a bound of a few records in a file.
  for (const auto& [c, memoryBytes] : casesWithBounds(cases)) {
    SCOPED_TRACE(c.name + ", " + std::to_string(memoryBytes) + " bytes in memory");
    SetUp();
    settings_.SpoolMemoryBytes = memoryBytes;
    route("/repl/wikis", c.response);
    std::vector<std::pair<int, std::string>> reports = pass();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].second, "Syncing wikis...\n");
    EXPECT_EQ(reports[1].second.substr(0, c.error.size()), c.error);
    // Only lists were asked for: the broken one, and maybe the next ones
    // ahead of their kinds.
    const std::vector<std::string> paths = requestedPaths();
    EXPECT_THAT(paths, ::testing::Contains("/repl/wikis"));
    for (const std::string& path : paths) {
      EXPECT_THAT(path, ::testing::AnyOf("/repl/wikis", "/repl/pages", "/repl/contentfields"));
    }
    EXPECT_EQ(cluster_->superuserExec("target", "SELECT count(*)::text FROM wikis"), (Rows{{"0"}}));
  }
}

// A failure at a record in the middle of a run leaves exactly what handling
// the records one after another leaves: every record before it inserted,
// none after it, and the reports of those records in list order, then the
// failure's.
TEST_F(PassTest, AFailureInTheMiddleLeavesTheRecordsBeforeItAndNoneAfter) {
  struct Case {
    std::string name;
    std::string response;  // the answer for the fourth wiki
    std::string error;
    bool saving;  // whether the fourth wiki came as far as its insert
  };
  const std::vector<Case> cases = {
      {"empty item answer", answer("200 OK", ""), "Error: fullItem Unmarshal: ", false},
      {"refused insert", answer("200 OK", wikiItem("not a uuid", "x")),
       "Error: execInsert: ", true},
      {"unreadable time", answer("200 OK", R"({"Wiki_id":"x","Modified":"yesterday"})"),
       "Error: Unable to parse time: ", false},
  };
  constexpr int kListed = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::string list = "[";
    for (int n = 1; n <= kListed; ++n) {
      list += (n > 1 ? "," : "") + wikiListed(wikiId(n));
      route(wikiItemPath(wikiId(n)),
            n == 4 ? c.response : answer("200 OK", wikiItem(wikiId(n), "t")));
    }
    route("/repl/wikis", answer("200 OK", list + "]"));
    std::vector<std::pair<int, std::string>> reports = pass();
    ASSERT_EQ(reports.size(), 1u + 3 * 2 + 1 + (c.saving ? 1 : 0) + 1);
    for (int n = 1; n <= 4; ++n) {
      EXPECT_THAT(reports[2 * n - 1].second, ::testing::HasSubstr(wikiId(n) + " Title:"));
      EXPECT_EQ(reports[2 * n - 1].second.rfind("Item common.Wiki : {Wiki_id:" + wikiId(n), 0), 0u);
    }
    for (int n = 1; n <= 3; ++n) {
      EXPECT_EQ(reports[2 * n].second.rfind("Saving item {Wiki_id:" + wikiId(n), 0), 0u);
    }
    EXPECT_EQ(reports.back().second.substr(0, c.error.size()), c.error);
    EXPECT_EQ(cluster_->superuserExec("target", "SELECT wiki_id::text FROM wikis ORDER BY 1"),
              (Rows{{wikiId(1)}, {wikiId(2)}, {wikiId(3)}}));
    // The item requests up to the failing one came in list order.
    std::vector<std::string> paths = requestedPaths();
    std::vector<std::string> items;
    for (const std::string& path : paths) {
      if (path.rfind("/repl/wiki/", 0) == 0) items.push_back(path);
    }
    ASSERT_GE(items.size(), 4u);
    for (int n = 1; n <= 4; ++n) {
      EXPECT_NE(std::find(items.begin(), items.end(), wikiItemPath(wikiId(n))), items.end());
    }
  }
}

// Wikis of a longer list: ids by a number of up to twelve digits.
std::string longListWikiId(int n) {
  std::string digits = std::to_string(n);
  return "cccccccc-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

void PassTest::routeMissingWikis(int count) {
  std::string list = "[";
  for (int n = 1; n <= count; ++n) {
    const std::string id = longListWikiId(n);
    list += (n > 1 ? "," : "") + wikiListed(id);
    route(wikiItemPath(id), answer("200 OK", wikiItem(id, "t")));
  }
  route("/repl/wikis", answer("200 OK", list + "]"));
}
// A listed wiki's text in the reports.
std::string listedWikiText(const std::string& id) {
  return "{Wiki_id:" + id +
         " Title: Description: Create_user: Readacl: Writeacl: Adminacl: Status: "
         "Modified:2014-03-07 08:05:02 +0000 UTC}";
}

// A failure at a record in the middle of a long list, whose inserts go to the
// target in batches, leaves what handling each record alone leaves: exactly
// the records before it, and exactly their reports in list order, the failing
// record's own up to its failure, then the failure with its own text.
TEST_F(PassTest, AFailureAmongBatchedInsertsLeavesWhatHandlingEachAloneLeaves) {
  // Long enough that the failing record's batch is under way while the
  // records after it are held in the next.
  constexpr int kListed = 600;
  constexpr int kFailing = 100;
  struct Case {
    std::string name;
    std::string listed;    // the failing wiki's list element
    std::string response;  // its item answer
    std::string error;     // the failure's report, or its start when `exact` is false
    bool exact;
    bool listedReport;  // whether the failing wiki is reported missing
    bool savingReport;  // whether it came as far as its insert
  };
  const std::string failingId = longListWikiId(kFailing);
  const std::vector<Case> cases = {
      {"the target refuses the insert", wikiListed(failingId),
       answer("200 OK", wikiItem(failingId, "refused")), "", true, true, true},
      {"empty item answer", wikiListed(failingId), answer("200 OK", ""),
       "Error: fullItem Unmarshal: unexpected end of JSON input\n", true, true, false},
      {"item body broken off", wikiListed(failingId),
       "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n{",
       "Error: syncWikis ReadFullBody: ", false, true, false},
      {"unreadable time in the item", wikiListed(failingId),
       answer("200 OK", R"({"Wiki_id":")" + failingId + R"(","Modified":"yesterday"})"),
       "Error: Unable to parse time: ", false, true, false},
      {"unreadable time in the list",
       R"({"Wiki_id":")" + failingId + R"(","Modified":"2014-03-07 08:05:02Z"})",
       answer("200 OK", wikiItem(failingId, "t")), "Error: Unable to parse time: ", false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    cluster_->superuserExec("target",
                            "ALTER TABLE wikis ADD CONSTRAINT not_refused CHECK (title <> "
                            "'refused')");
    std::string list = "[";
    for (int n = 1; n <= kListed; ++n) {
      const std::string id = longListWikiId(n);
      list += (n > 1 ? "," : "") + (n == kFailing ? c.listed : wikiListed(id));
      route(wikiItemPath(id), n == kFailing ? c.response : answer("200 OK", wikiItem(id, "t")));
    }
    route("/repl/wikis", answer("200 OK", list + "]"));
    std::vector<std::pair<int, std::string>> reports = pass();

    std::string error = c.error;
    if (error.empty()) {
      // The failure of that insert alone.
      Wiki refused;
      refused.Wiki_id = failingId;
      refused.Title = "refused";
      refused.Modified = testing::timeAt("2014-03-07T08:05:02Z");
      try {
        saveItem(refused, settings_);
      } catch (const Failure& failure) {
        error = "Error: " + std::string(failure.what()) + "\n";
      }
      EXPECT_EQ(error.rfind("Error: execInsert: ", 0), 0u) << error;
    }
    std::vector<std::pair<int, std::string>> expected = {{6, "Syncing wikis...\n"}};
    for (int n = 1; n <= kFailing; ++n) {
      const std::string text = listedWikiText(longListWikiId(n));
      if (n < kFailing || c.listedReport) {
        expected.emplace_back(6, "Item common.Wiki : " + text + " did not exist, syncing...\n");
      }
      if (n < kFailing || c.savingReport) expected.emplace_back(7, "Saving item " + text + "\n");
    }
    ASSERT_EQ(reports.size(), expected.size() + 1);
    EXPECT_EQ(std::vector(reports.begin(), reports.end() - 1), expected);
    EXPECT_EQ(reports.back().first, 3);
    if (c.exact) {
      EXPECT_EQ(reports.back().second, error);
    } else {
      EXPECT_EQ(reports.back().second.substr(0, error.size()), error);
    }
    Rows before;
    for (int n = 1; n < kFailing; ++n) before.push_back({longListWikiId(n)});
    EXPECT_EQ(cluster_->superuserExec("target", "SELECT wiki_id::text FROM wikis ORDER BY 1"),
              before);
    cluster_->superuserExec("target", "ALTER TABLE wikis DROP CONSTRAINT not_refused");
  }
}

// A listed record whose whole record has another identity may be what a later
// listed record names: the lookup of that later record sees the insert still
// held in the batch, so it is neither fetched again nor inserted twice.
TEST_F(PassTest, ALookupAfterHeldInsertsSeesThem) {
  const std::string first = longListWikiId(1), second = longListWikiId(2),
                    third = longListWikiId(3);
  route("/repl/wikis", answer("200 OK", "[" + wikiListed(first) + "," + wikiListed(second) + "," +
                                            wikiListed(third) + "]"));
  route(wikiItemPath(first), answer("200 OK", wikiItem(second, "from the first")));
  route(wikiItemPath(second), answer("200 OK", wikiItem(second, "t")));
  route(wikiItemPath(third), answer("200 OK", wikiItem(third, "t")));
  std::vector<std::pair<int, std::string>> reports = pass();
  std::vector<std::string> missing;
  for (const auto& [priority, message] : reports) {
    EXPECT_NE(priority, 3) << message;
    if (message.rfind("Item ", 0) == 0) missing.push_back(message);
  }
  ASSERT_EQ(missing.size(), 3u);  // the first and third wikis, and the lock
  EXPECT_THAT(missing[0], ::testing::HasSubstr(first));
  EXPECT_THAT(missing[1], ::testing::HasSubstr(third));
  EXPECT_EQ(cluster_->superuserExec("target", "SELECT wiki_id::text, title FROM wikis ORDER BY 1"),
            (Rows{{second, "from the first"}, {third, "t"}}));
}

// The records a pass finds missing go to the target in few transactions, not
// one each.
TEST_F(PassTest, MissingRecordsAreInsertedInBatches) {
  constexpr int kListed = 60;
  routeMissingWikis(kListed);
  std::vector<std::pair<int, std::string>> reports = pass();
  EXPECT_EQ(reports.back().second.rfind("Saving item {Target_id", 0), 0u);
  Rows counts = cluster_->superuserExec(
      "target", "SELECT count(*)::text, count(DISTINCT xmin::text)::text FROM wikis");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0][0], std::to_string(kListed));
  EXPECT_LT(std::stoi(*counts[0][1]), kListed / 2);
}

// While the pass waits on a slow item answer, the inserts it holds are sent:
// the target doesn't lag behind the pass by more than a short wait.
TEST_F(PassTest, WhileASlowAnswerIsAwaitedTheRecordsBeforeItAreCommitted) {
  constexpr int kListed = 6;
  constexpr int kSlow = 4;
  routeMissingWikis(kListed);
  std::mutex seenMutex;
  Rows seen;  // what the target held while the slow answer was awaited
  beforeAnswer([&](const std::string& path) {
    if (path != wikiItemPath(longListWikiId(kSlow))) return;
    std::this_thread::sleep_for(500ms);
    Rows rows = cluster_->superuserExec("target", "SELECT wiki_id::text FROM wikis ORDER BY 1");
    std::lock_guard<std::mutex> lock(seenMutex);
    seen = std::move(rows);
  });
  std::vector<std::pair<int, std::string>> reports = pass();
  EXPECT_EQ(reports.back().second.rfind("Saving item {Target_id", 0), 0u);
  Rows before;
  for (int n = 1; n < kSlow; ++n) before.push_back({longListWikiId(n)});
  std::lock_guard<std::mutex> lock(seenMutex);
  EXPECT_EQ(seen, before);
}

// Lists asked for ahead hold up no failure of an earlier kind: the pass ends
// and reports it at once, giving up a list the server is slow to answer, and
// the next pass asks for that list afresh.
TEST_F(PassTest, AFailureEndsThePassWithoutWaitingForListsAskedAhead) {
  route("/repl/wikis", answer("200 OK", "[7]"));
  beforeAnswer([&](const std::string& path) {
    if (path == "/repl/contentfields") std::this_thread::sleep_for(6s);
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::pair<int, std::string>> reports = pass();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].second,
            "Error: syncItems Unmarshal: json: cannot decode a JSON number as a record\n");

  beforeAnswer(nullptr);
  route("/repl/wikis", answer("200 OK", kWikiList));
  reports = pass();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().second.rfind("Saving item {Target_id", 0), 0u);
}

TEST_F(PassTest, UnreachableServerFailsTheFirstRequest) {
  settings_.ServiceAddress = "127.0.0.1:" + std::to_string(repl::testing::freeLoopbackPort());
  std::vector<std::pair<int, std::string>> reports = pass();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].second, "Syncing wikis...\n");
  const std::string prefix =
      "Error: syncItems Get: Get \"https://" + settings_.ServiceAddress + "/repl/wikis\": ";
  EXPECT_EQ(reports[1].second.substr(0, prefix.size()), prefix);
}

TEST_F(PassTest, PoolWithoutCertificatesFailsEveryPassAtItsFirstRequest) {
  KeyPair keyPair = loadX509KeyPair(client_->certPath, client_->keyPath).value();
  // An authority file that holds only a key.
  transport_ =
      Transport::create(
          TlsSettings{std::move(keyPair), certPoolFromPem(readWholeFile(client_->keyPath).value())})
          .value();
  for (int i = 0; i < 2; ++i) {
    std::vector<std::pair<int, std::string>> reports = pass();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].second.substr(0, 21), "Error: syncItems Get:");
  }
  EXPECT_TRUE(requestedPaths().empty());
}

}  // namespace
}  // namespace repl::client
