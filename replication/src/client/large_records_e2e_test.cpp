// A 200 MiB attachment end to end, through the real `server` and `client`:
// copied whole by the batch route and by the item route, each program's peak
// at most twice the record's size and 64 MiB.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "testsupport/test_server.h"
#include "testsupport/two_sites.h"

namespace repl::client {
namespace {

using namespace std::chrono_literals;
using repl::testing::eventually;
using repl::testing::TwoSites;

// A process built with a sanitizer holds freed memory back on purpose: its
// size says nothing of the program's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSizesMeanSomething = false;
#else
constexpr bool kSizesMeanSomething = true;
#endif

constexpr long kRecordMiB = 200;

TEST(LargeRecordsEndToEnd, A200MiBAttachmentIsCopiedByEitherRouteAtAboutItsOwnSize) {
  signal(SIGPIPE, SIG_IGN);
  TwoSites sites(TwoSites::Options{.interval = 1});
  sites.source().superuserExec(
      "wiki",
      "INSERT INTO wikis (wiki_id, modified) VALUES (md5('w')::uuid, '2014-01-01'); "
      "INSERT INTO attachments (attachment_id, wiki_id, attachment, filename, modified) "
      "VALUES (md5('large')::uuid, md5('w')::uuid, convert_to(repeat(md5('large'), " +
          std::to_string(kRecordMiB << 15) + "), 'UTF8'), 'large.bin', '2017-01-01')");
  const std::string digest =
      "select length(attachment)::text || ' ' || md5(attachment) from "
      "attachments where attachment_id = md5('large')::uuid";
  const std::string expected = *sites.source().superuserExec("wiki", digest)[0][0];
  ASSERT_EQ(expected.substr(0, expected.find(' ')), std::to_string(kRecordMiB << 20));

  // With the extensions the record comes in a batch; without, by its item
  // route.
  for (const char* route : {"batch", "item"}) {
    SCOPED_TRACE(route);
    sites.setExtraSettings("", std::string(route) == "item" ? ",\"ProtocolExtensions\":false" : "");
    std::string why;
    ASSERT_TRUE(sites.startServer(&why)) << why;
    sites.startClient();
    EXPECT_TRUE(eventually(
        [&] {
          const repl::testing::Rows rows = sites.target().superuserExec("wiki", digest);
          return !rows.empty() && rows[0][0] == expected;
        },
        120s))
        << "client stderr: " << sites.client()->stderrText();
    const long client = server::testing::statusKib(sites.client()->pid(), "VmHWM");
    const long server = server::testing::statusKib(sites.server()->pid(), "VmHWM");
    if (kSizesMeanSomething) {
      EXPECT_LE(client, (2 * kRecordMiB + 64) << 10);
      EXPECT_LE(server, (2 * kRecordMiB + 64) << 10);
    }
    RecordProperty(std::string(route) + "ClientPeakMiB", std::to_string(client >> 10));
    RecordProperty(std::string(route) + "ServerPeakMiB", std::to_string(server >> 10));
    sites.killClient();
    sites.killServer();
    sites.target().superuserExec("wiki", "TRUNCATE attachments");
  }
}

}  // namespace
}  // namespace repl::client
