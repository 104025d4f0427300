// The configuration record of both programs and its loader. The file holds one
// JSON object (or null); keys match fields without regard to letter case, the
// later of two equal keys wins, null and absent keys keep the empty value,
// unknown keys are ignored, values must have exactly their field's form.
// Every call reads the file afresh; no state is kept, so any number of threads
// may load at once, each into its own record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace repl {

struct ServiceConfiguration {
  std::string CAKeyFile;
  std::string MyCertificateFile;
  std::string MyKeyFile;
  std::vector<std::string> ValidPeers;
  std::string ServiceAddress;
  std::string DBUser;
  std::string DBPassword;
  std::string DBName;
  int64_t Interval = 0;
  // Seconds between the client's reconciliation passes, which read every
  // kind's full list even where an incremental one would do; 0: every pass.
  int64_t FullPassEvery = 3600;
  // Whether this program offers (server) or uses (client) the protocol's
  // negotiated extensions; a file without the key keeps them on.
  bool ProtocolExtensions = true;
  // Where the metrics are served over plain HTTP ("127.0.0.1:9464"); empty:
  // nothing more listens.
  std::string MetricsAddress;
  // Where the client keeps its lists' positions across restarts; empty:
  // "client-state.json" in the working directory.
  std::string StateFile;

  // The server's limits on what its clients may hold (read at start; see the
  // README's "Limits the server keeps"). Sizes in bytes, times in seconds.
  // Streamed lists sent at once, reading or sending; past them a list is
  // answered 503 (0: every one).
  int64_t MaxStreams = 16;
  // A streamed list is read into a spool: this much in memory, the rest in
  // an unlinked file of SpoolDirectory (empty: $TMPDIR, else /var/tmp); at
  // most SpoolStreamBytes per list, SpoolTotalBytes for all of them.
  int64_t SpoolMemoryBytes = int64_t{4} << 20;
  int64_t SpoolStreamBytes = int64_t{1} << 30;
  int64_t SpoolTotalBytes = int64_t{4} << 30;
  std::string SpoolDirectory;
  // Whole answers, and streamed lists once their spool is ready, must be
  // taken at AnswerMinimumRate bytes a second on average after a grace of
  // AnswerGraceSeconds; a spool is held SpoolHoldSeconds at most.
  int64_t AnswerMinimumRate = 16384;
  int64_t AnswerGraceSeconds = 60;
  int64_t SpoolHoldSeconds = 3600;
  // A connection idle between requests is closed after this long; past
  // MaxConnections connections after their handshake, the longest idle goes.
  int64_t IdleConnectionSeconds = 600;
  int64_t MaxConnections = 1024;
  // Connections to the source database open at once, for every route; a
  // request waits up to SourceWaitSeconds for one.
  int64_t SourceConnections = 24;
  int64_t SourceWaitSeconds = 60;

  friend bool operator==(const ServiceConfiguration&, const ServiceConfiguration&) = default;
};

// Decodes the file's content into `settings`. The error's text is the
// decoder's message (what follows "Bad json: ").
Status decodeConfiguration(std::string_view content, ServiceConfiguration& settings);

// Reads and decodes the file at `path`. The error's text is complete:
// "ReadFile: ..." or "Bad json: ...".
Status loadConfiguration(const std::string& path, ServiceConfiguration& settings);

// Loads the file at `path`; when that fails, writes the dated line
// ("2014/03/07 09:05:02 ReadFile: ...", local time) to standard error and ends
// the process at once with exit status 1.
void ConfigFrom(ServiceConfiguration& settings, const std::string& path);

// "2014/03/07 09:05:02 " for the current local time.
std::string localLogLinePrefix();

}  // namespace repl
