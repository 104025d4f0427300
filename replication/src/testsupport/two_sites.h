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
};
// The reports of `tag` among captured datagrams, in arrival order.
std::vector<Report> reportsOf(const std::vector<std::string>& datagrams, const std::string& tag);
int countStarting(const std::vector<Report>& reports, const std::string& prefix);

class TwoSites {
 public:
  struct Options {
    int interval = 1;              // the client's Interval, seconds
    std::string timezone = "UTC";  // of both clusters
    // Each program's ProtocolExtensions; written to its file only when false.
    bool serverExtensions = true;
    bool clientExtensions = true;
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
  // Empty without captures.
  std::vector<Report> clientReports() const;
  std::vector<Report> serverReports() const;
  void clearReports();
  // Waits (bounded) until the client's reports satisfy `done`; false when
  // reports aren't captured or the time ran out.
  bool waitForClientReports(const std::function<bool(const std::vector<Report>&)>& done,
                            std::chrono::milliseconds limit);

  // Every table of the target holds exactly the rows of the source: none
  // missing, none twice.
  bool tablesMatch();
  // The tables that differ, with row counts at both sites; empty when none.
  std::string tableDifferences();

 private:
  std::string configuration(const Issued& own, const std::string& user, const std::string& password,
                            const std::string& serviceAddress, const std::string& extra) const;

  Options options_;
  std::unique_ptr<TempDir> dir_;
  bool capturing_ = false;
  std::unique_ptr<SyslogCapture> serverLog_, clientLog_;
  Issued root_, serverCert_, clientCert_;
  std::unique_ptr<PgCluster> source_, target_;
  int port_ = 0;
  std::string serverExtra_, clientExtra_;
  std::unique_ptr<ChildProcess> server_, client_;
};

}  // namespace repl::testing
