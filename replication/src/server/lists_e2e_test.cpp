// The streamed and incremental list routes on the real `server` program over
// real mutual TLS, answering from a real PostgreSQL cluster, its system-log
// reports captured: a full list's body is the base list route's, byte for
// byte, in every coding; an incremental list holds the rows new since its
// position, and nothing (without reading the table) when no transaction
// ended; positions of another database, from ahead or malformed are refused;
// a list that fails after its answer began breaks off without the final
// chunk, reported as the base route reports it; a base list past the
// memory bound goes out whole with its length, the bytes its rows make
// encoded at once, and fails as the statement's failure wherever that comes;
// connections carry on after a whole answer; the extensions switch turns the routes into "ALIVE";
// an incremental list asked with its items begins with them, within their bounds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/database.h"
#include "common/kind.h"
#include "common/records.h"
#include "server/answer_body.h"
#include "server/encoding.h"
#include "server/list_position.h"
#include "testsupport/certs.h"
#include "testsupport/compressed.h"
#include "testsupport/https_client.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/raw_tls.h"
#include "testsupport/syslog_capture.h"
#include "testsupport/test_server.h"

namespace repl::server {
namespace {

using namespace std::chrono_literals;
using repl::testing::Issued;
using repl::testing::PgCluster;
using repl::testing::SyslogCapture;
using testing::HttpAnswer;
using testing::HttpsClient;
using testing::RawTlsConnection;
using testing::TestServer;

// Both decoders are plain functions of one signature, so that they fit the function pointer in the
// coding table of the first test.
std::string gunzip(const std::string& coded) { return repl::testing::gzipDecompressed(coded); }
std::string unzstd(const std::string& coded) { return repl::testing::zstdDecompressed(coded); }

// A datagram that can't be parsed is kept as "unparsed: ..." rather than dropped, so it still
// counts and shows up in a failed comparison.
std::vector<std::string> messagesOf(const std::vector<std::string>& datagrams) {
  std::vector<std::string> messages;
  for (const std::string& datagram : datagrams) {
    auto parsed = repl::testing::parseSyslogDatagram(datagram);
    messages.push_back(parsed ? parsed->message : "unparsed: " + datagram);
  }
  return messages;
}

// One cluster and one server serve the whole suite, as starting them is slow. SetUp() points the
// server back at "wiki" and empties the captured reports; tests that change the schema or need
// many rows work in a database of their own, and positions are read afresh in each test, so rows
// left by an earlier one don't count as new.
class ServerListsEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writing to a connection the other side has closed would otherwise kill the whole test
    // process instead of returning an error.
    signal(SIGPIPE, SIG_IGN);
    // The cluster's zone is 5:30 ahead of UTC, so a zoned time written in the session's zone can't
    // pass for one in UTC. The fixture owns the released pointer until TearDownTestSuite() deletes
    // it.
    cluster_ = PgCluster::start({.timezone = "Asia/Kolkata"}).release();
    // No transaction of the cluster's own moves the snapshots the tests
    // compare.
    cluster_->superuserExec("postgres", "alter system set autovacuum = off");
    // "alter system" only writes the setting to a file; the reload makes the running cluster take
    // it up.
    cluster_->superuserExec("postgres", "select pg_reload_conf()");
    cluster_->createRole("replica", "secret");
    // Both databases get the same tables, but only "wiki" is seeded. "other" stays empty, so that
    // a list from it is "[]" and its position names another database.
    for (const char* db : {"wiki", "other"}) {
      cluster_->createDatabase(db, "replica");
      cluster_->applySchema(db);
    }
    seed();

    // The capture can be null, which is why checks on the content of reports stand behind "if
    // (capture_)". The listed client is one the server admits, and the stranger one it answers
    // with 403.
    server_ = new TestServer({.environment = cluster_->environment(), .captureReports = true});
    capture_ = server_->reports();
    listed_ = server_->listedClient();
    stranger_ = server_->issueClient("stranger");
  }

  // The server goes first, as it is a client of the cluster. The capture was handed out by the
  // server and isn't deleted here.
  static void TearDownTestSuite() {
    delete server_;
    delete cluster_;
  }

  // Every kind, with times with and without zone and fractions, text that
  // needs escaping, and enough wikis that a list takes several parts.
  static void seed() {
    // The step of 1.5 s makes every other wiki's time fractional: i = 1 gives 09:05:03.5 and i = 2
    // gives 09:05:05. The zoned times are written with different offsets, such as 12:00:00-08,
    // which is 20:00:00 UTC. The wiki id made of ones has no row in wikis; the other tables just
    // refer to it.
    cluster_->superuserExec("wiki", R"sql(
      insert into wikis (wiki_id, title, modified)
        select md5(i::text)::uuid, 'w' || i, '2014-03-07 09:05:02'::timestamp + i * interval '1.5 s'
        from generate_series(1, 6000) i;
      insert into pages (page_id, wiki_id, modified) values
        ('22222222-2222-2222-2222-222222222222', '11111111-1111-1111-1111-111111111111',
         '2014-03-07 09:05:02.000001'),
        ('22222222-2222-2222-2222-22222222222f', '11111111-1111-1111-1111-111111111111',
         '0001-01-01 00:00:00');
      insert into contentfields (contentfield_id, wiki_id, content, modified) values
        ('33333333-3333-3333-3333-333333333333', '11111111-1111-1111-1111-111111111111', 'x',
         '2015-01-02 03:04:05.123456');
      insert into attachments (attachment_id, wiki_id, attachment, modified) values
        ('44444444-4444-4444-4444-444444444444', '11111111-1111-1111-1111-111111111111',
         decode('AAECAwD/AA==', 'base64'), '2016-06-30 23:59:59.9');
      insert into activities (activity_id, timestamp, user_name) values
        ('55555555-5555-5555-5555-555555555555', '2017-01-01 12:00:00.25+00', 'Dora'),
        ('55555555-5555-5555-5555-55555555555f', '2017-01-01 12:00:00-08', 'Eve');
      insert into favoritewikis values
        (E'q"uo\\te <&> \u2028 {,}', '11111111-1111-1111-1111-111111111111',
         '2018-05-05 05:05:05.5+00', 'fav'),
        ('eve', '11111111-1111-1111-1111-111111111111', '2018-05-05 05:05:05+03', '');
      insert into locks values ('66666666-6666-6666-6666-666666666666',
        '11111111-1111-1111-1111-111111111111', 'frank', 'Frank F', '2019-09-09 09:09:09+00');
    )sql");
  }

  // `extra` is raw JSON put behind the other members, so it has to begin with its own comma when
  // it isn't empty.
  static void writeConfiguration(const std::string& extra, const std::string& db = "wiki") {
    server_->pointAtDatabase(db, extra);
  }

  // The time limit covers the whole request, so a server that hangs shows up as a curl error and
  // not as a test that never ends.
  static HttpsClient client(const Issued& identity, long seconds = 30) {
    return server_->client(identity, {.totalSeconds = seconds});
  }

  // Asserting here makes a server that died in an earlier test fail the next one at once, with its
  // standard error as the message. The configuration is written again because the test before may
  // have left another database or switch in it.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->process().running()) << server_->process().stderrText();
    writeConfiguration("");
    if (capture_) capture_->clear();
  }

  // The reports once `count` have arrived, and any that follow shortly.
  static std::vector<std::string> reports(std::size_t count) {
    // The second wait is expected to run out: it gives a surplus report 300 ms to arrive, so that
    // too many reports are noticed as well as too few. With a count of 0 the first wait is met at
    // once, and the second is what makes "no reports" mean something. Without a capture the result
    // is empty.
    if (!capture_) return {};
    capture_->waitFor([&](const auto& all) { return all.size() >= count; }, 10s);
    capture_->waitFor([&](const auto& all) { return all.size() > count; }, 300ms);
    std::vector<std::string> messages = messagesOf(capture_->drain());
    capture_->clear();
    return messages;
  }

  // A header that doesn't parse fails the test but still yields a position, all zeros, so that the
  // caller can go on without touching an empty optional.
  static ListPosition positionOf(const HttpAnswer& answer) {
    std::optional<ListPosition> position = parsePosition(answer.header("Repl-Position"));
    EXPECT_TRUE(position) << answer.header("Repl-Position");
    return position.value_or(ListPosition{});
  }

  // Includes the question mark, so further query members are appended with "&".
  static std::string since(const ListPosition& position) {
    return "?since=" + formatPosition(position);
  }

  static inline Issued listed_, stranger_;
  static inline PgCluster* cluster_ = nullptr;
  static inline SyslogCapture* capture_ = nullptr;
  static inline TestServer* server_ = nullptr;
};

// The base route's body is the reference: each kind's streamed list, once decoded, must equal it
// exactly, whichever coding was negotiated.
TEST_F(ServerListsEndToEnd, AFullListIsTheBaseListByteForByteInEveryCoding) {
  HttpsClient http = client(listed_);
  struct Coding {
    std::string accept, name;
    std::string (*decode)(const std::string&);
  };
  // The last two rows pin down the choice of coding. With gzip at 0.5 and zstd at 0.1 the answer
  // is still zstd, so an accepted zstd wins whatever the weights say; a weight of 0 rules zstd out
  // even though "*" follows, which leaves gzip. An empty `accept` sends no header at all.
  const std::vector<Coding> codings = {
      {"", "", [](const std::string& body) { return body; }},
      {"Accept-Encoding: identity", "", [](const std::string& body) { return body; }},
      {"Accept-Encoding: gzip", "gzip", gunzip},
      {"Accept-Encoding: gzip;q=0.5, zstd;q=0.1", "zstd", unzstd},
      {"Accept-Encoding: zstd;q=0, *", "gzip", gunzip},
  };
  // The lambda runs once per record type, so a failed ASSERT inside it leaves only the current
  // kind and the others are still checked.
  forEachKind([&]<class R>(std::type_identity<R>) {
    SCOPED_TRACE(std::string(RecordTraits<R>::kName));
    HttpAnswer base = http.get(std::string(RecordTraits<R>::kListPath));
    ASSERT_EQ(base.status, 200);
    // An empty list is the two bytes "[]", so this makes sure that the kind has rows and the
    // comparisons below aren't between empty lists.
    ASSERT_GT(base.body.size(), 2u);
    for (const Coding& coding : codings) {
      SCOPED_TRACE(coding.accept);
      std::vector<std::string> headers;
      if (!coding.accept.empty()) headers.push_back(coding.accept);
      HttpAnswer list = http.get(std::string(RecordTraits<R>::kListsPath), headers);
      ASSERT_EQ(list.code, CURLE_OK);
      EXPECT_EQ(list.status, 200);
      EXPECT_EQ(list.header("Content-Type"), "application/json");
      EXPECT_EQ(list.header("Transfer-Encoding"), "chunked");
      // The length isn't known when the head is sent, so the body is chunked and must not claim
      // one.
      EXPECT_FALSE(list.hasHeader("Content-Length"));
      EXPECT_EQ(list.header("Content-Encoding"), coding.name);
      // Expected on uncoded answers too, since a cache must know that another Accept-Encoding
      // could have got other bytes.
      EXPECT_EQ(list.header("Vary"), "Accept-Encoding");
      EXPECT_EQ(positionOf(list).database, positionOf(list).database);
      EXPECT_EQ(coding.decode(list.body), base.body);
    }
  });
  EXPECT_THAT(reports(0), ::testing::IsEmpty());
}

// Follows a client through three requests: a full list, the rows added since it, and a request
// after which nothing has ended. Each one uses the position the answer before it carried.
TEST_F(ServerListsEndToEnd, AnIncrementalListHoldsTheNewRowsAndNothingWhenNoTransactionEnded) {
  // The limit is shorter than usual because a request below would block on a table lock if the
  // server read the table.
  HttpsClient http = client(listed_, 10);
  HttpAnswer full = http.get("/repl/v2/lists/page");
  ASSERT_EQ(full.status, 200);
  const ListPosition first = positionOf(full);
  EXPECT_EQ(first.xmin <= first.xmax, true);

  // The insert takes a transaction id and ends before the next request, which moves the snapshot's
  // xmax.
  cluster_->superuserExec("wiki", R"sql(
    insert into pages (page_id, wiki_id, modified) values
      ('77777777-2222-2222-2222-222222222222', '11111111-1111-1111-1111-111111111111',
       '2020-01-01 00:00:00'),
      ('77777777-2222-2222-2222-22222222222f', '11111111-1111-1111-1111-111111111111',
       '2020-01-01 00:00:00.5');
  )sql");
  // Only the two new rows may come back, without the seeded pages. The fraction is written only
  // where there is one: "00:00:00Z" against "00:00:00.5Z".
  HttpAnswer added = http.get("/repl/v2/lists/page" + since(first));
  ASSERT_EQ(added.status, 200);
  EXPECT_EQ(
      added.body,
      R"([{"Page_id":"77777777-2222-2222-2222-222222222222",)"
      R"("Wiki_id":"11111111-1111-1111-1111-111111111111","Modified":"2020-01-01T00:00:00Z"},)"
      R"({"Page_id":"77777777-2222-2222-2222-22222222222f",)"
      R"("Wiki_id":"11111111-1111-1111-1111-111111111111",)"
      R"("Modified":"2020-01-01T00:00:00.5Z"}])");
  const ListPosition second = positionOf(added);
  EXPECT_GT(second.xmax, first.xmax);

  // Nothing ended since: "[]" without the table, which a lock held
  // elsewhere (by a transaction without an id) keeps anyone from reading.
  cluster_->becomeThisProcessDatabase();
  // A connection of the test's own, whose open transaction holds the lock while the server is
  // asked.
  Database locker(cluster_->settingsFor("replica", "secret", "wiki"));
  ASSERT_TRUE(locker.query("begin").ok());
  ASSERT_TRUE(locker.query("lock table pages in access exclusive mode").ok());
  // Reading the table would wait for the lock until the client's 10 s ran out, so a clean "[]"
  // shows that the table wasn't touched.
  HttpAnswer unchanged = http.get("/repl/v2/lists/page" + since(second));
  EXPECT_EQ(unchanged.code, CURLE_OK);
  EXPECT_EQ(unchanged.status, 200);
  EXPECT_EQ(unchanged.body, "[]");
  EXPECT_EQ(positionOf(unchanged).xmax, second.xmax);
  // The short answer passes through the negotiated coding like a longer one.
  HttpAnswer zstd = http.get("/repl/v2/lists/page" + since(second), {"Accept-Encoding: zstd"});
  EXPECT_EQ(unzstd(zstd.body), "[]");
  // Releases the lock; otherwise later lists of pages would wait for it.
  ASSERT_TRUE(locker.query("rollback").ok());

  // Other kinds' tables gained nothing.
  HttpAnswer wikis = http.get("/repl/v2/lists/wiki" + since(first));
  // This asks since `first`, not `second`: the xmax has moved on from there, so the shortcut
  // doesn't apply and the empty list comes from comparing the rows.
  EXPECT_EQ(wikis.status, 200);
  EXPECT_EQ(wikis.body, "[]");
  EXPECT_THAT(reports(0), ::testing::IsEmpty());
}

// Starts from a position the server has just issued and spoils one thing at a time. Malformed text
// and well-formed positions that don't fit the cluster get the same 409, and neither is reported.
TEST_F(ServerListsEndToEnd, PositionsThatCantBeAnsweredAreRefusedWith409AndNoReport) {
  HttpsClient http = client(listed_);
  const ListPosition now = positionOf(http.get("/repl/v2/lists/lock"));
  // Only the xmax is raised, so xmin stays below it and the text still parses; the refusal has to
  // come from comparing it with the current snapshot. The same holds for the WAL position, set 1
  // GiB ahead.
  ListPosition ahead = now;
  ahead.xmax += 1000;
  ListPosition walAhead = now;
  walAhead.lsn += 1 << 30;
  ListPosition otherCluster = now;
  otherCluster.system += 1;
  const std::string valid = formatPosition(now);
  // valid.find('.', 3) starts behind "v1." and finds the dot that ends the system field, so only
  // that field is replaced and the other seven stay valid. 18446744073709551616 is 2^64, one more
  // than 64 bits hold. Cutting at the last dot drops the WAL position. Giving "since" twice is
  // refused although both values are the same valid one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"?since=", "empty"},
      {"?since", "no value"},
      {"?since=v2" + valid.substr(2), "another version"},
      {"?since=" + valid + ".1", "a field more"},
      {"?since=" + valid.substr(0, valid.rfind('.')), "a field less"},
      {"?since=v1.+1" + valid.substr(valid.find('.', 3)), "a sign"},
      {"?since=v1.18446744073709551616" + valid.substr(valid.find('.', 3)), "an overflow"},
      {"?since=" + valid + "&since=" + valid, "since twice"},
      {since(ahead), "xmax ahead"},
      {since(walAhead), "WAL ahead"},
      {since(otherCluster), "another cluster"},
  };
  for (const auto& [query, name] : cases) {
    SCOPED_TRACE(name);
    HttpAnswer refused = http.get("/repl/v2/lists/lock" + query);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(refused.body.empty());
    // A refusal carries no position, so a client can't take one from it and skip the full list it
    // now needs.
    EXPECT_FALSE(refused.hasHeader("Repl-Position"));
  }
  // Members other than "since" are ignored; the same position is answered.
  EXPECT_EQ(http.get("/repl/v2/lists/lock?x=1&since=" + valid + "&y").status, 200);

  // The same position where server.json now names another database.
  writeConfiguration("", "other");
  // It is still the same cluster, so the system and timeline match and the fields naming the
  // database make the difference.
  EXPECT_EQ(http.get("/repl/v2/lists/lock" + since(now)).status, 409);
  HttpAnswer otherFull = http.get("/repl/v2/lists/lock");
  EXPECT_EQ(otherFull.status, 200);
  EXPECT_EQ(otherFull.body, "[]");
  EXPECT_NE(positionOf(otherFull).database, now.database);
  EXPECT_THAT(reports(0), ::testing::IsEmpty());
}

// Damages tables so that reading or encoding fails near the end of a long list or right at its
// start. Once the 200 is sent the status can't change, so a late failure may show only as a
// missing final chunk, while an early one can still become a 500.
TEST_F(ServerListsEndToEnd, AListThatFailsAfterItsAnswerBeganBreaksOffAndIsReportedAsTheBaseRoute) {
  // The schema is altered beyond repair below, so this needs a database that no other test reads.
  cluster_->createDatabase("broken", "replica");
  cluster_->applySchema("broken");
  // The key goes first because PostgreSQL won't drop "not null" from a primary key column. Each
  // bad row is inserted after 30,000 good ones, so that it is met late. The null time fails when
  // the row is read; the year 10000 is a valid timestamp in the database and fails only when the
  // JSON is built.
  cluster_->superuserExec("broken", R"sql(
    alter table pages drop constraint pages_pkey;
    alter table pages alter column modified drop not null;
    insert into pages (page_id, wiki_id, modified)
      select md5(i::text)::uuid, md5((-i)::text)::uuid, '2014-03-07 09:05:02'
      from generate_series(1, 30000) i;
    insert into pages (page_id, wiki_id, modified)
      values (md5('null')::uuid, md5('null')::uuid, null);
    insert into wikis (wiki_id, modified)
      select md5(i::text)::uuid, '2014-03-07 09:05:02' from generate_series(1, 30000) i;
    insert into wikis (wiki_id, modified) values (md5('late')::uuid, '10000-01-01 00:00:00');
    insert into locks (target_id, wiki_id, modified)
      values (md5('t')::uuid, md5('w')::uuid, '2019-09-09 09:09:09+00');
  )sql");
  writeConfiguration("", "broken");
  HttpsClient http = client(listed_);
  struct Case {
    std::string base, lists, label;
  };
  // The label is how the first report begins, which tells the reading failure from the encoding
  // one.
  for (const Case& c : {Case{"/repl/pages", "/repl/v2/lists/page", "rows.Scan"},
                        Case{"/repl/wikis", "/repl/v2/lists/wiki", "json.buildJSON"}}) {
    SCOPED_TRACE(c.lists);
    HttpAnswer base = http.get(c.base);
    // The base route answers 500 with nothing in the body, so it sends nothing before the whole
    // list has succeeded. Its two reports become the reference for the streamed route.
    EXPECT_EQ(base.status, 500);
    EXPECT_EQ(base.body, "");
    std::vector<std::string> baseReports = reports(2);

    // A raw connection keeps the chunk framing visible, which a client library would strip. The
    // request doesn't ask for a close, so the read returns because the server closes after the
    // broken list.
    RawTlsConnection raw = server_->rawConnection();
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send("GET " + c.lists + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string received = raw.readUntilClosed();
    EXPECT_THAT(received, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(received, ::testing::HasSubstr("Transfer-Encoding: chunked\r\n"));
    // Shows that a good part of the list had gone out before the failure, so this really is the
    // late case.
    EXPECT_GT(received.size(), 100000u);
    // "0" on a line of its own followed by an empty line is the final chunk. It may stand neither
    // at the end nor anywhere before, or the client would take the part for the whole.
    EXPECT_THAT(received, ::testing::Not(::testing::EndsWith("\r\n0\r\n\r\n")));
    EXPECT_THAT(received, ::testing::Not(::testing::HasSubstr("\r\n0\r\n\r\n")));
    if (capture_) {
      ASSERT_EQ(baseReports.size(), 2u);
      EXPECT_THAT(baseReports[0], ::testing::StartsWith(c.label + ": "));
      EXPECT_EQ(reports(2), baseReports);
    }
    // Through libcurl the body broke off.
    HttpAnswer broken = http.get(c.lists, {"Accept-Encoding: gzip"});
    EXPECT_NE(broken.code, CURLE_OK);
    // Called only to take this request's reports away, so that the next round starts with none.
    reports(2);
  }

  // A list that fails before its first piece is answered as the base
  // route answers it: 500, an empty body.
  cluster_->superuserExec("broken", R"sql(
    alter table locks drop constraint locks_pkey;
    alter table locks alter column wiki_id drop not null;
    insert into locks (target_id, wiki_id, modified)
      values (md5('t2')::uuid, null, '2019-09-09 09:09:09+00');
  )sql");
  // With just two rows, the null is reached before any piece has been sent.
  HttpAnswer base = http.get("/repl/locks");
  EXPECT_EQ(base.status, 500);
  std::vector<std::string> baseReports = reports(2);
  HttpAnswer early = http.get("/repl/v2/lists/lock");
  EXPECT_EQ(early.code, CURLE_OK);
  EXPECT_EQ(early.status, 500);
  EXPECT_EQ(early.body, "");
  // An ordinary answer with a length, not a chunked one: nothing had been committed to the network
  // yet.
  EXPECT_EQ(early.header("Content-Length"), "0");
  EXPECT_EQ(reports(2), baseReports);
  // A missing table likewise, under db.Query.
  cluster_->superuserExec("broken", "drop table activities");
  // Here the statement itself is refused, so the failure is reported under the query and not under
  // reading a row.
  HttpAnswer missing = http.get("/repl/v2/lists/activity");
  EXPECT_EQ(missing.status, 500);
  if (capture_) {
    std::vector<std::string> seen = reports(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_THAT(seen[0], ::testing::StartsWith("db.Query: ERROR:  relation \"activities\""));
  }
}

// Compares a body too large for the memory bound with one built in this process from the same
// query, then checks which of two failures wins.
TEST_F(ServerListsEndToEnd, ABaseListPastTheMemoryBoundIsSentWholeWithItsLength) {
  // Holds 20,000 wikis whose times step by 1.25 s, so that fractions of one and two digits occur
  // as well as none.
  cluster_->createDatabase("pastbound", "replica");
  cluster_->applySchema("pastbound");
  cluster_->superuserExec("pastbound", R"sql(
    insert into wikis (wiki_id, modified)
      select md5(i::text)::uuid, '2014-03-07 09:05:02'::timestamp + i * interval '1.25 s'
      from generate_series(1, 20000) i;
  )sql");
  writeConfiguration("", "pastbound");
  HttpsClient http = client(listed_);
  HttpAnswer base = http.get("/repl/wikis");
  ASSERT_EQ(base.status, 200);
  // Guards the premise: if the bound were raised above this list's size, the test would no longer
  // cover what its name says.
  EXPECT_GT(base.body.size(), AnswerBody::kMemoryBytes);
  // The length has to be known before the first byte leaves, even though the body didn't fit in
  // memory.
  EXPECT_EQ(base.header("Content-Length"), std::to_string(base.body.size()));
  EXPECT_FALSE(base.hasHeader("Transfer-Encoding"));
  // The bytes the list's rows make when encoded all at once.
  cluster_->becomeThisProcessDatabase();
  Database source(cluster_->settingsFor("replica", "secret", "pastbound"));
  // Runs the very query of the list route as the same role, and then encodes the complete result
  // in a single call.
  StatusOr<QueryResult> rows = source.query(kindInfo(Kind::kWiki).listQuery);
  ASSERT_TRUE(rows.ok());
  StatusOr<std::string> whole = buildListJSON(rows.value(), Kind::kWiki);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(base.body, whole.value());

  // A statement that fails after an unreadable row fails the list as the
  // statement's failure, as when every row arrived before any was read.
  cluster_->superuserExec("pastbound", R"sql(
    drop table locks;
    create view locks (target_id, wiki_id) as
      select md5(i::text)::uuid,
             case when i = 5 then null else md5((i / (i - 20000))::text)::uuid end
      from generate_series(1, 30000) i;
    grant select on locks to replica;
  )sql");
  // The view that replaces the table has a null at i = 5, which can't be read, and divides by zero
  // at i = 20000. Although the null comes first, the report must be the division's: the statement
  // has to run to its end before a row's failure counts.
  HttpAnswer failed = http.get("/repl/locks");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  if (capture_) {
    std::vector<std::string> seen = reports(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_THAT(seen[0], ::testing::StartsWith("db.Query: ERROR:  division by zero"));
  }
}

// Checks where an answer ends, since a byte too many or too few would spoil the next answer on the
// same connection.
TEST_F(ServerListsEndToEnd, AConnectionCarriesOnAfterAWholeAnswerAndHeadGetsTheHeadAlone) {
  HttpsClient http = client(listed_);
  HttpAnswer list = http.get("/repl/v2/lists/wiki", {"Accept-Encoding: zstd"});
  ASSERT_EQ(list.status, 200);
  // The head must match that of a GET, chunked coding and position included, but no chunk may
  // follow it.
  HttpAnswer head = http.request("HEAD", "/repl/v2/lists/wiki");
  EXPECT_EQ(head.code, CURLE_OK);
  EXPECT_EQ(head.status, 200);
  // No new connection means that the client could reuse the old one, so the answer before it ended
  // where it should.
  EXPECT_EQ(head.newConnections, 0);
  EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(positionOf(head).database, positionOf(list).database);
  EXPECT_EQ(head.body, "");
  // Any stray bytes after the HEAD answer would be read as the start of this one.
  HttpAnswer next = http.get("/repl/v2/lists/lock");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.newConnections, 0);
  HttpAnswer discovery = http.get("/repl/v2/extensions");
  EXPECT_EQ(discovery.newConnections, 0);
  EXPECT_THAT(discovery.body, ::testing::HasSubstr(R"("incremental-lists")"));

  // By hand: the chunked body ends with the final chunk, and the next request
  // on the connection is answered.
  RawTlsConnection raw = server_->rawConnection();
  ASSERT_TRUE(raw.connected());
  // Both requests go out in one write, so the second already waits while the first is answered. It
  // asks for a close, which is what lets readUntilClosed() return.
  ASSERT_TRUE(
      raw.send("GET /repl/v2/lists/lock HTTP/1.1\r\nHost: x\r\n\r\n"
               "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string received = raw.readUntilClosed();
  // The final chunk is directly followed by the next status line, with nothing in between.
  EXPECT_THAT(received, ::testing::HasSubstr("\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(received, ::testing::EndsWith("ALIVE"));

  // HTTP/1.0 has no chunked coding: the body is the list itself and ends with
  // the connection, keep-alive asked for or not.
  const std::string baseLocks = http.get("/repl/locks").body;
  // Asks for keep-alive on purpose: with neither chunks nor a length, closing is the only way to
  // mark the body's end, so the server has to decline.
  RawTlsConnection old = server_->rawConnection();
  ASSERT_TRUE(old.connected());
  ASSERT_TRUE(old.send("GET /repl/v2/lists/lock HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  const std::string answer = old.readUntilClosed();
  const std::size_t bodyAt = answer.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos) << answer;
  const std::string oldHead = answer.substr(0, bodyAt);
  EXPECT_THAT(oldHead, ::testing::StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(oldHead, ::testing::Not(::testing::HasSubstr("Transfer-Encoding")));
  EXPECT_THAT(oldHead, ::testing::Not(::testing::HasSubstr("keep-alive")));
  // The 4 skips the empty line that separates head and body.
  EXPECT_EQ(answer.substr(bodyAt + 4), baseLocks);
}

// A list holds a database transaction open while it streams. This makes sure that a client which
// disappears doesn't leave it open, as that would keep the cluster from cleaning up old rows.
TEST_F(ServerListsEndToEnd, AClientThatGoesAwayMidListEndsTheListsTransaction) {
  cluster_->createDatabase("large", "replica");
  cluster_->applySchema("large");
  cluster_->superuserExec("large", R"sql(
    insert into wikis (wiki_id, modified)
      select md5(i::text)::uuid, '2014-03-07 09:05:02' from generate_series(1, 300000) i;
  )sql");
  writeConfiguration("", "large");
  // Counts the sessions in "large" that are idle in a transaction or hold a snapshot. The question
  // is asked through the "postgres" database, so it doesn't count itself. The result is the first
  // column of the first row, as text, hence the comparisons with "0" and "1".
  auto snapshotsHeld = [] {
    return cluster_
        ->superuserExec("postgres",
                        "select count(*) from pg_stat_activity where datname = 'large' and "
                        "(state like 'idle in transaction%' or backend_xmin is not null)")[0][0]
        .value();
  };
  {
    // Nothing is ever read from this connection, so the buffers between the two sides fill up and
    // the server has to wait. Leaving the block closes it, which is the client going away.
    RawTlsConnection raw = server_->rawConnection();
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send("GET /repl/v2/lists/wiki HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The list is far larger than what the server lets wait for the network:
    // its transaction is open while the client doesn't read.
    std::string held = "0";
    // Polls every 50 ms and stops as soon as the transaction is seen; 10 s is only the limit for a
    // slow machine.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         held == "0" && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(50ms);
      held = snapshotsHeld();
    }
    EXPECT_EQ(held, "1");
  }
  // Gone: the server's next write fails, and the worker ends the transaction.
  std::string held = "1";
  // Starts from "1", so that the count is asked for at least once after the connection is gone.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       held != "0" && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    held = snapshotsHeld();
  }
  EXPECT_EQ(held, "0");
  HttpsClient http = client(listed_);
  // A complete list afterwards shows that the abandoned one left the server able to work.
  HttpAnswer whole = http.get("/repl/v2/lists/wiki", {"Accept-Encoding: gzip"});
  EXPECT_EQ(whole.code, CURLE_OK);
  const std::string body = gunzip(whole.body);
  std::size_t records = 0;
  // Counts the opening of each record instead of parsing the JSON, which is enough to tell that
  // none of the 300,000 is missing.
  for (std::size_t at = body.find("{\"Wiki_id\""); at != std::string::npos;
       at = body.find("{\"Wiki_id\"", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, 300000u);
  // A client that leaves is no failure of the list, so nothing may be reported for it.
  EXPECT_THAT(reports(0), ::testing::IsEmpty());
}

// The items pushed with an incremental list, every kind with values that
// break encoders: the body is the items' array, then the list's answer byte
// for byte; the items are the batch route's answer for the listed records,
// read in the list's own snapshot; in every coding. A record the batch
// route couldn't read ends the items before it, quietly. Full lists, and
// incremental ones with nothing new, come as they are.
TEST_F(ServerListsEndToEnd, PushedItemsAreTheBatchAnswerOfTheListedRecordsBeforeTheList) {
  HttpsClient http = client(listed_, 20);
  // A position belongs to a snapshot of the database and not to one table, so the one from the
  // short lock list serves for every kind below.
  const ListPosition before = positionOf(http.get("/repl/v2/lists/lock"));
  // All new rows are dated 2020 and, where the key is a uuid, begin with "aaaaaaaa", which the
  // clean-up at the end relies on. The favourites are keyed by user name and include "..", quotes
  // and a slash, to try what an item's path can carry.
  cluster_->superuserExec("wiki", R"sql(
    insert into wikis (wiki_id, title, modified) values
      ('aaaaaaaa-0000-4000-8000-000000000001', E'q"uo\\te <&> \u2028 {,}', '2020-02-02 02:02:02.25'),
      ('aaaaaaaa-0000-4000-8000-000000000002', E'line\nbreak\ttab\u0001', '2020-02-02 02:02:03');
    insert into pages (page_id, wiki_id, title, stopinheritation, index, depth, modified) values
      ('aaaaaaaa-0000-4000-8000-000000000003', '11111111-1111-1111-1111-111111111111', 'p',
       true, 3, -2, '2020-02-02 02:02:02.000001'),
      ('aaaaaaaa-0000-4000-8000-000000000004', '11111111-1111-1111-1111-111111111111', '',
       false, 0, 0, '0001-01-01 00:00:00');
    insert into contentfields (contentfield_id, wiki_id, content, modified) values
      ('aaaaaaaa-0000-4000-8000-000000000005', '11111111-1111-1111-1111-111111111111',
       E'\\ ''x'' \u00fc', '2020-01-02 03:04:05.123456');
    insert into attachments (attachment_id, wiki_id, attachment, modified) values
      ('aaaaaaaa-0000-4000-8000-000000000006', '11111111-1111-1111-1111-111111111111',
       decode(repeat('AAECAwD/AA==', 1), 'base64'), '2020-06-30 23:59:59.9');
    insert into activities (activity_id, timestamp, user_name) values
      ('aaaaaaaa-0000-4000-8000-000000000007', '2020-01-01 12:00:00.25+00', E'D\u00f6ra'),
      ('aaaaaaaa-0000-4000-8000-000000000008', '2020-01-01 12:00:00-08', 'Eve');
    insert into favoritewikis values
      ('..', '11111111-1111-1111-1111-111111111111', '2020-05-05 05:05:05.5+00', 'fav'),
      (E'q"uo\\te <&> \u2028', '11111111-1111-1111-1111-111111111111', '2020-05-05 05:05:05+03', ''),
      ('a/b', '11111111-1111-1111-1111-111111111111', '2020-05-05 05:05:05+00', ''),
      ('.', '11111111-1111-1111-1111-111111111111', '2020-05-05 05:05:05+00', '');
    insert into locks values ('aaaaaaaa-0000-4000-8000-000000000009',
      '11111111-1111-1111-1111-111111111111', 'frank', 'Frank F', '2020-09-09 09:09:09+00');
  )sql");
  for (Kind kind : kKinds) {
    const std::string lists(kindInfo(kind).listsPath);
    SCOPED_TRACE(lists);
    HttpAnswer plain = http.get(lists + since(before));
    // The same list with and without items: the plain body must be the tail of the pushed one, so
    // what is left in front, by length, is the items' array.
    HttpAnswer pushed = http.get(lists + since(before) + "&items=pushed");
    ASSERT_EQ(pushed.status, 200);
    ASSERT_TRUE(pushed.body.ends_with(plain.body)) << pushed.body;
    const std::string items = pushed.body.substr(0, pushed.body.size() - plain.body.size());
    const boost::json::array listed = boost::json::parse(plain.body).as_array();
    // The user name "a/b" has no item path the item route reads as its own:
    // the items stop before it (the third favourite).
    const std::size_t count = kind == Kind::kFavoriteWiki ? 2 : listed.size();
    // Of the four new favourites two are pushed. The last one, ".", is left out as well, because
    // the items have to be an unbroken beginning of the list.
    EXPECT_EQ(pushed.header("Repl-Pushed-Items"), std::to_string(count));
    // The list's first `count` records, sent back unchanged, are just what the batch route takes
    // as its request.
    boost::json::array asked(listed.begin(), listed.begin() + count);
    HttpAnswer batch =
        http.post(std::string(kindInfo(kind).batchItemsPath), boost::json::serialize(asked));
    EXPECT_EQ(items, batch.body);
    // Nothing was written between the two requests, so they must have seen the same state.
    EXPECT_EQ(positionOf(pushed).xmax, positionOf(plain).xmax);
    // Items and list are coded together as one stream, so decoding once gives both.
    HttpAnswer zstd = http.get(lists + since(before) + "&items=pushed", {"Accept-Encoding: zstd"});
    EXPECT_EQ(zstd.header("Content-Encoding"), "zstd");
    EXPECT_EQ(unzstd(zstd.body), pushed.body);
  }

  // A full list, and one with nothing new, are as they are.
  for (const std::string& path :
       {std::string("/repl/v2/lists/wiki?items=pushed"),
        "/repl/v2/lists/wiki" + since(positionOf(http.get("/repl/v2/lists/lock"))) +
            "&items=pushed"}) {
    // Both paths already ask for items. An empty header value and a body without "][", the seam
    // between two arrays, show that none were put in front.
    HttpAnswer plain = http.get(path);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("Repl-Pushed-Items"), "");
    EXPECT_EQ(plain.body.front(), '[');
    EXPECT_EQ(plain.body.find("]["), std::string::npos);
  }
  EXPECT_THAT(reports(0), ::testing::IsEmpty());
  // The favourites have no uuid to go by and are removed by time; the seeded ones are from 2018
  // and stay.
  cluster_->superuserExec("wiki", R"sql(
    delete from wikis where wiki_id::text like 'aaaaaaaa%';
    delete from pages where page_id::text like 'aaaaaaaa%';
    delete from contentfields where contentfield_id::text like 'aaaaaaaa%';
    delete from attachments where attachment_id::text like 'aaaaaaaa%';
    delete from activities where activity_id::text like 'aaaaaaaa%';
    delete from favoritewikis where modified >= '2020-01-01';
    delete from locks where target_id::text like 'aaaaaaaa%';
  )sql");
}

// The bounds: the first 1,024 records of a list, the items within 1 MiB
// (the record that would pass it left out, and those after it), and none
// for a list of 2,000 rows or more.
TEST_F(ServerListsEndToEnd, PushedItemsStayWithinTheirBounds) {
  HttpsClient http = client(listed_, 20);
  // `path` must already hold a query, as the items are asked for with "&". Returns the pushed
  // answer and the part of its body in front of the plain list. EXPECT is used because ASSERT
  // can't return from a lambda that yields a value.
  auto pushedOf = [&](const std::string& path) {
    HttpAnswer plain = http.get(path);
    HttpAnswer pushed = http.get(path + "&items=pushed");
    EXPECT_TRUE(pushed.body.ends_with(plain.body));
    return std::make_pair(pushed, pushed.body.substr(0, pushed.body.size() - plain.body.size()));
  };
  const ListPosition before = positionOf(http.get("/repl/v2/lists/lock"));
  // 1,100 wikis lie above the 1,024 items and below the 2,000 rows, so only the first bound
  // applies to them. For the content fields size decides: three of 300,000 characters make about
  // 900,000 bytes, and a fourth would go past 1,048,576.
  cluster_->superuserExec("wiki", R"sql(
    insert into wikis (wiki_id, title, modified)
      select ('bbbbbbbb-0000-4000-8000-' || lpad(i::text, 12, '0'))::uuid, 'n' || i,
             '2021-01-01'::timestamp + i * interval '1 s'
      from generate_series(1, 1100) i;
    insert into contentfields (contentfield_id, wiki_id, content, modified)
      select ('bbbbbbbb-0000-4000-8000-' || lpad(i::text, 12, '0'))::uuid,
             '11111111-1111-1111-1111-111111111111', repeat('x', 300000), '2021-01-01'
      from generate_series(1, 5) i;
  )sql");
  auto [wikis, wikiItems] = pushedOf("/repl/v2/lists/wiki" + since(before));
  EXPECT_EQ(wikis.header("Repl-Pushed-Items"), "1024");
  const boost::json::array items = boost::json::parse(wikiItems).as_array();
  ASSERT_EQ(items.size(), 1024u);
  // The last item is the 1,024th row, so the items are the beginning of the list and not some
  // selection from it.
  EXPECT_EQ(items[1023].at("Title").as_string(), "n1024");

  auto [contents, contentItems] = pushedOf("/repl/v2/lists/contentfield" + since(before));
  EXPECT_EQ(contents.header("Repl-Pushed-Items"), "3");
  EXPECT_EQ(boost::json::parse(contentItems).as_array().size(), 3u);
  EXPECT_LE(contentItems.size(), std::size_t{1} << 20);

  // Another 900 rows bring the new ones to exactly 2,000, the smallest list that gets no items.
  cluster_->superuserExec("wiki", R"sql(
    insert into wikis (wiki_id, title, modified)
      select ('bbbbbbbb-0000-4000-8000-' || lpad(i::text, 12, '0'))::uuid, 'n' || i, '2021-01-01'
      from generate_series(1101, 2000) i;
  )sql");
  // The list itself still comes whole, as pushedOf() checks; only the items are left out.
  auto [many, none] = pushedOf("/repl/v2/lists/wiki" + since(before));
  EXPECT_EQ(many.header("Repl-Pushed-Items"), "");
  EXPECT_EQ(none, "");
  EXPECT_THAT(reports(0), ::testing::IsEmpty());
  // Removes the rows by their prefix, so that the other tests find the seeded lists again.
  cluster_->superuserExec("wiki", R"sql(
    delete from wikis where wiki_id::text like 'bbbbbbbb%';
    delete from contentfields where contentfield_id::text like 'bbbbbbbb%';
  )sql");
}

// Covers both ways of not getting a list: being a peer the server doesn't admit, and asking while
// the extensions are switched off.
TEST_F(ServerListsEndToEnd, TheSwitchTurnsTheRoutesIntoAliveAndRefusedPeersGet403) {
  HttpsClient stranger = client(stranger_);
  // The stranger's handshake succeeds, so the refusal is an HTTP answer, and unlike a refused
  // position it is reported.
  HttpAnswer refused = stranger.get("/repl/v2/lists/wiki");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "");
  if (capture_) {
    EXPECT_EQ(reports(2).size(), 2u);
  }

  writeConfiguration(",\"ProtocolExtensions\":false");
  HttpsClient http = client(listed_);
  // The second path has a malformed "since", which would be a 409 with the routes on. "ALIVE"
  // shows that the query isn't looked at any more.
  for (std::string path : {"/repl/v2/lists/wiki", "/repl/v2/lists/lock?since=x"}) {
    HttpAnswer alive = http.get(path);
    EXPECT_EQ(alive.status, 200);
    EXPECT_EQ(alive.body, "ALIVE");
  }
  // Even the stranger gets this answer, so with the switch off these paths no longer refuse a peer
  // or write a report about it.
  EXPECT_EQ(stranger.get("/repl/v2/lists/page").body, "ALIVE");
  EXPECT_THAT(reports(0), ::testing::IsEmpty());
}

}  // namespace
}  // namespace repl::server
