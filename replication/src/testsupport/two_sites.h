// Two sites for end-to-end runs of both programs: a source and a target
// PostgreSQL cluster holding the seven tables, certificates for the server
// (on 127.0.0.1) and for the client ("replica-client") from one authority,
// the configuration files of both programs, and the programs themselves,
// which a test may start, kill and start again. Their system-log reports are
// captured where private mount namespaces are permitted.
//
// Not thread-safe: one test thread drives it. The captures may be read from
// any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/certs.h"
#include "testsupport/child_process.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/syslog_capture.h"
#include "testsupport/temp_dir.h"

namespace repl::testing {

// The seven tables, in the order in which a pass syncs them.
extern const std::vector<std::string> kReplicatedTables;

// Waits (bounded) until `done` holds; returns whether it did.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

// One system-log report of a program.
struct Report {
  int priority;
  std::string message;  // without the datagram's line end
  std::string raw;      // as sent
};
// The reports of `tag` among captured datagrams, in arrival order.
std::vector<Report> reportsOf(const std::vector<std::string>& datagrams, const std::string& tag);
int countStarting(const std::vector<Report>& reports, const std::string& prefix);

// Waits (bounded, 20 s) until something accepts connections on `port` of
// 127.0.0.1; false once `server` has ended or the time ran out.
bool waitUntilListening(ChildProcess& server, int port);

// A cluster where `role` (with `password`) owns the database "wiki" holding
// the seven tables: the source of a server under test.
std::unique_ptr<PgCluster> startWikiCluster(PgCluster::Options options, const std::string& role,
                                            const std::string& password);

class TwoSites {
 public:
  struct Options {
    int interval = 1;              // the client's Interval, seconds
    std::string timezone = "UTC";  // of both clusters
    // Each program's ProtocolExtensions; written to its file only when false.
    bool serverExtensions = true;
    bool clientExtensions = true;
    CertSpec::KeyType clientKey = CertSpec::kEcdsaP256;
  };

  // Makes the certificates and both clusters with the schema; starts nothing
  // else. Throws std::runtime_error when a part can't be made.
  explicit TwoSites(Options options);
  ~TwoSites();
  TwoSites(const TwoSites&) = delete;
  TwoSites& operator=(const TwoSites&) = delete;

  PgCluster& source() { return *source_; }
  PgCluster& target() { return *target_; }
  const TempDir& dir() const { return *dir_; }
  const Issued& authority() const { return root_; }
  const Issued& serverCertificate() const { return serverCert_; }
  const Issued& clientCertificate() const { return clientCert_; }
  int serverPort() const { return port_; }

  // Starts `server` on its port and waits (bounded) until it accepts
  // connections; returns false (with its standard error in `why`) otherwise.
  bool startServer(std::string* why = nullptr);
  // Rewrites server.json to name the source cluster's database `db` instead
  // of "wiki" (the running server reads it again for its next request; a
  // later start writes "wiki" again).
  void pointServerAt(const std::string& db);
  // Starts `client`, dialling `serviceAddress` (empty: the server).
  void startClient(const std::string& serviceAddress = "");
  // Ends the program with SIGKILL and reaps it.
  void killServer();
  void killClient();
  // Further members of server.json and client.json (",\"Name\":value..."),
  // written at the programs' next starts.
  void setExtraSettings(std::string server, std::string client);
  ChildProcess* server() { return server_.get(); }
  ChildProcess* client() { return client_.get(); }

  bool reportsCaptured() const { return capturing_; }
  // The captures themselves; null without captures.
  SyslogCapture* serverLog() const { return serverLog_.get(); }
  SyslogCapture* clientLog() const { return clientLog_.get(); }
  // Empty without captures.
  std::vector<Report> clientReports() const;
  std::vector<Report> serverReports() const;
  void clearReports();
  // Waits (bounded) until the client's reports satisfy `done`; false when
  // reports aren't captured or the time ran out.
  bool waitForClientReports(const std::function<bool(const std::vector<Report>&)>& done,
                            std::chrono::milliseconds limit);
  // Clears the captures and waits (bounded) for the client's next whole pass:
  // its reports from one "Syncing wikis..." up to the next. The first start
  // seen may belong to a pass already under way, so the pass is the one after
  // it. Nothing when reports aren't captured or the time ran out.
  std::optional<std::vector<Report>> nextWholePass(std::chrono::milliseconds limit);

  // Every table of the target holds exactly the rows of the source: none
  // missing, none twice.
  bool tablesMatch();
  // The tables that differ, with row counts at both sites; empty when none.
  std::string tableDifferences();

  // A configuration file naming the authority, `own` certificate and key,
  // `serviceAddress`, the database role and the wiki database, and `extra`
  // members (",\"Interval\":1").
  std::string configuration(const Issued& own, const std::string& user, const std::string& password,
                            const std::string& serviceAddress, const std::string& extra) const;

 private:
  Options options_;
  std::unique_ptr<TempDir> dir_;
  bool capturing_ = false;
  std::unique_ptr<SyslogCapture> serverLog_, clientLog_;
  Issued root_, serverCert_, clientCert_;
  std::unique_ptr<PgCluster> source_, target_;
  int port_ = 0;
  void writeServerConfiguration(const std::string& db);

  std::string serverExtra_, clientExtra_;
  std::unique_ptr<ChildProcess> server_, client_;
};

}  // namespace repl::testing
