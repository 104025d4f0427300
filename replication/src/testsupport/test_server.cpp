/*
 * Sets up a server in a temporary directory of its own and makes clients for it. The constructor's
 * order matters: certificates and port go into the configuration, which is written before the
 * process starts in that directory, and the constructor returns once the port accepts connections.
 * The clients trust serverRoot_ and present client_ unless given another identity.
 */
#include "testsupport/test_server.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testsupport/binaries.h"
#include "testsupport/ports.h"

namespace repl::server::testing {

using namespace std::chrono_literals;
using repl::testing::CertSpec;
using repl::testing::ChildProcess;
using repl::testing::TestPki;

TestServer::TestServer(Options options) : settings_(std::move(options.settings)) {
  dir_ = std::make_unique<repl::testing::TempDir>("server-test");
  pki_ = std::make_unique<TestPki>(dir_->path().string());
  // Two separate roots: the configuration names clientRoot_ for the server, while the clients
  // check the server against serverRoot_.
  clientRoot_ = pki_->issueRoot("client-root", {.commonName = "Test Client Root"});
  serverRoot_ = pki_->issueRoot("server-root", {.commonName = "Test Server Root"});
  server_ = pki_->issue({.commonName = "server",
                         .usages = {CertSpec::kServerAuth},
                         .ipAddresses = {"127.0.0.1"},
                         .key = options.serverKey},
                        serverRoot_);
  client_ = issueClient("replica-client");
  port_ = repl::testing::freeLoopbackPort();
  // Left without its closing brace, so that pointAtDatabase can append the remaining members and
  // close it.
  configurationStart_ = "{\"CAKeyFile\":\"" + clientRoot_.certPath + "\",\"MyCertificateFile\":\"" +
                        server_.certPath + "\",\"MyKeyFile\":\"" + server_.keyPath +
                        "\",\"ValidPeers\":[\"replica-client\"],\"ServiceAddress\":\"127.0.0.1:" +
                        std::to_string(port_) +
                        "\",\"DBUser\":\"replica\",\"DBPassword\":\"secret\"";
  pointAtDatabase("wiki");

  std::string program = repl::testing::serverBinary();
  std::vector<std::string> args;
  // The wrapper {"prlimit", "--nofile=64"} makes prlimit the program, with "--nofile=64" and the
  // server's path as its arguments.
  if (!options.wrapper.empty()) {
    args.assign(options.wrapper.begin() + 1, options.wrapper.end());
    args.push_back(program);
    program = options.wrapper.front();
  }
  // Made before the process, which needs the socket's path at its start.
  if (options.captureReports && ChildProcess::mountNamespacesAvailable()) {
    capture_ = std::make_unique<repl::testing::SyslogCapture>();
  }
  process_ = std::make_unique<ChildProcess>(
      program, ChildProcess::Options{.args = args,
                                     .workingDirectory = dir_->path().string(),
                                     .environment = options.environment,
                                     .syslogSocket = capture_ ? capture_->path() : ""});
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!repl::testing::acceptsConnections(port_)) {
    // A server that has already exited fails at once instead of using up the 20 s.
    if (!process_->running() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the server did not listen: " + process_->stderrText());
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The pieces are joined as plain text without escaping, so settings_ and `members` must bring
// their own leading commas.
void TestServer::pointAtDatabase(const std::string& db, const std::string& members) const {
  dir_->write("server.json",
              configurationStart_ + settings_ + ",\"DBName\":\"" + db + "\"" + members + "}");
}

repl::testing::Issued TestServer::issueClient(const std::string& commonName) const {
  return pki_->issue({.commonName = commonName, .usages = {CertSpec::kClientAuth}}, clientRoot_);
}

HttpsClient TestServer::client(RequestLimits limits) const { return client(client_, limits); }

HttpsClient TestServer::client(const repl::testing::Issued& identity, RequestLimits limits) const {
  return HttpsClient(baseUrl(), serverRoot_.certPath,
                     ClientIdentity{identity.certPath, identity.keyPath}, limits);
}

RawTlsConnection TestServer::rawConnection(int receiveBuffer) const {
  return RawTlsConnection(port_, serverRoot_.certPath, client_.certPath, client_.keyPath, "",
                          receiveBuffer);
}

// The colon keeps a field from matching a longer name that starts the same. For "VmRSS:   1234
// kB", stol skips the blanks and stops before the unit, giving 1234. A process that is gone gives
// -1.
long statusKib(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace repl::server::testing
