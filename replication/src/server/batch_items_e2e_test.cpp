// The protocol's extension routes on the real `server` program over real
// mutual TLS, answering from a real PostgreSQL cluster, its system-log
// reports captured: batches answer exactly what the item route answers for
// each record, refused bodies fail under their label and leave the server
// serving, discovery follows the "ProtocolExtensions" switch, and a list runs
// one statement.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/records.h"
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
using repl::testing::SyslogDatagram;
using testing::HttpAnswer;
using testing::HttpsClient;
using testing::RawTlsConnection;
using testing::TestServer;

// kW1 and kW2 are wikis that seed() inserts; kMissing is in no seeded row, so a request for it
// finds nothing.
const std::string kW1 = "11111111-1111-1111-1111-111111111111";
const std::string kW2 = "77777777-7777-7777-7777-777777777777";
const std::string kMissing = "99999999-9999-9999-9999-999999999999";

// Fills the placeholders in SQL and JSON text, so that the seeded rows and the requests for them
// share one set of ids. Brace text that isn't in the table, such as the "{,}" in a seeded user
// name, stays as it is.
std::string withIds(std::string text) {
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"{W1}", kW1},
      {"{W2}", kW2},
      {"{P1}", "22222222-2222-2222-2222-222222222222"},
      {"{P2}", "22222222-2222-2222-2222-22222222222f"},
      {"{C1}", "33333333-3333-3333-3333-333333333333"},
      {"{A1}", "44444444-4444-4444-4444-444444444444"},
      {"{A2}", "44444444-4444-4444-4444-44444444444f"},
      {"{AC1}", "55555555-5555-5555-5555-555555555555"},
      {"{T1}", "66666666-6666-6666-6666-666666666666"},
      {"{X}", kMissing}};
  for (const auto& [name, id] : ids) {
    // The search goes on from the start of the id just put in. No id contains a brace, so an id is
    // never matched again and the loop ends.
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), id);
    }
  }
  return text;
}

// The item path of a list record, percent-encoded as a client sends it.
template <class R>
std::string itemPathOf(const boost::json::object& record) {
  std::string path(RecordTraits<R>::kItemPathPrefix);
  bool first = true;
  for (std::string_view name : RecordTraits<R>::kItemPathFields) {
    if (!first) path += '/';
    first = false;
    // Bytes are taken as unsigned: std::isalnum is undefined for most negative values, and the
    // bytes of UTF-8 letters would index kHex below zero.
    for (unsigned char c : std::string(record.at(name).as_string())) {
      // ':' and '+' go out as they are, so "eve smith+x" becomes "eve%20smith+x" and a time keeps
      // its form.
      if (std::isalnum(c) ||
          std::string_view("-._~:+").find(static_cast<char>(c)) != std::string_view::npos) {
        path += static_cast<char>(c);
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        path += '%';
        // High half first, then low: a space, 0x20, gives "%20".
        path += kHex[c >> 4];
        path += kHex[c & 15];
      }
    }
  }
  return path;
}

template <class R>
std::string batchPath() {
  // Drops the six characters of "/repl/" and the closing slash: "/repl/wiki/" has 11 characters,
  // so substr(6, 4) gives "wiki" and the path is "/repl/v2/items/wiki".
  std::string segment(RecordTraits<R>::kItemPathPrefix);
  return "/repl/v2/items/" + segment.substr(6, segment.size() - 7);
}

std::vector<std::string> messagesOf(const std::vector<std::string>& datagrams) {
  std::vector<std::string> messages;
  for (const std::string& datagram : datagrams) {
    std::optional<SyslogDatagram> parsed = repl::testing::parseSyslogDatagram(datagram);
    // A datagram that can't be parsed keeps its place under a prefix, so the number of reports
    // stays right and its text shows in the failing comparison.
    messages.push_back(parsed ? parsed->message : "unparsed: " + datagram);
  }
  return messages;
}

class ServerExtensionEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    cluster_ = PgCluster::start({.timezone = "Asia/Kolkata"}).release();
    cluster_->createRole("replica", "secret");
    cluster_->createDatabase("wiki", "replica");
    cluster_->applySchema("wiki");
    seed();

    server_ = new TestServer({.environment = cluster_->environment(), .captureReports = true});
    capture_ = server_->reports();
    listed_ = server_->listedClient();
    stranger_ = server_->issueClient("stranger");
  }

  static void TearDownTestSuite() {
    delete server_;
    delete cluster_;
  }

  // What breaks encoders: no primary keys, so one key can have several rows;
  // fractions; times with zone, sent at the cluster's offset of +05:30; NUL
  // bytes in an attachment; a NULL where a page's title should be.
  static void seed() {
    cluster_->superuserExec("wiki", withIds(R"sql(
      alter table wikis drop constraint wikis_pkey;
      alter table pages drop constraint pages_pkey;
      alter table contentfields drop constraint contentfields_pkey;
      alter table attachments drop constraint attachments_pkey;
      alter table activities drop constraint activities_pkey;
      alter table favoritewikis drop constraint favoritewikis_pkey;
      alter table locks drop constraint locks_pkey;
      alter table pages alter column title drop not null;
      insert into wikis values ('{W1}', 'Main <wiki> & co', '', 'alice', 'r', 'w', 'a', 'active',
                                '2014-03-07 09:05:02.5');
      insert into wikis (wiki_id, title, modified) values ('{W1}', 'Main, again',
                                                           '2014-03-07 09:05:02.5');
      insert into wikis (wiki_id, title, modified) values ('{W2}', E'caf\u00e9 \u2603 "q"',
                                                           '0001-01-01 00:00:00');
      insert into pages values ('{P1}', '{W1}', '/Home', 'Home', 'alice', '', '', '', true, 3, -1,
                                '', '2014-03-07 09:05:02.000001');
      insert into pages values ('{P1}', '{W1}', '/Home', 'Home 2', 'bob', '', '', '', false, 0, 0,
                                'x', '2014-03-07 09:05:02.000001');
      insert into pages (page_id, wiki_id, title, modified)
        values ('{P2}', '{W1}', null, '2014-03-07 09:05:02');
      insert into contentfields values ('{C1}', '{W1}', E'line1\nline2 "q" \\ \t',
                                        '2015-01-02 03:04:05.123456', 's', 'bob');
      insert into attachments values ('{A1}', '{W1}', decode('AAECAwD/AA==', 'base64'),
                                      'application/octet-stream', 'nul.bin', 'carol',
                                      '2016-06-30 23:59:59.9', '');
      insert into attachments (attachment_id, wiki_id, modified)
        values ('{A2}', '{W2}', '2016-06-30 23:59:59');
      insert into activities values ('{AC1}', '2017-01-01 12:00:00.25+00', 'u1', 'Dora', 'edit',
                                     'page', 'Home', '{P1}', 'r', '', '');
      insert into activities (activity_id, timestamp, user_name)
        values ('{AC1}', '2017-01-01 12:00:00-08', 'Dora again');
      insert into favoritewikis values ('eve smith+x', '{W1}', '2018-05-05 05:05:05.5+00', 'fav');
      insert into favoritewikis values ('eve smith+x', '{W1}', '2018-05-05 05:05:05.5+00', 'fav2');
      insert into favoritewikis values (E'\u00fcml aut', '{W2}', '2018-05-05 05:05:05+03', '');
      insert into favoritewikis values (E'q"uo\\te {,}', '{W1}', '2018-05-05 05:05:05+00', '');
      insert into locks values ('{T1}', '{W1}', 'frank', 'Frank F', '2019-09-09 09:09:09+00');
      insert into locks values ('{T1}', '{W1}', 'frank', 'Frank G', '2019-09-09 09:09:09.1+02');
    )sql"));
  }

  // server.json, with `extra` members added.
  static void writeConfiguration(const std::string& extra, const std::string& db = "wiki") {
    server_->pointAtDatabase(db, extra);
  }

  static HttpsClient client(const Issued& identity) { return server_->client(identity); }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->process().running()) << server_->process().stderrText();
    if (capture_) capture_->clear();
  }

  // The reports once `count` have arrived, and any that follow shortly.
  static std::vector<std::string> reports(std::size_t count) {
    if (!capture_) return {};
    // The first wait ends as soon as `count` reports are there; the second gives a surplus one 300
    // ms to show up, so a test sees too many as well as too few. With a count of 0 the first wait
    // is met at once, and the result tells whether anything was reported.
    capture_->waitFor([&](const auto& all) { return all.size() >= count; }, 10s);
    capture_->waitFor([&](const auto& all) { return all.size() > count; }, 300ms);
    std::vector<std::string> messages = messagesOf(capture_->drain());
    capture_->clear();
    return messages;
  }

  static void expectServing(HttpsClient& http) {
    // This is an extension route, so the check holds only while "ProtocolExtensions" is on;
    // switched off, the body would be "ALIVE".
    HttpAnswer next = http.get("/repl/v2/extensions");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body.substr(0, 13), "{\"protocol\":2");
  }

  static inline Issued listed_, stranger_;
  static inline PgCluster* cluster_ = nullptr;
  static inline SyslogCapture* capture_ = nullptr;
  static inline TestServer* server_ = nullptr;
};

// Records beyond the list's, per kind: a key without a row, a time written
// with another offset (for a time without zone the offset is dropped; with
// zone it is the same instant), a member the item path doesn't read.
template <class R>
std::vector<std::string> extraRecords();
template <>
std::vector<std::string> extraRecords<Wiki>() {
  // In the second record the offset is dropped, which leaves 09:05:02.500, the time of both seeded
  // {W1} rows. The numeric "Title" must not matter, as only item-path fields have to be strings.
  return {R"({"Wiki_id":"{X}","Modified":"2014-03-07T09:05:02.5Z"})",
          R"({"Wiki_id":"{W1}","Modified":"2014-03-07T09:05:02.500+02:00","Title":7})"};
}
template <>
std::vector<std::string> extraRecords<Page>() {
  // The second record finds the {P1} rows only if "-11:00" is dropped; taken as an instant it
  // would be 20:05:02.000001 UTC.
  return {R"({"Page_id":"{X}","Wiki_id":"{W1}","Modified":"2014-03-07T09:05:02Z"})",
          R"({"Page_id":"{P1}","Wiki_id":"{W1}","Modified":"2014-03-07T09:05:02.000001-11:00"})"};
}
template <>
std::vector<std::string> extraRecords<ContentField>() {
  // The field's id and time are seeded, but under another wiki: a match on part of the key isn't
  // enough.
  return {R"({"Contentfield_id":"{C1}","Wiki_id":"{X}","Modified":"2015-01-02T03:04:05.123456Z"})"};
}
template <>
std::vector<std::string> extraRecords<Attachment>() {
  return {R"({"Attachment_id":"{X}","Wiki_id":"{W1}","Modified":"2016-06-30T23:59:59.9Z"})"};
}
template <>
std::vector<std::string> extraRecords<Activity>() {
  return {R"({"Activity_id":"{X}"})", R"({"Activity_id":"{AC1}","Extra":[1,2]})"};
}
template <>
std::vector<std::string> extraRecords<FavoriteWiki>() {
  // 07:05:05.5 at +02:00 is 05:05:05.5 UTC, the instant of both seeded "eve smith+x" rows. The
  // second record differs from them in the user name alone.
  return {R"({"Username":"eve smith+x","Wiki_id":"{W1}","Modified":"2018-05-05T07:05:05.5+02:00"})",
          R"({"Username":"nobody","Wiki_id":"{W1}","Modified":"2018-05-05T05:05:05.5Z"})"};
}
template <>
std::vector<std::string> extraRecords<Lock>() {
  return {R"({"Target_id":"{X}","Wiki_id":"{W1}"})"};
}

TEST_F(ServerExtensionEndToEnd, EveryBatchAnswersTheItemRoutesAnswersByteForByte) {
  HttpsClient http = client(listed_);
  forEachKind([&]<class R>(std::type_identity<R>) {
    SCOPED_TRACE(std::string(RecordTraits<R>::kName));
    HttpAnswer list = http.get(std::string(RecordTraits<R>::kListPath));
    ASSERT_EQ(list.status, 200);
    boost::json::array records;
    const boost::json::value listed = boost::json::parse(list.body);
    for (const boost::json::value& record : listed.as_array()) {
      // The page with a NULL title fails on its own (below).
      if (record.as_object().contains("Page_id") &&
          record.at("Page_id").as_string() == withIds("{P2}")) {
        continue;
      }
      records.push_back(record);
    }
    ASSERT_FALSE(records.empty());
    records.push_back(records.front());  // the same record twice
    for (const std::string& extra : extraRecords<R>()) {
      records.push_back(boost::json::parse(withIds(extra)));
    }

    std::string expected = "[";
    for (const boost::json::value& record : records) {
      HttpAnswer item = http.get(itemPathOf<R>(record.as_object()));
      ASSERT_EQ(item.status, 200) << itemPathOf<R>(record.as_object());
      if (expected.size() > 1) expected += ',';
      expected += item.body;
    }
    expected += ']';

    // Each coding decodes to the same bytes; a client that names none (or
    // refuses those the server has) gets them as they are.
    const struct {
      std::string accept, coding;
    } codings[] = {{"", ""},
                   {"Accept-Encoding: identity, zstd;q=0", ""},
                   {"Accept-Encoding: zstd, gzip", "zstd"},
                   {"Accept-Encoding: gzip", "gzip"}};
    for (const auto& [accept, coding] : codings) {
      SCOPED_TRACE(accept);
      HttpAnswer batch =
          http.post(batchPath<R>(), boost::json::serialize(records),
                    accept.empty() ? std::vector<std::string>{} : std::vector{accept});
      EXPECT_EQ(batch.status, 200);
      EXPECT_EQ(batch.header("Content-Type"), "application/json");
      EXPECT_EQ(batch.header("Content-Encoding"), coding);
      EXPECT_EQ(batch.header("Vary"), "Accept-Encoding");
      EXPECT_EQ(coding == "zstd"   ? repl::testing::zstdDecompressed(batch.body)
                : coding == "gzip" ? repl::testing::gzipDecompressed(batch.body)
                                   : batch.body,
                expected);
    }
  });
  EXPECT_THAT(reports(0), ::testing::IsEmpty());
}

// Each case is asked for by item route and then by batch, and the two have to agree in status and
// in the text and order of their reports.
TEST_F(ServerExtensionEndToEnd, ARecordTheItemRouteFailsFailsTheBatchWithTheSameReports) {
  HttpsClient http = client(listed_);
  const std::string good = withIds(R"({"Wiki_id":"{W1}","Modified":"2014-03-07T09:05:02.5Z"})");
  struct Case {
    std::string name, itemPath, batchPath, record;
    std::size_t reportCount;
  };
  // A case's path and record name the same key: "%20" in the path is the space in the record's
  // time. The last number is how many reports one failure gives.
  const std::vector<Case> cases = {
      {"a NULL column", withIds("/repl/page/{P2}/{W1}/2014-03-07T09:05:02Z"), batchPath<Page>(),
       withIds(R"({"Page_id":"{P2}","Wiki_id":"{W1}","Modified":"2014-03-07T09:05:02Z"})"), 2},
      {"a time that doesn't parse", "/repl/wiki/" + kW1 + "/2014-03-07%2009:05:02",
       batchPath<Wiki>(), R"({"Wiki_id":")" + kW1 + R"(","Modified":"2014-03-07 09:05:02"})", 2},
      {"a time beyond the JSON form's years", "/repl/wiki/" + kW1 + "/10000-01-01T00:00:00Z",
       batchPath<Wiki>(), R"({"Wiki_id":")" + kW1 + R"(","Modified":"10000-01-01T00:00:00Z"})", 2},
      {"a key the item pattern doesn't match", "/repl/lock/" + kW1 + "/XYZ", batchPath<Lock>(),
       R"({"Wiki_id":")" + kW1 + R"(","Target_id":"XYZ"})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer item = http.get(c.itemPath);
    EXPECT_EQ(item.status, 500);
    // Collected before the batch is sent, so that the two sets of reports don't mix; reports()
    // also empties the capture.
    std::vector<std::string> itemReports = reports(c.reportCount);
    // In the middle of a batch of good records where the kind allows.
    std::string records =
        c.batchPath == batchPath<Wiki>() ? good + "," + c.record + "," + good : c.record;
    HttpAnswer batch = http.post(c.batchPath, "[" + records + "]");
    EXPECT_EQ(batch.status, 500);
    // Nothing of the good records around the bad one may go out: the body is empty and its length
    // is announced as 0.
    EXPECT_EQ(batch.body, "");
    EXPECT_EQ(batch.header("Content-Length"), "0");
    if (capture_) {
      // The count is checked too, because two empty lists would compare equal.
      EXPECT_EQ(itemReports.size(), c.reportCount);
      EXPECT_EQ(reports(c.reportCount), itemReports);
    }
  }

  // A key that isn't a UUID fails the whole batch in the database, whatever
  // rows there are; the database's message names the parameter.
  HttpAnswer batch = http.post(
      batchPath<Wiki>(), "[" + good + R"(,{"Wiki_id":"abc","Modified":"2014-03-07T09:05:02Z"}])");
  EXPECT_EQ(batch.status, 500);
  EXPECT_EQ(batch.body, "");
  if (capture_) {
    std::vector<std::string> seen = reports(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_THAT(seen[0], ::testing::StartsWith(
                             "db.Query: ERROR:  invalid input syntax for type uuid: \"abc\""));
    // The second report repeats the first in full behind "Error: ".
    EXPECT_EQ(seen[1], "Error: " + seen[0]);
  }
  expectServing(http);
}

TEST_F(ServerExtensionEndToEnd, RefusedBodiesFailUnderTheirLabelAndTheServerServesOn) {
  std::string tooMany = "[";
  for (int i = 0; i < 257; ++i) {
    tooMany += std::string(i ? "," : "") + R"({"Activity_id":")" + kMissing + R"("})";
  }
  tooMany += "]";
  struct Case {
    std::string body;
    long status;
    std::string report;  // its start
  };
  const std::vector<Case> cases = {
      {"not json", 400, "batch.Unmarshal: invalid JSON"},
      {R"({"Activity_id":"x"})", 400, "batch.Unmarshal: the body is not a JSON array"},
      {"[]", 400, "batch.Unmarshal: the array holds no record"},
      {"[1]", 400, "batch.Unmarshal: record 0 is not an object"},
      {R"([{"Activity_id":")" + kMissing + R"("},{"activity_id":"x"}])", 400,
       "batch.Unmarshal: record 1: member \"Activity_id\" is missing or not a string"},
      {R"([{"Activity_id":5}])", 400,
       "batch.Unmarshal: record 0: member \"Activity_id\" is missing or not a string"},
      {tooMany, 413, "batch.Unmarshal: 257 records, more than the 256 of a batch"},
  };
  HttpsClient http = client(listed_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    HttpAnswer answer = http.post("/repl/v2/items/activity", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, "");
    std::vector<std::string> seen = reports(2);
    if (capture_) {
      ASSERT_EQ(seen.size(), 2u) << ::testing::PrintToString(seen);
      EXPECT_THAT(seen[0], ::testing::StartsWith(c.report));
      EXPECT_EQ(seen[1], "Error: " + seen[0]);
    }
    expectServing(http);
    reports(0);
  }

  // A body beyond the limit: refused by the HTTP layer from its announced
  // size, the connection closed, nothing reported. The request waits for
  // 100 Continue, so the refusal arrives before any of the body is sent (a
  // client still sending when the connection closes may see it reset).
  std::string oversized = R"([{"Activity_id":")" + kMissing + R"(","Pad":")";
  oversized += std::string((1u << 20) - oversized.size() - 2, 'x') + "\"}]";
  ASSERT_EQ(oversized.size(), (1u << 20) + 1);
  {
    RawTlsConnection raw = server_->rawConnection();
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(
        raw.send("POST /repl/v2/items/activity HTTP/1.1\r\nHost: x\r\n"
                 "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                 "Content-Length: " +
                 std::to_string(oversized.size()) + "\r\n\r\n"));
    std::string received = raw.readUntilClosed(10s);
    EXPECT_THAT(received, ::testing::StartsWith("HTTP/1.1 413 "));
    EXPECT_THAT(received, ::testing::HasSubstr("Connection: close\r\n"));
  }
  EXPECT_THAT(reports(0), ::testing::IsEmpty());
  expectServing(http);
  // Just at the limit it is read.
  oversized.erase(oversized.size() - 4, 1);
  EXPECT_EQ(http.post("/repl/v2/items/activity", oversized).status, 200);
}

TEST_F(ServerExtensionEndToEnd, DiscoveryFollowsTheSwitchAndRefusedPeersGet403) {
  HttpsClient http = client(listed_);
  HttpAnswer on = http.get("/repl/v2/extensions");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.header("Content-Type"), "application/json");
  EXPECT_EQ(on.body,
            R"({"protocol":2,"extensions":["batch-items","incremental-lists","pushed-items"],)"
            R"("batchItems":{"maxRecords":256,"maxBodyBytes":1048576,)"
            R"("encodings":["zstd","gzip"]},)"
            R"("incrementalLists":{"encodings":["zstd","gzip"]},)"
            R"("pushedItems":{"maxRecords":1024,"maxBytes":1048576}})");
  // The extension paths in another spelling are redirected as every path is.
  HttpAnswer spelled = http.get("/repl//v2/extensions?x=1");
  EXPECT_EQ(spelled.status, 301);
  EXPECT_EQ(spelled.header("Location"), "/repl/v2/extensions?x=1");
  EXPECT_EQ(http.get("/repl/v2/extension").body, "ALIVE");
  EXPECT_EQ(http.get("/repl/v2/items/wikis").body, "ALIVE");

  HttpsClient refused = client(stranger_);
  for (auto request : {+[](HttpsClient& c) { return c.get("/repl/v2/extensions"); },
                       +[](HttpsClient& c) { return c.post("/repl/v2/items/wiki", "[]"); }}) {
    HttpAnswer answer = request(refused);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, "");
    if (capture_) {
      std::vector<std::string> seen = reports(2);
      ASSERT_EQ(seen.size(), 2u) << ::testing::PrintToString(seen);
      EXPECT_THAT(seen[0],
                  ::testing::StartsWith("checkPeer: No valid certificate received from peer!"));
      EXPECT_EQ(seen[1], "Error: " + seen[0]);
    }
  }

  writeConfiguration(",\"ProtocolExtensions\":false");
  for (HttpsClient* c : {&http, &refused}) {
    HttpAnswer off = c->get("/repl/v2/extensions");
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(off.body, "ALIVE");
    EXPECT_EQ(c->post("/repl/v2/items/wiki", "[]").body, "ALIVE");
  }
  EXPECT_THAT(reports(0), ::testing::IsEmpty());
  writeConfiguration("");
  EXPECT_EQ(http.get("/repl/v2/extensions").status, 200);
}

// A list whose times have a zone can't be read in binary; it is asked for as
// text at once, so the table is scanned once per list request. (A database
// of its own: no other request's counts arrive late in it.)
TEST_F(ServerExtensionEndToEnd, AListWithTimesWithZoneRunsOneStatement) {
  cluster_->createDatabase("wiki_once", "replica");
  cluster_->applySchema("wiki_once");
  cluster_->superuserExec("wiki_once", withIds(R"sql(
    insert into favoritewikis values ('eve', '{W1}', '2018-05-05 05:05:05.5+00', 'fav');
  )sql"));
  writeConfiguration("", "wiki_once");
  auto scans = [] {
    auto rows = cluster_->superuserExec(
        "wiki_once", "select seq_scan from pg_stat_user_tables where relname = 'favoritewikis'");
    return std::stol(rows.at(0).at(0).value());
  };
  HttpsClient http = client(listed_);
  ASSERT_EQ(http.get("/repl/favoritewikis").status, 200);  // a connection, prepared
  // The server's session reports its counts when it goes idle, but at most
  // once a second, else some seconds later: a request a second after the
  // connection's first report brings every count in.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(http.get("/repl/favoritewikis").status, 200);
  std::this_thread::sleep_for(1500ms);
  const long before = scans();
  HttpAnswer list = http.get("/repl/favoritewikis");
  ASSERT_EQ(list.status, 200);
  EXPECT_THAT(list.body, ::testing::HasSubstr("+05:30"));
  long after = before;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       after == before && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    after = scans();
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(scans() - before, 1);
  writeConfiguration("");
}

}  // namespace
}  // namespace repl::server
