// The bounds the server keeps on what its clients may hold, read once from
// "server.json" at start (absent keys keep their defaults, see
// common/config.h): how many streamed lists run at once and how much of
// them may wait in spools, how fast an answer must be taken, how long a
// connection may idle between requests and how many may be open, and how
// many source connections the server uses at once.
// A plain value; thread-safe to read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/config.h"
#include "common/status.h"

namespace repl::server {

struct ServerLimits {
  std::size_t maxStreams = 16;
  std::size_t spoolMemoryBytes = std::size_t{4} << 20;
  std::size_t spoolStreamBytes = std::size_t{1} << 30;
  std::size_t spoolTotalBytes = std::size_t{4} << 30;
  std::string spoolDirectory = "/var/tmp";
  std::size_t answerMinimumRate = 16384;  // bytes a second
  std::chrono::seconds answerGrace{60};
  std::chrono::seconds spoolHold{3600};
  std::chrono::seconds idleConnection{600};
  std::size_t maxConnections = 1024;
  std::size_t sourceConnections = 24;
  std::chrono::seconds sourceWait{60};

  // The time an answer of `bytes` may take to be written whole: the grace,
  // and the bytes at the minimum rate.
  std::chrono::steady_clock::duration answerTime(std::size_t bytes) const;
};

// The limits `settings` names; an error for a value out of its range (a
// negative MaxStreams, a zero or negative size, time or count elsewhere).
// An empty SpoolDirectory is $TMPDIR, else /var/tmp.
StatusOr<ServerLimits> serverLimitsOf(const ServiceConfiguration& settings);

}  // namespace repl::server
