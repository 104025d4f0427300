// What the tests of the client's pass share. For the whole suite: loopback
// certificates and a PostgreSQL cluster whose database "target", of the role
// "replica" (password "pw"), holds the schema and is this process's database.
// For each test: the settings of that target, a transport that trusts the
// certificates, and a scripted HTTPS server on loopback (test_tls_server.h)
// answering as the test says. And a pass run with its reports caught, in the
// order they arrived, until the pass's last.
//
// Header-only, for tests that link the client's library. Used by the test's
// thread; the scripted server's handler runs on its own threads.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/pass.h"
#include "client/tls_material.h"
#include "client/transport.h"
#include "common/config.h"
#include "common/file.h"
#include "common/key_material.h"
#include "testsupport/certs.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/syslog_capture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_tls_server.h"

namespace repl::client::testing {

// A pass's reports: (priority, message).
using Reports = std::vector<std::pair<int, std::string>>;

// The wiki `id` as the cases script it, at one time: its list element, its
// item path and its whole record.
inline std::string wikiListed(const std::string& id) {
  return R"({"Wiki_id":")" + id + R"(","Modified":"2014-03-07T08:05:02Z"})";
}
inline std::string wikiItemPath(const std::string& id) {
  return "/repl/wiki/" + id + "/2014-03-07T08:05:02+00:00";
}
inline std::string wikiItem(const std::string& id, const std::string& title) {
  return R"({"Wiki_id":")" + id + R"(","Title":")" + title +
         R"(","Modified":"2014-03-07T08:05:02Z"})";
}

class PassFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    dir_ = new repl::testing::TempDir("pass");
    repl::testing::TestPki pki(dir_->path().string());
    repl::testing::LoopbackCertificates issued =
        repl::testing::issueLoopbackCertificates(pki, "Pass Root");
    root_ = new Issued(std::move(issued.root));
    server_ = new Issued(std::move(issued.server));
    client_ = new Issued(std::move(issued.client));
    cluster_ = repl::testing::PgCluster::start().release();
    cluster_->createRole("replica", "pw");
    cluster_->createDatabase("target", "replica");
    cluster_->applySchema("target");
    cluster_->becomeThisProcessDatabase();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    for (Issued* issued : {root_, server_, client_}) delete issued;
    delete dir_;
  }

  void SetUp() override {
    settings_ = cluster_->settingsFor("replica", "pw", "target");
    KeyPair keyPair = loadX509KeyPair(client_->certPath, client_->keyPath).value();
    transport_ =
        Transport::create(TlsSettings{std::move(keyPair),
                                      certPoolFromPem(readWholeFile(root_->certPath).value())})
            .value();
  }

  // The scripted server's handler reads the test's own members, which go
  // before the fixture's: the server stops first.
  void TearDown() override { fakeServer_.reset(); }

  // A scripted server of its own answering with `handler`, in place of the
  // one before; the settings name it.
  void startServer(TlsServer::Handler handler) {
    fakeServer_.reset();
    fakeServer_ = std::make_unique<TlsServer>(*server_, std::vector<X509*>{}, std::move(handler));
    settings_.ServiceAddress = "127.0.0.1:" + std::to_string(fakeServer_->port());
  }

  // Whether a report ends a pass: its failure, or the last kind's progress.
  static bool endsAPass(const std::string& message) {
    return message.rfind("Error: ", 0) == 0 || message == "Syncing page locks...\n";
  }

  // The reports of `pass`, run with a sink of the fixture's, until one that
  // `last` says ends it has arrived, and those that follow shortly (a
  // straggler after the last would be a fault).
  Reports reportsOf(const std::function<void(const ReportSink&)>& pass,
                    const std::function<bool(const std::string&)>& last = endsAPass) {
    repl::testing::SyslogCapture capture;
    pass(ReportSink{{capture.path()}});
    capture.waitFor(
        [&](const std::vector<std::string>& all) {
          for (const std::string& d : all) {
            auto parsed = repl::testing::parseSyslogDatagram(d);
            if (parsed && last(parsed->message)) return true;
          }
          return false;
        },
        std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Reports reports;
    for (const std::string& d : capture.drain()) {
      auto parsed = repl::testing::parseSyslogDatagram(d);
      EXPECT_TRUE(parsed && parsed->tag == "SyncClient") << d;
      if (parsed) reports.emplace_back(parsed->priority, parsed->message);
    }
    return reports;
  }

  // The requests the scripted server has seen to `path`, in order.
  std::vector<Request> requestsTo(const std::string& path) const {
    std::vector<Request> found;
    for (const Request& r : fakeServer_->requests()) {
      if (r.path == path) found.push_back(r);
    }
    return found;
  }

  static inline repl::testing::TempDir* dir_ = nullptr;
  static inline Issued *root_ = nullptr, *server_ = nullptr, *client_ = nullptr;
  static inline repl::testing::PgCluster* cluster_ = nullptr;
  ServiceConfiguration settings_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<TlsServer> fakeServer_;
};

}  // namespace repl::client::testing
