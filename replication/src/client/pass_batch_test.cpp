// The pass with batched items, against a scripted HTTPS server on loopback
// that offers them and a real target database: what a user sees (reports,
// their order, the rows inserted, the failure) is what the pass over the
// fourteen routes alone gives, whatever the batches answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/pass.h"
#include "client/warm_connections.h"
#include "testsupport/pass_fixture.h"
#include "testsupport/test_tls_server.h"

namespace repl::client {
namespace {

using namespace std::chrono_literals;
using repl::testing::Rows;
using testing::answer;
using testing::headerValue;
using testing::PassFixture;
using testing::Reports;
using testing::Request;
using testing::wikiItem;
using testing::wikiItemPath;
using testing::wikiListed;

// Batches of wikis alone are scripted; the other kinds list nothing, so no batch is asked for
// them.
const std::string kBatchPath = "/repl/v2/items/wiki";

// At about 85 bytes a listed wiki, even 256 of them take some 22 KB, far below the default of 1
// MiB, so it is maxRecords that limits the batches in these tests.
std::string offer(int maxRecords, int maxBodyBytes = 1048576) {
  return R"({"protocol":2,"extensions":["batch-items"],"batchItems":{"maxRecords":)" +
         std::to_string(maxRecords) + R"(,"maxBodyBytes":)" + std::to_string(maxBodyBytes) + "}}";
}

std::string wikiId(int n) {
  std::string digits = std::to_string(n);
  return "dddddddd-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// How the scripted server answers a batch.
enum class BatchAnswer { kWhole, kFirstFew, kRaw };

class BatchedPassTest : public PassFixture {
 protected:
  void SetUp() override {
    PassFixture::SetUp();
    startServer([this](const Request& r) { return serveTimed(r); });
  }

  // Each batch answer waits `batchDelay_` before it goes, as over a link far
  // away, and the batches under way at once are counted.
  // Each batch is noted with the records it names and how many batches had
  // been answered when it came, and the answers' bytes under way at once
  // are counted.
  std::string serveTimed(const Request& request) {
    if (request.path != kBatchPath || batchDelay_.count() == 0) return serve(request);
    const int underWay = ++batchesUnderWay_;
    for (int most = mostUnderWay_;
         underWay > most && !mostUnderWay_.compare_exchange_weak(most, underWay);) {
    }
    std::string answer = serve(request);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const boost::json::value records = boost::json::parse(request.body);
      timedBatches_.push_back({records.as_array().size(), batchesAnswered_});
      bytesUnderWay_ += answer.size();
      mostBytesUnderWay_ = std::max(mostBytesUnderWay_, bytesUnderWay_);
    }
    std::this_thread::sleep_for(batchDelay_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bytesUnderWay_ -= answer.size();
      ++batchesAnswered_;
    }
    --batchesUnderWay_;
    return answer;
  }

  // Lists `count` missing wikis, each answering its whole record with title
  // "t" unless `item` says otherwise for its number.
  void listWikis(int count, const std::function<std::string(int)>& item = nullptr) {
    // The server calls serve() on threads of its own, so the answers are changed under the same
    // mutex that serve() holds.
    std::lock_guard<std::mutex> lock(mutex_);
    wikiList_ = "[";
    items_.clear();
    for (int n = 1; n <= count; ++n) {
      const std::string id = wikiId(n);
      wikiList_ += (n > 1 ? "," : "") + wikiListed(id);
      // An empty text means the default record, so a caller needs to treat just the number it
      // wants to be different.
      const std::string body = item ? item(n) : "";
      items_[id] = body.empty() ? wikiItem(id, "t") : body;
    }
    wikiList_ += "]";
  }
  void script(std::string discovery, BatchAnswer batchAnswer, std::string raw = "",
              std::size_t firstFew = 0) {
    // Everything is set at once, the defaults included, so nothing of an earlier case's script is
    // left over.
    std::lock_guard<std::mutex> lock(mutex_);
    discovery_ = std::move(discovery);
    batchAnswer_ = batchAnswer;
    rawBatchAnswer_ = std::move(raw);
    firstFew_ = firstFew;
  }

  // Routes are tried from the exact paths to the loosest pattern, and whatever is left gets
  // "ALIVE". The lock is held throughout, so requests are answered one at a time and see one whole
  // script.
  std::string serve(const Request& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request.path == "/repl/wikis") return answer("200 OK", wikiList_);
    if (request.path == "/repl/v2/extensions") return answer("200 OK", discovery_);
    if (request.path == kBatchPath && request.head.rfind("POST ", 0) == 0) {
      // The raw text is the full response with its status line and headers, which is what lets a
      // case send a broken one.
      if (batchAnswer_ == BatchAnswer::kRaw) return rawBatchAnswer_;
      boost::json::array asked = boost::json::parse(request.body).as_array();
      std::size_t count = asked.size();
      // Gives the first records of those asked and leaves out the rest: with 100 asked and
      // firstFew_ at 37, 63 are missing from the answer. The order asked is kept, so the client
      // can tell which are missing from the count alone.
      if (batchAnswer_ == BatchAnswer::kFirstFew) count = std::min(count, firstFew_);
      std::string body = "[";
      for (std::size_t i = 0; i < count; ++i) {
        // The id must be one that was listed; at() throws for any other.
        const std::string id(asked[i].as_object().at("Wiki_id").as_string());
        body += (i > 0 ? "," : "") + items_.at(id);
      }
      return answer("200 OK", body + "]");
    }
    for (const auto& [id, item] : items_) {
      if (request.path == wikiItemPath(id)) return answer("200 OK", item);
    }
    // The paths of the plain lists end in "s". The /v2/ paths are kept out, or
    // "/repl/v2/extensions" and its like would be taken for lists too.
    if (request.path.rfind("/repl/", 0) == 0 && request.path.find("/v2/") == std::string::npos &&
        request.path.back() == 's') {
      return answer("200 OK", "[]");  // every other list
    }
    // Also what an unknown extension route gets: status 200 with a text that isn't JSON, so the
    // client can't go by the status alone.
    return answer("200 OK", "ALIVE");
  }

  // A pass from an empty target: its reports and the rows it left; with
  // what `known` holds from earlier passes, if given.
  Reports pass(bool extensions, Rows* rows = nullptr, KnownOffer* known = nullptr) {
    cluster_->superuserExec("target", "TRUNCATE wikis");
    startServer([this](const Request& r) { return serveTimed(r); });
    settings_.ProtocolExtensions = extensions;
    Reports reports = reportsOf([&](const ReportSink& sink) {
      if (known == nullptr) {
        syncAll(*transport_, settings_, sink);
        return;
      }
      ListPositions positions(std::chrono::seconds(3600), steadyClock());
      syncAll(*transport_, settings_, positions, *known, sink);
    });
    if (rows != nullptr) {
      *rows =
          cluster_->superuserExec("target", "SELECT wiki_id::text, title FROM wikis ORDER BY 1");
    }
    return reports;
  }

  int itemRequests() const {
    int n = 0;
    for (const Request& r : fakeServer_->requests()) n += r.path.rfind("/repl/wiki/", 0) == 0;
    return n;
  }

  std::mutex mutex_;
  std::string wikiList_ = "[]";
  std::map<std::string, std::string> items_;  // by wiki id
  std::string discovery_ = "ALIVE";
  BatchAnswer batchAnswer_ = BatchAnswer::kWhole;
  std::string rawBatchAnswer_;
  std::size_t firstFew_ = 0;
  std::chrono::milliseconds batchDelay_{0};
  std::atomic<int> batchesUnderWay_{0}, mostUnderWay_{0};
  struct TimedBatch {
    std::size_t records;
    int answeredBefore;  // batches answered when it came
  };
  std::vector<TimedBatch> timedBatches_;  // in the order they came
  int batchesAnswered_ = 0;
  std::size_t bytesUnderWay_ = 0, mostBytesUnderWay_ = 0;
};

// The reports of a pass that finds the first `count` wikis missing and
// inserts them, the other kinds listing nothing.
Reports expectedReports(int count) {
  // 6 is the system log's informational level and 7 its debug level; a failure, at 3, is added by
  // the test that expects one.
  Reports expected = {{6, "Syncing wikis...\n"}};
  for (int n = 1; n <= count; ++n) {
    // The title is empty although the fetched record has "t": both reports are written from the
    // listed record, which has just the id and the time.
    const std::string text = "{Wiki_id:" + wikiId(n) +
                             " Title: Description: Create_user: Readacl: Writeacl: Adminacl: "
                             "Status: Modified:2014-03-07 08:05:02 +0000 UTC}";
    expected.emplace_back(6, "Item common.Wiki : " + text + " did not exist, syncing...\n");
    expected.emplace_back(7, "Saving item " + text + "\n");
  }
  // The remaining kinds list nothing, so each leaves its progress line and no more.
  for (const char* progress :
       {"Syncing pages...\n", "Syncing contentfields...\n", "Syncing attachments...\n",
        "Syncing activities...\n", "Syncing favoritewikis...\n", "Syncing page locks...\n"}) {
    expected.emplace_back(6, progress);
  }
  return expected;
}

Rows expectedRows(int count) {
  Rows rows;
  for (int n = 1; n <= count; ++n) rows.push_back({wikiId(n), "t"});
  return rows;
}

// Batches of the server's size, each answered for its first records only and
// asked again for the rest: the same reports in list order and the same rows
// as one request per record, and no item route asked at all.
TEST_F(BatchedPassTest, MissingRecordsComeInBatchesAskedAgainForWhatWasLeftOut) {
  constexpr int kListed = 700;
  listWikis(kListed);
  script(offer(100), BatchAnswer::kFirstFew, "", 37);
  Rows rows;
  EXPECT_EQ(pass(true, &rows), expectedReports(kListed));
  EXPECT_EQ(rows, expectedRows(kListed));
  EXPECT_EQ(itemRequests(), 0);
  const std::vector<Request> batches = requestsTo(kBatchPath);
  ASSERT_FALSE(batches.empty());
  std::map<std::string, int> asked;  // how often each record was named
  for (const Request& batch : batches) {
    EXPECT_EQ(headerValue(batch.head, "content-type"), "application/json");
    EXPECT_EQ(headerValue(batch.head, "expect"), "");
    const boost::json::array records = boost::json::parse(batch.body).as_array();
    EXPECT_GE(records.size(), 1u);
    EXPECT_LE(records.size(), 100u);
    for (const boost::json::value& record : records) {
      ++asked[std::string(record.as_object().at("Wiki_id").as_string())];
      // Each record as the list answered it, byte for byte.
      EXPECT_NE(batch.body.find(wikiListed(std::string(record.at("Wiki_id").as_string()))),
                std::string::npos);
    }
  }
  EXPECT_EQ(asked.size(), static_cast<std::size_t>(kListed));
  EXPECT_EQ(requestsTo("/repl/v2/extensions").size(), 1u);

  // Nothing missing: the pass asks for lists only, besides the discovery.
  startServer([this](const Request& r) { return serve(r); });
  const Reports quiet =
      reportsOf([&](const ReportSink& sink) { syncAll(*transport_, settings_, sink); });
  EXPECT_EQ(quiet, expectedReports(0));
  EXPECT_EQ(fakeServer_->requests().size(), 8u);
}

// Batch answers of very different sizes, one after another through the same
// connections (a few elements of 300 KB among elements of a few bytes, taken
// apart as they arrive): every record gets its own text, nothing of another.
TEST_F(BatchedPassTest, AnswersOfVeryDifferentSizesEachBringTheirOwnRecords) {
  constexpr int kListed = 90;
  auto title = [](int n) {
    const char letter = static_cast<char>('a' + n % 26);
    return n % 11 == 4 ? std::string(300000 + n, letter) : std::string(1 + n % 3, letter);
  };
  listWikis(kListed, [&](int n) { return wikiItem(wikiId(n), title(n)); });
  script(offer(16), BatchAnswer::kWhole);
  Rows rows;
  pass(true, &rows);
  Rows expected;
  for (int n = 1; n <= kListed; ++n) expected.push_back({wikiId(n), title(n)});
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(itemRequests(), 0);
  EXPECT_GT(requestsTo(kBatchPath).size(), 5u);
}

// A list longer than a run: the batches of the next run are asked for while
// the pass still works on the run before, yet records listed again just
// past a run's end, inserted meanwhile, are found held at their turn: every
// record is reported and inserted once, in list order.
TEST_F(BatchedPassTest, RequestsGoOnAcrossRunsAndRecordsListedAgainAreInsertedOnce) {
  constexpr int kListed = 12000;
  listWikis(kListed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Listed again as the second run's first records (runs of 5,000).
    std::string again;
    for (int n : {5000, 4990, 17}) again += wikiListed(wikiId(n)) + ",";
    const std::size_t fifthThousand = wikiList_.find(wikiListed(wikiId(5001)));
    wikiList_.insert(fifthThousand, again);
  }
  script(offer(256), BatchAnswer::kWhole);
  Rows rows;
  EXPECT_EQ(pass(true, &rows), expectedReports(kListed));
  EXPECT_EQ(rows, expectedRows(kListed));
  EXPECT_EQ(itemRequests(), 0);
}

// When each batch's answer takes long to come, as over a link far away, the
// client keeps more batches under way than the two it starts with, as many
// as the answers' rate and their wait ask for, one per connection at most;
// a kind's first batch, of unknown size, names as many records as the route
// allows and goes alone.
TEST_F(BatchedPassTest, SlowAnswersAreMetWithMoreBatchesUnderWay) {
  constexpr int kListed = 10000;
  listWikis(kListed);
  script(offer(256), BatchAnswer::kWhole);
  batchDelay_ = 100ms;
  Rows rows;
  EXPECT_EQ(pass(true, &rows), expectedReports(kListed));
  EXPECT_EQ(rows, expectedRows(kListed));
  // (How many the answers' rate asks for depends on how fast this machine
  // inserts; two is where the window starts.)
  EXPECT_GE(mostUnderWay_.load(), 4);
  EXPECT_LE(mostUnderWay_.load(), 32);  // one per batch connection
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_GE(timedBatches_.size(), 3u);
  EXPECT_EQ(timedBatches_[0].records, 256u);
  EXPECT_GE(timedBatches_[1].answeredBefore, 1) << "the first batch went alone";
  EXPECT_EQ(timedBatches_[2].records, 256u);
}

// Between passes the schedule opens the item connections that the next
// pass's batches take first, each with one request of the liveness route,
// all at once; those open already are left alone, and nothing is sent.
TEST_F(BatchedPassTest, ItemConnectionsAreOpenedBetweenPassesOnlyWhereClosed) {
  const int accepted = fakeServer_->accepted();
  EXPECT_EQ(warmItemConnections(*transport_, settings_, kWarmItemConnections),
            kWarmItemConnections);
  EXPECT_EQ(fakeServer_->accepted() - accepted, static_cast<int>(kWarmItemConnections));
  EXPECT_EQ(requestsTo("/").size(), kWarmItemConnections);

  EXPECT_EQ(warmItemConnections(*transport_, settings_, kWarmItemConnections), 0u);
  EXPECT_EQ(fakeServer_->accepted() - accepted, static_cast<int>(kWarmItemConnections));
  EXPECT_EQ(requestsTo("/").size(), kWarmItemConnections);
}

// A size kept from an earlier pass that no longer holds (the answers are
// now 100 times larger) sizes the kind's first two batches only: nothing
// more of the kind goes before the first answer, whose size then sizes the
// rest, and the answers under way stay within the 16 MiB budget.
TEST_F(BatchedPassTest, AnEarlierSizeFarTooSmallCostsAtMostTwoBatches) {
  constexpr int kListed = 1500;
  const std::string title(8000, 't');
  listWikis(kListed, [&](int n) { return wikiItem(wikiId(n), title); });
  script(offer(256), BatchAnswer::kWhole);
  batchDelay_ = 30ms;
  KnownOffer known;
  KnownOffer::AnswerSizes earlier;
  earlier[Kind::kWiki] = 80.0;
  known.measured(earlier);
  Rows rows;
  EXPECT_EQ(pass(true, &rows, &known), expectedReports(kListed));
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kListed));
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_GE(timedBatches_.size(), 3u);
  const std::size_t fitting = (std::size_t{1} << 20) / title.size();  // an answer of 1 MiB
  int beforeAnyAnswer = 0;
  for (const TimedBatch& batch : timedBatches_) {
    if (batch.answeredBefore == 0) {
      ++beforeAnyAnswer;
    } else {
      EXPECT_LE(batch.records, fitting);
    }
  }
  EXPECT_LE(beforeAnyAnswer, 2);
  EXPECT_LE(mostBytesUnderWay_, std::size_t{16} << 20);
  ASSERT_TRUE(known.answerSizes()[Kind::kWiki]);
  EXPECT_GT(*known.answerSizes()[Kind::kWiki], 8000.0) << "the pass's own measure is kept";
}

// A server that offers no batches, or a client told not to use them: the
// fourteen routes alone, one item request per missing record.
TEST_F(BatchedPassTest, WithoutAnOfferEveryItemIsAskedForAlone) {
  // Few records are enough, as each costs a request of its own.
  constexpr int kListed = 30;
  struct Case {
    std::string name;
    std::string discovery;
    bool extensions;
  };
  // The first three turn on what the server says: no JSON, too low a protocol, an extension of
  // another name. In the last the offer is good, and it is the client's own setting that rules it
  // out.
  const std::vector<Case> cases = {
      {"a server that knows no extension", "ALIVE", true},
      {"protocol 1", R"({"protocol":1,"extensions":["batch-items"]})", true},
      {"another extension only", R"({"protocol":2,"extensions":["other"]})", true},
      {"the client's extensions switched off", offer(100), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listWikis(kListed);
    script(c.discovery, BatchAnswer::kWhole);
    Rows rows;
    EXPECT_EQ(pass(c.extensions, &rows), expectedReports(kListed));
    EXPECT_EQ(rows, expectedRows(kListed));
    EXPECT_EQ(itemRequests(), kListed);
    EXPECT_TRUE(requestsTo(kBatchPath).empty());
    // With extensions switched off, the client doesn't even ask what is offered.
    EXPECT_EQ(requestsTo("/repl/v2/extensions").size(), c.extensions ? 1u : 0u);
  }
}

// A batch that fails as a whole is fetched one record at a time over the
// item route: the same reports and rows.
TEST_F(BatchedPassTest, ABatchThatFailsAsAWholeIsFetchedOneByOne) {
  // More than four batches of 64, so falling back must work for a longer list and not just for one
  // batch.
  constexpr int kListed = 300;
  struct Case {
    std::string name;
    std::string answer;
  };
  // One element to start with and 64 more make 65, one above the batch size of 64, so the answer
  // is too long for any batch the client may send.
  std::string moreThanABatch = "[{}";
  for (int i = 1; i <= 64; ++i) moreThanABatch += ",{}";
  moreThanABatch += "]";
  // Some of these fail by their status, some by their content and the last in transport: it
  // promises 50 bytes and closes after 2. Most come with status 200, so the body has to be checked
  // before any of it is used.
  const std::vector<Case> cases = {
      {"status 500", answer("500 Internal Server Error", "")},
      {"a server without the route", answer("200 OK", "ALIVE")},
      {"no array", answer("200 OK", "{}")},
      {"more elements than asked", answer("200 OK", moreThanABatch)},
      {"a null element", answer("200 OK", "[null]")},
      {"a redirect", answer("302 Found", "", "Location: /repl/wikis\r\n")},
      {"broken off", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n[{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listWikis(kListed);
    script(offer(64), BatchAnswer::kRaw, c.answer);
    Rows rows;
    EXPECT_EQ(pass(true, &rows), expectedReports(kListed));
    EXPECT_EQ(rows, expectedRows(kListed));
    // Exactly one item request per record: nothing was taken from the failed batches, and nothing
    // was fetched twice.
    EXPECT_EQ(itemRequests(), kListed);
    // Shows that a batch was tried, so the item requests are the fallback and not the plain way.
    EXPECT_FALSE(requestsTo(kBatchPath).empty());
    // The item requests after a batch on the same connections are plain GETs.
    for (const Request& r : fakeServer_->requests()) {
      // A connection used for a post must carry nothing of it into the next request: no method, no
      // content type, no body.
      if (r.path.rfind("/repl/wiki/", 0) != 0) continue;
      EXPECT_EQ(r.head.rfind("GET ", 0), 0u) << r.head;
      EXPECT_EQ(headerValue(r.head, "content-type"), "") << r.head;
      EXPECT_TRUE(r.body.empty());
    }
  }
}

// A record that fails in the middle of a batch ends the pass at that record
// with the reports, rows and failure of the pass without batches.
TEST_F(BatchedPassTest, ARecordThatFailsInTheMiddleOfABatchEndsThePassThere) {
  constexpr int kListed = 600;
  constexpr int kFailing = 150;
  cluster_->superuserExec("target",
                          "ALTER TABLE wikis ADD CONSTRAINT batch_not_refused CHECK (title <> "
                          "'refused')");
  struct Case {
    std::string name;
    std::string item;   // the failing wiki's whole record
    std::string error;  // the start of the failure's report
  };
  const std::string id = wikiId(kFailing);
  const std::vector<Case> cases = {
      {"the target refuses the insert", wikiItem(id, "refused"), "Error: execInsert: "},
      {"an unreadable time", R"({"Wiki_id":")" + id + R"(","Modified":"yesterday"})",
       "Error: Unable to parse time: "},
      {"a member of the wrong type", R"({"Wiki_id":")" + id + R"(","Title":7})", "Error: json: "},
      {"a NULL at the source", R"({"Wiki_id":")" + id + R"(","Title":null})", "Error: json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listWikis(kListed, [&](int n) { return n == kFailing ? c.item : ""; });
    script(offer(256), BatchAnswer::kWhole);
    Rows alone, batched;
    const Reports withoutBatches = pass(false, &alone);
    const Reports withBatches = pass(true, &batched);
    EXPECT_FALSE(requestsTo(kBatchPath).empty());
    EXPECT_EQ(withBatches, withoutBatches);
    EXPECT_EQ(batched, alone);
    Reports expected = expectedReports(kFailing - 1);
    expected.resize(1 + 2 * (kFailing - 1));
    ASSERT_GT(withBatches.size(), expected.size());
    EXPECT_EQ(Reports(withBatches.begin(), withBatches.begin() + expected.size()), expected);
    EXPECT_EQ(withBatches.back().first, 3);
    EXPECT_EQ(withBatches.back().second.substr(0, c.error.size()), c.error);
    EXPECT_EQ(batched, expectedRows(kFailing - 1));
  }
  cluster_->superuserExec("target", "ALTER TABLE wikis DROP CONSTRAINT batch_not_refused");
}

// The target's connection lost in the middle of a batch (it ends the session
// at one record's row): the pass ends at the batch's first record with the
// loss as that record's insert error, every record before it committed and
// reported and nothing after it, and the next pass brings the rest.
TEST_F(BatchedPassTest, AConnectionLostMidBatchEndsThePassAtTheBatchsFirstRecord) {
  constexpr int kListed = 600;
  constexpr int kLosing = 300;
  cluster_->superuserExec("target", R"sql(
    CREATE FUNCTION lose_connection() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.title = 'lose' THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF;
      RETURN NEW;
    END $$;
    CREATE TRIGGER lose_connection BEFORE INSERT ON wikis
      FOR EACH ROW EXECUTE FUNCTION lose_connection())sql");
  listWikis(kListed, [&](int n) { return n == kLosing ? wikiItem(wikiId(n), "lose") : ""; });
  script(offer(256), BatchAnswer::kWhole);
  Rows rows;
  const Reports reports = pass(true, &rows);
  const int committed = static_cast<int>(rows.size());
  EXPECT_LT(committed, kLosing);
  EXPECT_EQ(rows, expectedRows(committed));
  // Up to the first record not committed, whose insert met the loss.
  Reports expected = expectedReports(committed + 1);
  expected.resize(1 + 2 * (committed + 1));
  ASSERT_EQ(reports.size(), expected.size() + 1);
  EXPECT_EQ(Reports(reports.begin(), reports.end() - 1), expected);
  EXPECT_EQ(reports.back().first, 3);
  EXPECT_EQ(reports.back().second.rfind("Error: execInsert: ", 0), 0u) << reports.back().second;

  cluster_->superuserExec("target", "DROP TRIGGER lose_connection ON wikis");
  cluster_->superuserExec("target", "DROP FUNCTION lose_connection()");
  listWikis(kListed);
  startServer([this](const Request& r) { return serveTimed(r); });
  reportsOf([&](const ReportSink& sink) { syncAll(*transport_, settings_, sink); });
  EXPECT_EQ(cluster_->superuserExec("target", "SELECT wiki_id::text, title FROM wikis ORDER BY 1"),
            expectedRows(kListed));
}

}  // namespace
}  // namespace repl::client
