// The pass taking the next kinds early (their lists asked about and their
// missing records fetched in batches while the kind at hand is worked
// through), against a scripted HTTPS server on loopback that offers streamed
// lists and batches, and a real target database: the target, the reports
// and the failing record are those of the pass over the fourteen routes,
// which takes one kind after another and each record alone.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/pass.h"
#include "testsupport/compressed.h"
#include "testsupport/pass_fixture.h"
#include "testsupport/test_tls_server.h"

namespace repl::client {
namespace {

using namespace std::chrono_literals;
using repl::testing::chunkedAnswer;
using repl::testing::Rows;
using testing::answer;
using testing::PassFixture;
using testing::Reports;
using testing::Request;

const std::string kOffer =
    R"({"protocol":2,"extensions":["batch-items","incremental-lists"],)"
    R"("batchItems":{"maxRecords":256,"maxBodyBytes":1048576},"incrementalLists":{"encodings":[]}})";

std::string uuid(char kind, int n) {
  const std::string digits = std::to_string(n);
  return std::string(8, kind) + "-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// One listed record of the script: its kind's name as the routes have it,
// the member naming it, its list element and its whole record.
struct Scripted {
  std::string kind, idMember, id, listed, item;
};

// Three wikis, four pages and three locks (the kinds between list nothing).
std::vector<Scripted> scriptedRecords() {
  std::vector<Scripted> records;
  for (int n = 1; n <= 3; ++n) {
    const std::string id = uuid('a', n);
    records.push_back({"wiki", "Wiki_id", id,
                       R"({"Wiki_id":")" + id + R"(","Modified":"2014-03-07T08:05:02Z"})",
                       R"({"Wiki_id":")" + id + R"(","Title":"w)" + std::to_string(n) +
                           R"(","Modified":"2014-03-07T08:05:02Z"})"});
  }
  for (int n = 1; n <= 4; ++n) {
    const std::string id = uuid('b', n), wiki = uuid('a', 1);
    const std::string keys = R"("Page_id":")" + id + R"(","Wiki_id":")" + wiki +
                             R"(","Modified":"2015-01-01T03:00:07Z")";
    records.push_back({"page", "Page_id", id, "{" + keys + "}",
                       "{" + keys + R"(,"Title":"Page )" + std::to_string(n) + R"("})"});
  }
  for (int n = 1; n <= 3; ++n) {
    const std::string id = uuid('c', n), wiki = uuid('a', 2);
    const std::string keys = R"("Target_id":")" + id + R"(","Wiki_id":")" + wiki + R"(")";
    records.push_back({"lock", "Target_id", id, "{" + keys + "}",
                       "{" + keys + R"(,"Username":"u)" + std::to_string(n) +
                           R"(","Modified":"2016-01-01T00:00:00Z"})"});
  }
  return records;
}

// What goes wrong in a case: the target refuses a page, the server refuses
// one record (its item and any batch naming it answer 500), or a kind's list
// fails (500, by either route). And whether the pages' batch answers are held
// until a batch of locks is asked for (bounded), so that the locks are
// certainly fetched ahead while the pages are at hand.
struct Case {
  std::string name;
  std::string targetSql;  // run before the pass, undone after it
  std::string undoSql;
  std::string refusedId;
  std::string failingList;
  bool holdPagesForLocks = true;
};

class OverlappedPassTest : public PassFixture {
 protected:
  std::string listOf(const std::string& kind) const {
    std::string list = "[";
    for (const Scripted& r : records_) {
      if (r.kind == kind) list += (list.size() > 1 ? "," : "") + r.listed;
    }
    return list + "]";
  }

  // The batch of `kind` asking for `body`: each element's whole record, or
  // 500 where one of them is refused; only the first `most`.
  std::string batchAnswer(const std::string& kind, const std::string& body,
                          std::size_t most = 1000) {
    std::string items = "[";
    const boost::json::array batch = boost::json::parse(body).as_array();
    for (const boost::json::value& asked : batch) {
      if (most-- == 0) break;
      for (const Scripted& r : records_) {
        if (r.kind != kind || asked.as_object().at(r.idMember).as_string() != r.id) continue;
        if (r.id == case_.refusedId) return answer("500 Internal Server Error", "");
        items += (items.size() > 1 ? "," : "") + r.item;
      }
    }
    return answer("200 OK", items + "]");
  }

  std::string serve(const Request& request) {
    const std::string& path = request.path;
    if (path == "/repl/v2/extensions") return answer("200 OK", kOffer);
    for (const std::string kind : {"wiki", "page", "lock"}) {
      const bool failing = kind == case_.failingList;
      if (path == "/repl/v2/lists/" + kind || path == "/repl/" + kind + "s") {
        if (failing) return answer("500 Internal Server Error", "");
        if (path == "/repl/" + kind + "s") return answer("200 OK", listOf(kind));
        return chunkedAnswer(
            "200 OK", "Content-Type: application/json\r\nRepl-Position: v1." + kind + ".1\r\n",
            listOf(kind));
      }
      if (path == "/repl/v2/items/" + kind) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (kind == "wiki" && ++wikiBatches_ == 1) {
          // The first wiki alone; the rest, asked again, comes late: the
          // pass sends the first one's insert while it waits, and the pages
          // are taken early meanwhile.
          lock.unlock();
          return batchAnswer(kind, request.body, 1);
        }
        if (kind == "lock") {
          lockBatchAsked_ = true;
          lockBatchAsked.notify_all();
        } else if (kind == "page" && case_.holdPagesForLocks) {
          pagesHeldForLocks_ = lockBatchAsked.wait_for(lock, 5s, [&] { return lockBatchAsked_; });
        }
        lock.unlock();
        if (kind == "wiki") std::this_thread::sleep_for(100ms);
        return batchAnswer(kind, request.body);
      }
      if (path.rfind("/repl/" + kind + "/", 0) == 0) {
        for (const Scripted& r : records_) {
          if (r.kind != kind || path.find(r.id) == std::string::npos) continue;
          if (r.id == case_.refusedId) return answer("500 Internal Server Error", "");
          return answer("200 OK", r.item);
        }
      }
    }
    if (path.rfind("/repl/v2/lists/", 0) == 0) {
      return chunkedAnswer("200 OK", "Content-Type: application/json\r\nRepl-Position: v1.x\r\n",
                           "[]");
    }
    if (path.rfind("/repl/", 0) == 0 && path.back() == 's') return answer("200 OK", "[]");
    return answer("200 OK", "ALIVE");
  }

  // A pass from an empty target, over the extension's routes or the
  // fourteen alone: its reports and the rows of the three tables.
  struct Outcome {
    Reports reports;
    std::vector<Rows> tables;
  };
  Outcome pass(bool extensions) {
    cluster_->superuserExec("target", "TRUNCATE wikis, pages, locks");
    if (!case_.targetSql.empty()) cluster_->superuserExec("target", case_.targetSql);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lockBatchAsked_ = pagesHeldForLocks_ = false;
      wikiBatches_ = 0;
    }
    startServer([this](const Request& r) { return serve(r); });
    settings_.ProtocolExtensions = extensions;
    Outcome outcome;
    outcome.reports =
        reportsOf([&](const ReportSink& sink) { syncAll(*transport_, settings_, sink); });
    for (const char* select : {"SELECT wiki_id::text, title FROM wikis ORDER BY 1",
                               "SELECT page_id::text, title FROM pages ORDER BY 1",
                               "SELECT target_id::text, username FROM locks ORDER BY 1"}) {
      outcome.tables.push_back(cluster_->superuserExec("target", select));
    }
    if (!case_.undoSql.empty()) cluster_->superuserExec("target", case_.undoSql);
    return outcome;
  }

  const std::vector<Scripted> records_ = scriptedRecords();
  Case case_;
  std::mutex mutex_;
  std::condition_variable lockBatchAsked;
  bool lockBatchAsked_ = false;
  bool pagesHeldForLocks_ = false;
  int wikiBatches_ = 0;
};

std::size_t errorsIn(const Reports& reports) {
  std::size_t errors = 0;
  for (const auto& [priority, message] : reports) errors += message.rfind("Error: ", 0) == 0;
  return errors;
}

// Whatever fails, in the kind at hand or in a kind fetched ahead, the pass
// ends at the same record with the same rows and the same reports as the
// pass that takes one kind after another: the locks fetched ahead of a page
// the target refuses are never inserted or reported.
TEST_F(OverlappedPassTest, TheTargetTheReportsAndTheFailureAreThoseOfOneKindAfterAnother) {
  const std::vector<Case> cases = {
      {"every record inserted", "", "", "", ""},
      {"the target refuses the third page",
       "ALTER TABLE pages ADD CONSTRAINT not_page_3 CHECK (title <> 'Page 3')",
       "ALTER TABLE pages DROP CONSTRAINT not_page_3", "", ""},
      {"the server refuses the second lock, fetched ahead", "", "", uuid('c', 2), ""},
      {"the server refuses the second page", "", "", uuid('b', 2), ""},
      {"the list of locks fails, taken ahead", "", "", "", "lock", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    case_ = c;
    const Outcome alone = pass(false);
    const Outcome overlapped = pass(true);
    EXPECT_EQ(overlapped.reports, alone.reports);
    EXPECT_EQ(overlapped.tables, alone.tables);
    // The locks were asked for while the pages' answers were still awaited.
    if (c.holdPagesForLocks) {
      EXPECT_TRUE(pagesHeldForLocks_);
    }
    EXPECT_EQ(errorsIn(alone.reports), c.name == cases[0].name ? 0u : 1u);
  }
}

}  // namespace
}  // namespace repl::client
