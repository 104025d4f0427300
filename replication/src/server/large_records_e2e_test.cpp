// Large records on the real `server` with a real cluster: an attachment's
// bytes come from the database as they are and are written in the
// database's own base64 form, byte for byte as encode(..., 'base64') writes
// it, whatever their length, by the item route and the batch route alike,
// and also when the values have to come as text; a 200 MiB attachment is
// answered by either route with the server's peak at most twice its size
// and 64 MiB; and forty batch answers of large attachments that nobody
// reads cost their spool files, not the server's memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/pg_cluster.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_server.h"
#include "testsupport/two_sites.h"

namespace repl::server {
namespace {

using namespace std::chrono_literals;
using repl::testing::PgCluster;
using repl::testing::TempDir;
using testing::HttpAnswer;
using testing::HttpsClient;
using testing::RawTlsConnection;
using testing::TestServer;

// A process built with a sanitizer holds freed memory back on purpose: its
// size says nothing of the server's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSizesMeanSomething = false;
#else
constexpr bool kSizesMeanSomething = true;
#endif

constexpr long kMiB = 1024;  // in KiB, as /proc reports sizes
constexpr std::string_view kModified = "2014-03-07T09:05:02Z";

// The attachment with the id md5(`tag`), the bytes `bytesSql` make, in
// database `db`.
void addAttachment(PgCluster& cluster, const std::string& db, const std::string& tag,
                   const std::string& bytesSql) {
  cluster.superuserExec(db,
                        "insert into attachments (attachment_id, wiki_id, attachment, mime, "
                        "modified) values (md5('" +
                            tag + "')::uuid, md5('w')::uuid, " + bytesSql +
                            ", 'application/octet-stream', '2014-03-07 09:05:02')");
}

std::string idOf(PgCluster& cluster, const std::string& tag) {
  return *cluster.superuserExec("postgres", "select md5('" + tag + "')::uuid::text")[0][0];
}

std::string itemPath(PgCluster& cluster, const std::string& tag) {
  return "/repl/attachment/" + idOf(cluster, tag) + "/" + idOf(cluster, "w") + "/" +
         std::string(kModified);
}

std::string batchBody(PgCluster& cluster, const std::vector<std::string>& tags) {
  std::string body = "[";
  for (const std::string& tag : tags) {
    if (body.size() > 1) body += ",";
    body += "{\"Attachment_id\":\"" + idOf(cluster, tag) + "\",\"Wiki_id\":\"" +
            idOf(cluster, "w") + "\",\"Modified\":\"" + std::string(kModified) + "\"}";
  }
  return body + "]";
}

// The Attachment member of an item answer ("" when it has none).
std::string attachmentOf(const boost::json::value& item) {
  const boost::json::value* member = item.as_object().if_contains("Attachment");
  return member != nullptr ? std::string(member->as_string()) : std::string();
}

class ServerLargeRecordsEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    cluster_ = repl::testing::startWikiCluster({}, "replica", "secret").release();
  }
  static void TearDownTestSuite() { delete cluster_; }

  static inline PgCluster* cluster_ = nullptr;
};

TEST_F(ServerLargeRecordsEndToEnd, AttachmentsAreTheDatabasesBase64WhateverTheirLengthAndForm) {
  // Lengths around the database's lines of 57 bytes, and past the size from
  // which a value is written in pieces from its row.
  const std::vector<int> lengths = {0, 1, 2, 3, 56, 57, 58, 114, 1000, 57 * 20000, 3 << 20};
  std::vector<std::string> tags;
  for (const char* db : {"wiki", "astext"}) {
    if (std::string(db) == "astext") {
      cluster_->createDatabase(db, "replica");
      cluster_->applySchema(db);
      // A column type with no binary form read by the server: its values
      // come again as text, bytea's in the escape form.
      cluster_->superuserExec(db, "alter table attachments alter column mime type varchar(100)");
      cluster_->superuserExec("postgres", "alter database astext set bytea_output = 'escape'");
    }
    for (int length : lengths) {
      const std::string tag = "length " + std::to_string(length);
      addAttachment(*cluster_, db, tag,
                    "(select coalesce(substring(string_agg(sha256(int8send(g)), '' order by g) "
                    "from 1 for " +
                        std::to_string(length) + "), '') from generate_series(0, " +
                        std::to_string(length / 32) + ") g)");
      if (std::string(db) == "wiki") tags.push_back(tag);
    }
  }

  TestServer server({.environment = cluster_->environment()});
  for (const char* db : {"wiki", "astext"}) {
    SCOPED_TRACE(db);
    server.pointAtDatabase(db);
    HttpsClient https = server.client();
    HttpAnswer batch = https.post("/repl/v2/items/attachment", batchBody(*cluster_, tags));
    ASSERT_EQ(batch.status, 200);
    const boost::json::array elements = boost::json::parse(batch.body).as_array();
    ASSERT_EQ(elements.size(), tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
      SCOPED_TRACE(tags[i]);
      const std::string expected = cluster_
                                       ->superuserExec(db,
                                                       "select encode(attachment, 'base64') from "
                                                       "attachments where attachment_id = md5('" +
                                                           tags[i] + "')::uuid")[0][0]
                                       .value();
      HttpAnswer item = https.get(itemPath(*cluster_, tags[i]));
      ASSERT_EQ(item.status, 200);
      const boost::json::value parsed = boost::json::parse(item.body);
      EXPECT_TRUE(attachmentOf(parsed) == expected) << "the item route's base64 differs";
      EXPECT_TRUE(attachmentOf(elements[i]) == expected) << "the batch route's base64 differs";
      EXPECT_EQ(parsed.as_object().at("Mime").as_string(), "application/octet-stream");
      // The whole answer is the batch's element.
      EXPECT_TRUE(boost::json::serialize(elements[i]) == boost::json::serialize(parsed));
    }
  }
  server.pointAtDatabase("wiki");
}

TEST_F(ServerLargeRecordsEndToEnd, A200MiBAttachmentCostsTheServerAboutItsOwnSize) {
  constexpr long kRecordMiB = 200;
  addAttachment(
      *cluster_, "wiki", "large",
      "convert_to(repeat('0123456789abcdef', " + std::to_string(kRecordMiB << 16) + "), 'UTF8')");
  TempDir spool("large-spool");
  for (const char* route : {"item", "batch"}) {
    SCOPED_TRACE(route);
    TestServer server({.environment = cluster_->environment(),
                       .settings = ",\"SpoolDirectory\":\"" + spool.path().string() + "\""});
    HttpsClient https = server.client(testing::RequestLimits{.totalSeconds = 120});
    HttpAnswer answer =
        std::string(route) == "item"
            ? https.get(itemPath(*cluster_, "large"))
            : https.post("/repl/v2/items/attachment", batchBody(*cluster_, {"large", "large"}));
    ASSERT_EQ(answer.status, 200);
    // A batch answers the one element, past its bound; its base64 text is
    // as long as the database's, in lines of 76 characters.
    const std::string_view member = "\"Attachment\":\"";
    const std::size_t begin = answer.body.find(member);
    ASSERT_NE(begin, std::string::npos);
    const std::size_t end = answer.body.find('"', begin + member.size());
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(answer.body.front(), std::string(route) == "item" ? '{' : '[');
    EXPECT_EQ(answer.body.find("},{"), std::string::npos);
    constexpr std::size_t kBytes = std::size_t{kRecordMiB} << 20;
    const std::size_t lines = kBytes / 57;
    // Each line's feed is escaped: two characters.
    EXPECT_EQ(end - begin - member.size(), (kBytes + 2) / 3 * 4 + 2 * lines);
    EXPECT_EQ(
        answer.body.substr(begin + member.size(), 82),
        "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWJjZGVmMDEyMzQ1Njc4\\nOWFi");
    const long peak = testing::statusKib(server.process().pid(), "VmHWM");
    if (kSizesMeanSomething) {
      EXPECT_LE(peak, (2 * kRecordMiB + 64) * kMiB);
    }
    RecordProperty(std::string(route) + "PeakMiB", std::to_string(peak / kMiB));
  }
}

TEST_F(ServerLargeRecordsEndToEnd, UnreadBatchesOfLargeAttachmentsCostTheirSpoolsNotMemory) {
  std::vector<std::string> tags;
  for (int i = 0; i < 64; ++i) {
    tags.push_back("one MiB " + std::to_string(i));
    addAttachment(*cluster_, "wiki", tags.back(),
                  "convert_to(repeat(md5('" + tags.back() + "'), 32768), 'UTF8')");
  }
  TempDir spool("unread-spool");
  TestServer server({.environment = cluster_->environment(),
                     .settings = ",\"SpoolDirectory\":\"" + spool.path().string() + "\""});
  const std::string body = batchBody(*cluster_, tags);
  const std::string request =
      "POST /repl/v2/items/attachment HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // Forty clients ask and read nothing.
  std::vector<std::unique_ptr<RawTlsConnection>> unread;
  for (int i = 0; i < 40; ++i) {
    unread.push_back(std::make_unique<RawTlsConnection>(server.port(), server.serverAuthorityFile(),
                                                        server.clientCertificateFile(),
                                                        server.clientKeyFile(), "", 4096));
    ASSERT_TRUE(unread.back()->connected());
    ASSERT_TRUE(unread.back()->send(request));
  }
  // Each answer reaches its bound: some 16 MiB of it, mostly in its spool.
  HttpsClient https = server.client();
  HttpAnswer read = https.post("/repl/v2/items/attachment", body);
  ASSERT_EQ(read.status, 200);
  const std::size_t answered = boost::json::parse(read.body).as_array().size();
  EXPECT_LT(answered, tags.size());
  EXPECT_GE(read.body.size(), std::size_t{16} << 20);
  std::this_thread::sleep_for(3s);
  const long peak = testing::statusKib(server.process().pid(), "VmHWM");
  if (kSizesMeanSomething) {
    EXPECT_LT(peak, 256 * kMiB);
  }
  RecordProperty("PeakMiB", std::to_string(peak / kMiB));
  // The others are served meanwhile.
  EXPECT_EQ(https.get(itemPath(*cluster_, tags[0])).status, 200);
}

}  // namespace
}  // namespace repl::server
