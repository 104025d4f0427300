/*
 * Creates and runs a throwaway PostgreSQL server from the installed binaries, with its data,
 * socket and log in a temporary directory. start() runs init(), startServer() and, when asked,
 * moveTransactionIds(), in that order; the destructor stops the server before the directory goes.
 * When the test is root, the server commands run as a separate user. running_ records whether
 * there is a server to stop, and it gates the file backup and restore. Helper SQL goes through
 * superuserExec(), which opens a new connection for each call, so no session state passes from one
 * call to the next.
 */
#include "testsupport/pg_cluster.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "testsupport/binaries.h"
#include "testsupport/ports.h"
#include "testsupport/run_command.h"

namespace repl::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// postgres refuses to run as root; tests run as root use this system user.
constexpr const char* kClusterUser = "repltest";
constexpr const char* kSuperuser = "postgres";

// The bin directory of the highest installed PostgreSQL version.
std::string findBinDir() {
  const fs::path root = "/usr/lib/postgresql";
  int best = -1;
  std::string bestDir;
  std::error_code error;
  // A missing root sets `error` and gives an empty range, which ends in the exception below.
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    // Passes over names that are not plain numbers, such as "9.6", which std::stoi would cut to 9.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const fs::path bin = entry.path() / "bin";
    if (!fs::exists(bin / "initdb") || !fs::exists(bin / "pg_ctl")) continue;
    const int version = std::stoi(name);
    // Compared as numbers, because as text "9" would come after "16".
    if (version > best) {
      best = version;
      bestDir = bin.string();
    }
  }
  if (bestDir.empty()) throw std::runtime_error("no PostgreSQL under /usr/lib/postgresql/*/bin");
  return bestDir;
}

std::optional<RunAs> lookUpUser(const char* name) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // A user that does not exist is reported as a return of 0 with `found` null, so both are tested.
  if (getpwnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return RunAs{found->pw_uid, found->pw_gid};
}

// The user the cluster runs as when the test runs as root; created when missing.
// Several test programs may get here at once, so a failed useradd is retried
// and the user looked up again.
RunAs clusterUser() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (auto user = lookUpUser(kClusterUser)) return *user;
    // The outcome is not looked at, because the lookup that follows decides: useradd also fails
    // when another program has just made the user. The 20 rounds sleep for 4 s in all.
    runCommand(
        {"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kClusterUser},
        30s);
    if (auto user = lookUpUser(kClusterUser)) return *user;
    std::this_thread::sleep_for(200ms);
  }
  throw std::runtime_error(std::string("cannot create the system user ") + kClusterUser);
}

// Doubles embedded quotes, so a"b becomes "a""b". The quoting also keeps upper-case letters, which
// PostgreSQL folds to lower case in bare names.
std::string quoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

struct ConnFinish {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};

}  // namespace

std::string trimmedMessage(const char* message) {
  std::string text = message == nullptr ? "" : message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A result without tuples, such as that of a CREATE, gives no rows.
Rows rowsOf(const PGresult* result) {
  Rows rows;
  for (int row = 0; row < PQntuples(result); ++row) {
    auto& values = rows.emplace_back();
    for (int column = 0; column < PQnfields(result); ++column) {
      // PQgetvalue returns an empty string for NULL too, so this test is what tells NULL (nullopt)
      // from empty text.
      if (PQgetisnull(result, row, column)) {
        values.emplace_back(std::nullopt);
      } else {
        values.emplace_back(
            std::string(PQgetvalue(result, row, column), PQgetlength(result, row, column)));
      }
    }
  }
  return rows;
}

// Doubles embedded quotes, so it's becomes 'it''s'.
std::string quoteLiteral(const std::string& value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

PgCluster::PgCluster(Options options) : options_(std::move(options)) {}

std::unique_ptr<PgCluster> PgCluster::start(Options options) {
  // The object is complete before init() can throw, so a failure later in start() runs the
  // destructor, which stops a server already started.
  std::unique_ptr<PgCluster> cluster(new PgCluster(std::move(options)));
  cluster->init();
  cluster->startServer();
  if (cluster->options_.nextTransactionId) {
    cluster->moveTransactionIds(*cluster->options_.nextTransactionId);
  }
  return cluster;
}

PgCluster::~PgCluster() {
  if (processDatabase_) {
    unsetenv("PGHOST");
    unsetenv("PGPORT");
  }
  if (running_) {
    try {
      // Immediate mode skips the shutdown checkpoint, which has no use for data about to be
      // deleted.
      stopServer("immediate");
    } catch (const std::exception&) {
      // The directory goes away regardless; a server left behind exits when
      // it finds its data directory gone.
    }
  }
}

std::string PgCluster::dataDir() const { return (dir_->path() / "data").string(); }

std::string PgCluster::socketDir() const { return (dir_->path() / "run").string(); }

void PgCluster::init() {
  binDir_ = findBinDir();
  dir_ = std::make_unique<TempDir>("repltest-pg");
  if (::geteuid() == 0) runAsUser_ = kClusterUser;
  std::optional<RunAs> runAs;
  if (runAsUser_) runAs = clusterUser();

  for (const std::string& sub : {dataDir(), socketDir()}) {
    fs::create_directory(sub);
    // initdb accepts a directory that exists if it is empty, and the server refuses a data
    // directory that other users can write to, hence owner-only access.
    fs::permissions(sub, fs::perms::owner_all);
    if (runAs && ::chown(sub.c_str(), runAs->uid, runAs->gid) != 0) {
      throw std::runtime_error("cannot hand " + sub + " to " + kClusterUser);
    }
  }

  // The C locale orders text by byte value, so sorted results do not depend on the machine's
  // locale.
  CommandOutcome initdb =
      runCommand({binDir_ + "/initdb", "-D", dataDir(), "-U", kSuperuser, "-E", "UTF8",
                  "--locale=C", "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync"},
                 120s, runAs, dir_->path().string());
  if (initdb.status != 0) throw std::runtime_error("initdb failed:\n" + initdb.output);

  // Written to the configuration once, so the port stays the same across restarts.
  port_ = freeLoopbackPort();
  {
    // Later settings win, so appending overrides what initdb wrote.
    std::ofstream conf(dataDir() + "/postgresql.conf", std::ios::app);
    conf << "\nlisten_addresses = '127.0.0.1'\n"
         << "port = " << port_ << "\n"
         << "unix_socket_directories = " << quoteLiteral(socketDir()) << "\n"
         << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
         << "password_encryption = 'scram-sha-256'\n"
         << "timezone = " << quoteLiteral(options_.timezone) << "\n"
         << "log_timezone = 'UTC'\n"
         << "max_connections = 100\n"
         << "autovacuum = " << (options_.autovacuum ? "on" : "off") << "\n";
    std::ofstream hba(dataDir() + "/pg_hba.conf", std::ios::trunc);
    hba << "local all all trust\n"
        << "host all all 127.0.0.1/32 scram-sha-256\n";
    if (!conf || !hba) throw std::runtime_error("cannot write the cluster's configuration");
  }
}

void PgCluster::startServer() {
  std::optional<RunAs> runAs;
  if (runAsUser_) runAs = clusterUser();
  // pg_ctl waits up to 60 s for the server to be ready; the longer 90 s limit leaves it time to
  // report its own timeout. The log sits in the socket directory, where the cluster's user may
  // write.
  CommandOutcome started = runCommand({binDir_ + "/pg_ctl", "-D", dataDir(), "-l",
                                       socketDir() + "/server.log", "-w", "-t", "60", "start"},
                                      90s, runAs, dir_->path().string());
  if (started.status != 0) {
    std::string log;
    std::ifstream in(socketDir() + "/server.log");
    // Reads up to a NUL byte, which for a text log means the whole file.
    std::getline(in, log, '\0');
    throw std::runtime_error("pg_ctl start failed:\n" + started.output + "\n" + log);
  }
  running_ = true;
}

void PgCluster::stopServer(const char* mode) {
  std::optional<RunAs> runAs;
  if (runAsUser_) runAs = clusterUser();
  CommandOutcome stopped =
      runCommand({binDir_ + "/pg_ctl", "-D", dataDir(), "-m", mode, "-w", "-t", "60", "stop"}, 90s,
                 runAs, dir_->path().string());
  // Cleared before the status is checked, so the destructor makes no second attempt after a failed
  // stop.
  running_ = false;
  if (stopped.status != 0) throw std::runtime_error("pg_ctl stop failed:\n" + stopped.output);
}

// Fast mode disconnects the sessions and ends with a shutdown checkpoint, which leaves the data
// files consistent for takeFileBackup().
void PgCluster::stop() { stopServer("fast"); }

void PgCluster::restart() {
  // A cluster that is already stopped is simply started, as after restoreFileBackup().
  if (running_) stop();
  startServer();
}

// pg_resetwal sets the next id; the server then reads the commit-log page of
// that id, so its segment must exist: each 8 KiB page holds the status of
// 32,768 transactions (2 bits each), 32 pages make a segment of 1,048,576 ids,
// named by its number in four hex digits. Rows of initdb's ids would look as
// if made in the future once the counter is more than 2^31 ids ahead of them,
// so they are frozen before (template0 admits no connection and is never used
// by the tests; the shared catalogs are frozen with every database).
void PgCluster::moveTransactionIds(uint32_t next) {
  // VACUUM cannot run inside a transaction block, so it is sent as a statement alone. Databases
  // created later are copied from template1 by default and inherit its frozen rows.
  for (const char* db : {"template1", "postgres"}) superuserExec(db, "VACUUM FREEZE");
  stopServer("fast");

  std::optional<RunAs> runAs;
  if (runAsUser_) runAs = clusterUser();
  constexpr uint32_t kIdsPerSegment = 8192 * 4 * 32;
  char segment[16];
  // For `next` = 3000000000 the division gives 2861, hex B2D, so the file is "0B2D". The largest
  // 32-bit id gives 4095, "0FFF", so four digits are enough.
  std::snprintf(segment, sizeof segment, "%04X", next / kIdsPerSegment);
  const std::string segmentPath = dataDir() + "/pg_xact/" + segment;
  // A segment that exists holds real transaction statuses and is kept. A new one is 8192 * 32 =
  // 262144 zero bytes, which record neither a commit nor an abort for its ids.
  if (!fs::exists(segmentPath)) {
    std::ofstream out(segmentPath, std::ios::binary);
    const std::string zeros(8192 * 32, '\0');
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    // Closing flushes the buffer, so a write that fails only then is still caught by the test
    // below.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + segmentPath);
    fs::permissions(segmentPath, fs::perms::owner_read | fs::perms::owner_write);
    // A file made by root has to be handed over, or the server's user could not open it.
    if (runAs && ::chown(segmentPath.c_str(), runAs->uid, runAs->gid) != 0) {
      throw std::runtime_error("cannot hand " + segmentPath + " to " + kClusterUser);
    }
  }
  CommandOutcome reset =
      runCommand({binDir_ + "/pg_resetwal", "-x", std::to_string(next), "-D", dataDir()}, 60s,
                 runAs, dir_->path().string());
  if (reset.status != 0) throw std::runtime_error("pg_resetwal failed:\n" + reset.output);
  startServer();
}

std::string PgCluster::backupDir() const { return (dir_->path() / "backup").string(); }

void PgCluster::takeFileBackup() {
  if (running_) throw std::runtime_error("a file backup needs the cluster stopped");
  // An earlier backup has to go first: cp would otherwise put the copy inside the existing
  // directory, as backup/data.
  fs::remove_all(backupDir());
  // cp -a keeps the owner, which the server checks.
  CommandOutcome copied = runCommand({"cp", "-a", dataDir(), backupDir()}, 120s);
  if (copied.status != 0) throw std::runtime_error("cannot copy the data:\n" + copied.output);
}

void PgCluster::restoreFileBackup() {
  if (running_) throw std::runtime_error("a restore needs the cluster stopped");
  if (!fs::exists(backupDir())) throw std::runtime_error("no file backup to restore");
  // The old data is removed first because a rename onto a directory that is not empty fails. The
  // rename uses the backup up, so a second restore needs a new takeFileBackup().
  fs::remove_all(dataDir());
  fs::rename(backupDir(), dataDir());
}

std::string PgCluster::superuserConnectionString(const std::string& db) const {
  // libpq takes a host that starts with a slash as a socket directory. Such connections match the
  // "local" line of pg_hba.conf, so no password is given.
  return "host=" + quoteLiteral(socketDir()) + " port=" + std::to_string(port_) +
         " user=" + kSuperuser + " dbname=" + quoteLiteral(db) + " connect_timeout=30";
}

Rows PgCluster::superuserExec(const std::string& db, const std::string& sql) {
  std::unique_ptr<PGconn, ConnFinish> conn(PQconnectdb(superuserConnectionString(db).c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("connect to " + db + ": " +
                             trimmedMessage(PQerrorMessage(conn.get())));
  }
  // When `sql` holds several statements, PQexec returns only the last result, and it runs them as
  // one transaction unless they contain transaction commands.
  std::unique_ptr<PGresult, ResultClear> result(PQexec(conn.get(), sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  // An empty statement is accepted and gives no rows. A null result counts as PGRES_FATAL_ERROR,
  // so it ends up here and takes its text from the connection.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY) {
    throw std::runtime_error(result ? trimmedMessage(PQresultErrorMessage(result.get()))
                                    : trimmedMessage(PQerrorMessage(conn.get())));
  }
  return rowsOf(result.get());
}

void PgCluster::createRole(const std::string& user, const std::string& password) {
  // Roles belong to the whole cluster, so the database connected to makes no difference.
  superuserExec("postgres", "CREATE ROLE " + quoteIdentifier(user) + " LOGIN PASSWORD " +
                                quoteLiteral(password));
}

void PgCluster::createDatabase(const std::string& name, const std::string& owner) {
  // CREATE DATABASE cannot run inside a transaction block, so it is sent alone. The owner role has
  // to exist already.
  superuserExec("postgres",
                "CREATE DATABASE " + quoteIdentifier(name) + " OWNER " + quoteIdentifier(owner));
}

void PgCluster::applySchema(const std::string& db) {
  Rows owner = superuserExec(
      db, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = current_database()");
  const std::string role = owner.at(0).at(0).value();
  // Both parts go in one call because SET ROLE ends with the connection. Under that role the
  // schema's objects belong to the database's owner, not to the superuser.
  superuserExec(db, "SET ROLE " + quoteIdentifier(role) + ";\n" + schemaSql());
}

ServiceConfiguration PgCluster::settingsFor(const std::string& user, const std::string& password,
                                            const std::string& db) const {
  // Only user, password and database are filled in; host and port travel as PGHOST and PGPORT,
  // through environment() or becomeThisProcessDatabase().
  ServiceConfiguration settings;
  settings.DBUser = user;
  settings.DBPassword = password;
  settings.DBName = db;
  return settings;
}

std::vector<std::string> PgCluster::environment() const {
  // The "NAME=value" form is the one ChildProcess takes in Options::environment.
  return {"PGHOST=" + host(), "PGPORT=" + std::to_string(port_)};
}

void PgCluster::becomeThisProcessDatabase() {
  // setenv is not safe while other threads read the environment, so this belongs before they
  // start. The destructor removes both variables again.
  setenv("PGHOST", host().c_str(), 1);
  setenv("PGPORT", std::to_string(port_).c_str(), 1);
  processDatabase_ = true;
}

Rows PgCluster::tableRows(const std::string& db, const std::string& table) {
  // The column list fixes the order of values in each row and tells a missing table, which throws,
  // from an empty one, which gives no rows.
  Rows columns = superuserExec(
      db,
      "SELECT column_name FROM information_schema.columns WHERE table_schema = 'public' AND "
      "table_name = " +
          quoteLiteral(table) + " ORDER BY ordinal_position");
  if (columns.empty()) throw std::runtime_error("no table " + table + " in " + db);
  std::string select = "SELECT ";
  std::string order = " ORDER BY ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) {
      select += ", ";
      order += ", ";
    }
    select += quoteIdentifier(columns[i].at(0).value()) + "::text";
    // Sorts by position in the select list, that is by the text values, so "10" comes before "9".
    // Columns id and name give SELECT "id"::text, "name"::text with ORDER BY 1, 2; sorting by
    // every column makes the result independent of the order in which rows are stored.
    order += std::to_string(i + 1);
  }
  return superuserExec(db, select + " FROM " + quoteIdentifier(table) + order);
}

}  // namespace repl::testing
