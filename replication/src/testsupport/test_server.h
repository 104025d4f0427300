// A `server` process of its own for the end-to-end tests of one behaviour:
// fresh certificates (the server's key ECDSA or RSA), a "server.json" that
// names a database ("wiki" of the role "replica" with the password "secret";
// requests that reach the database need `environment` to
// point at one), the program started, under another program such as prlimit
// when `wrapper` names one, its system-log reports caught when asked (where
// this process may make mount namespaces, see ChildProcess), and waited for
// until it listens on its loopback port. Clients for it: libcurl's and raw TLS, with the listed
// certificate or another of the same authority, and the files for
// command-line tools.
// Not thread-safe: one owner; the clients it makes are independent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testsupport/certs.h"
#include "testsupport/child_process.h"
#include "testsupport/https_client.h"
#include "testsupport/raw_tls.h"
#include "testsupport/syslog_capture.h"
#include "testsupport/temp_dir.h"

namespace repl::server::testing {

class TestServer {
 public:
  struct Options {
    repl::testing::CertSpec::KeyType serverKey = repl::testing::CertSpec::kEcdsaP256;
    std::vector<std::string> environment{};
    // A program and its arguments, the server's path then added to them.
    std::vector<std::string> wrapper{};
    // Further members of server.json (",\"MaxStreams\":2").
    std::string settings{};
    bool captureReports = false;
  };

  // Throws std::runtime_error when the server doesn't listen within 20 s.
  explicit TestServer(Options options);

  int port() const { return port_; }
  std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
  repl::testing::ChildProcess& process() { return *process_; }
  // The server's system-log reports; nothing when not caught.
  repl::testing::SyslogCapture* reports() const { return capture_.get(); }
  // Rewrites server.json to name the database `db` of the same host, with
  // further members (",\"Name\":value..." ) when given (the server reads it
  // again for the next request).
  void pointAtDatabase(const std::string& db, const std::string& members = "") const;

  // A client certificate of the authority the server trusts, named
  // `commonName` (not listed unless it is "replica-client").
  repl::testing::Issued issueClient(const std::string& commonName) const;

  // The listed client certificate.
  const repl::testing::Issued& listedClient() const { return client_; }

  // A client with the listed certificate, or with `identity`.
  HttpsClient client(RequestLimits limits = {}) const;
  HttpsClient client(const repl::testing::Issued& identity, RequestLimits limits = {}) const;
  // `receiveBuffer`: the connection's receive buffer in bytes (0: the
  // system's), small for a client that takes an answer slowly.
  RawTlsConnection rawConnection(int receiveBuffer = 0) const;

  // The files a command-line client needs.
  const std::string& serverAuthorityFile() const { return serverRoot_.certPath; }
  const std::string& clientCertificateFile() const { return client_.certPath; }
  const std::string& clientKeyFile() const { return client_.keyPath; }

 private:
  std::unique_ptr<repl::testing::TempDir> dir_;
  std::unique_ptr<repl::testing::TestPki> pki_;
  repl::testing::Issued clientRoot_, serverRoot_, server_, client_;
  int port_ = 0;
  std::string configurationStart_;
  std::string settings_;
  std::unique_ptr<repl::testing::SyslogCapture> capture_;  // goes after the process
  std::unique_ptr<repl::testing::ChildProcess> process_;
};

// The kibibytes after a field of /proc/<pid>/status ("VmRSS", "VmHWM"); -1
// when it can't be read.
long statusKib(int pid, const std::string& field);

}  // namespace repl::server::testing
