/*
 * Runs the server and client programs against two PostgreSQL clusters and judges them by their
 * system-log reports and by comparing tables. The TwoSites constructor prepares certificates,
 * clusters and a port once; each program start then writes that program's JSON file afresh and
 * spawns it in the file's directory. Captured datagrams pass through reportsOf, which turns them
 * into reports for the waiting and counting functions. Extra settings must be stored before the
 * start that is to use them. Without mount namespaces the programs still run, but no reports are
 * available.
 */
#include "testsupport/two_sites.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/json_writer.h"
#include "testsupport/binaries.h"
#include "testsupport/ports.h"

namespace repl::testing {
using namespace std::chrono_literals;

namespace {
// Starts with a comma because it is appended after other members of a JSON object.
constexpr const char* kExtensionsOff = ",\"ProtocolExtensions\":false";
}  // namespace

const std::vector<std::string> kReplicatedTables = {
    "wikis", "pages", "contentfields", "attachments", "activities", "favoritewikis", "locks"};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // Asks once more after the deadline, so a condition that came true during the last sleep still
  // counts and a limit of zero still gets one check.
  return done();
}

std::vector<Report> reportsOf(const std::vector<std::string>& datagrams, const std::string& tag) {
  std::vector<Report> reports;
  for (const std::string& datagram : datagrams) {
    std::optional<SyslogDatagram> parsed = parseSyslogDatagram(datagram);
    if (!parsed || parsed->tag != tag) continue;
    std::string message = parsed->message;
    // Only one line end is removed. "Error: boom\n" gives the message "Error: boom", while the raw
    // field keeps the text with its line end.
    if (!message.empty() && message.back() == '\n') message.pop_back();
    reports.push_back({parsed->priority, message, parsed->message});
  }
  return reports;
}

int countStarting(const std::vector<Report>& reports, const std::string& prefix) {
  int n = 0;
  // Searching backwards from position 0 can match only at the start, so the rest of the message is
  // not scanned.
  for (const Report& r : reports) n += r.message.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

bool waitUntilListening(ChildProcess& server, int port) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (acceptsConnections(port)) return true;
    // A server that has ended will not open the port any more, so the wait stops here instead of
    // using up the 20 seconds.
    if (!server.running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::unique_ptr<PgCluster> startWikiCluster(PgCluster::Options options, const std::string& role,
                                            const std::string& password) {
  std::unique_ptr<PgCluster> cluster = PgCluster::start(std::move(options));
  // The order matters: the role must exist to own the database, and the database must exist to
  // take the schema.
  cluster->createRole(role, password);
  cluster->createDatabase("wiki", role);
  cluster->applySchema("wiki");
  return cluster;
}

TwoSites::TwoSites(Options options) : options_(std::move(options)) {
  dir_ = std::make_unique<TempDir>("two-sites");
  // Decided once; the two captures exist only when this is true, so every use of them in this
  // class checks it first.
  capturing_ = ChildProcess::mountNamespacesAvailable();
  if (capturing_) {
    serverLog_ = std::make_unique<SyslogCapture>();
    clientLog_ = std::make_unique<SyslogCapture>();
  }

  std::filesystem::create_directories(dir_->path() / "pki");
  TestPki pki((dir_->path() / "pki").string());
  root_ = pki.issueRoot("root", {.commonName = "Two Sites Root", .isCa = true});
  serverCert_ = pki.issue({.commonName = "replication-server",
                           .usages = {CertSpec::kServerAuth},
                           .ipAddresses = {"127.0.0.1"}},
                          root_);
  // This common name is the one listed under ValidPeers in server.json; the two must change
  // together.
  clientCert_ = pki.issue({.commonName = "replica-client",
                           .usages = {CertSpec::kClientAuth},
                           .key = options_.clientKey},
                          root_);

  PgCluster::Options clusterOptions;
  clusterOptions.timezone = options_.timezone;
  source_ = PgCluster::start(clusterOptions);
  target_ = PgCluster::start(clusterOptions);
  // The role names and passwords here appear again where server.json and client.json are written,
  // and must stay equal to them.
  source_->createRole("wikisrc", "source pw");
  source_->createDatabase("wiki", "wikisrc");
  source_->applySchema("wiki");
  target_->createRole("replica", "target pw");
  target_->createDatabase("wiki", "replica");
  target_->applySchema("wiki");
  // Chosen once for the object's whole life, so a restarted server comes back where a running
  // client already dials.
  port_ = freeLoopbackPort();
}

// Ends the programs while the clusters, captures and directory they use still exist, the client
// before the server.
TwoSites::~TwoSites() {
  client_.reset();
  server_.reset();
}

// The values are quoted by jsonString, but `extra` is inserted as it stands, so it must be empty
// or begin with a comma and hold valid JSON members. For example, ",\"Interval\":1" ends the
// object with "DBName":"wiki","Interval":1}.
std::string TwoSites::configuration(const Issued& own, const std::string& user,
                                    const std::string& password, const std::string& serviceAddress,
                                    const std::string& extra) const {
  return "{\"CAKeyFile\":" + jsonString(root_.certPath) +
         ",\"MyCertificateFile\":" + jsonString(own.chainPath) +
         ",\"MyKeyFile\":" + jsonString(own.keyPath) +
         ",\"ServiceAddress\":" + jsonString(serviceAddress) + ",\"DBUser\":" + jsonString(user) +
         ",\"DBPassword\":" + jsonString(password) + ",\"DBName\":\"wiki\"" + extra + "}";
}

// The extra settings follow the extensions switch and so can override it. A database other than
// "wiki" is named last of all and wins even over a DBName among the extra settings.
void TwoSites::writeServerConfiguration(const std::string& db) {
  // Of two equal keys the later one counts.
  dir_->write(
      "server/server.json",
      configuration(serverCert_, "wikisrc", "source pw", "127.0.0.1:" + std::to_string(port_),
                    std::string(",\"ValidPeers\":[\"replica-client\"]") +
                        (options_.serverExtensions ? "" : kExtensionsOff) + serverExtra_ +
                        (db == "wiki" ? "" : ",\"DBName\":" + jsonString(db))));
}

// Only the file changes; the process is not touched. Extra settings stored since the last start
// are written here as well.
void TwoSites::pointServerAt(const std::string& db) { writeServerConfiguration(db); }

bool TwoSites::startServer(std::string* why) {
  writeServerConfiguration("wiki");
  // The old process must be gone before the new one is created, since both use the same port.
  // Assigning alone would create the new one first.
  server_.reset();
  server_ = std::make_unique<ChildProcess>(
      serverBinary(), ChildProcess::Options{.workingDirectory = (dir_->path() / "server").string(),
                                            .environment = source_->environment(),
                                            .syslogSocket = capturing_ ? serverLog_->path() : ""});
  // The wait ends when the port answers or the process dies, and the second check of running()
  // tells the two apart.
  bool listening =
      eventually([&] { return acceptsConnections(port_) || !server_->running(); }, 20s) &&
      server_->running();
  if (!listening && why != nullptr) *why = server_->stderrText();
  return listening;
}

// Returns once the process is created, without waiting for a connection; tests follow its progress
// through reports or tables.
void TwoSites::startClient(const std::string& serviceAddress) {
  const std::string address =
      serviceAddress.empty() ? "127.0.0.1:" + std::to_string(port_) : serviceAddress;
  dir_->write("client/client.json",
              configuration(clientCert_, "replica", "target pw", address,
                            ",\"Interval\":" + std::to_string(options_.interval) +
                                (options_.clientExtensions ? "" : kExtensionsOff) + clientExtra_));
  client_.reset();
  client_ = std::make_unique<ChildProcess>(
      clientBinary(), ChildProcess::Options{.workingDirectory = (dir_->path() / "client").string(),
                                            .environment = target_->environment(),
                                            .syslogSocket = capturing_ ? clientLog_->path() : ""});
}

void TwoSites::setExtraSettings(std::string server, std::string client) {
  serverExtra_ = std::move(server);
  clientExtra_ = std::move(client);
}

// Does nothing if no server was started. The ended child object is kept, so its output can still
// be read through server().
void TwoSites::killServer() {
  if (!server_) return;
  server_->signal(SIGKILL);
  server_->waitExit(10s);
}

void TwoSites::killClient() {
  if (!client_) return;
  client_->signal(SIGKILL);
  client_->waitExit(10s);
}

std::vector<Report> TwoSites::clientReports() const {
  return capturing_ ? reportsOf(clientLog_->drain(), "SyncClient") : std::vector<Report>{};
}

std::vector<Report> TwoSites::serverReports() const {
  return capturing_ ? reportsOf(serverLog_->drain(), "SyncServer") : std::vector<Report>{};
}

void TwoSites::clearReports() {
  if (!capturing_) return;
  clientLog_->clear();
  serverLog_->clear();
}

// The wait hands back datagrams and not a verdict, so `done` is asked again on them. It may run
// many times and should have no side effects.
bool TwoSites::waitForClientReports(const std::function<bool(const std::vector<Report>&)>& done,
                                    std::chrono::milliseconds limit) {
  if (!capturing_) return false;
  std::vector<std::string> all = clientLog_->waitFor(
      [&](const std::vector<std::string>& datagrams) {
        return done(reportsOf(datagrams, "SyncClient"));
      },
      limit);
  return done(reportsOf(all, "SyncClient"));
}

std::optional<std::vector<Report>> TwoSites::nextWholePass(std::chrono::milliseconds limit) {
  clearReports();
  const bool passed = waitForClientReports(
      [](const std::vector<Report>& reports) {
        // The third start proves that the second pass is complete.
        return countStarting(reports, "Syncing wikis...") >= 3;
      },
      limit);
  if (!passed) return std::nullopt;
  std::vector<Report> whole;
  int starts = 0;
  for (const Report& r : clientReports()) {
    if (r.message == "Syncing wikis...") ++starts;
    // Keeps the second start line and what follows up to the third. From start, a, start, b, c,
    // start, d the result is start, b, c; later reports are dropped.
    if (starts == 2) whole.push_back(r);
  }
  return whole;
}

// The sites are read one after the other, so a pass in progress can make them differ for a moment;
// a test with running programs should poll this.
bool TwoSites::tablesMatch() {
  for (const std::string& table : kReplicatedTables) {
    if (source_->tableRows("wiki", table) != target_->tableRows("wiki", table)) return false;
  }
  return true;
}

std::string TwoSites::tableDifferences() {
  std::string differences;
  for (const std::string& table : kReplicatedTables) {
    Rows atSource = source_->tableRows("wiki", table);
    Rows atTarget = target_->tableRows("wiki", table);
    // The rows themselves are compared, so a table with equal counts but different contents is
    // listed too, for instance as "pages: source 3 rows, target 3 rows".
    if (atSource == atTarget) continue;
    differences += table + ": source " + std::to_string(atSource.size()) + " rows, target " +
                   std::to_string(atTarget.size()) + " rows\n";
  }
  return differences;
}

}  // namespace repl::testing
