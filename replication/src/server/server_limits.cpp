/*
 * Turns the integer settings read from the configuration into typed limits, and works out from
 * them how long one answer may take. Values are range-checked before any of them is converted, so
 * the caller gets either a complete ServerLimits or an error that names the setting, its value and
 * the range it broke.
 */
#include "server/server_limits.h"

#include <string_view>

#include "common/spool_file.h"

namespace repl::server {
namespace {

Error outOfRange(std::string_view name, int64_t value, std::string_view range) {
  return Error{std::string(name) + " is " + std::to_string(value) + ": it must be " +
               std::string(range)};
}

}  // namespace

// Dividing as doubles keeps fractions of a second. With the defaults, 1048576 bytes at 16384 a
// second take 64 seconds, and the 60 of grace make 124. The rate must not be zero, which
// serverLimitsOf ensures for the values it accepts.
std::chrono::steady_clock::duration ServerLimits::answerTime(std::size_t bytes) const {
  const double seconds = static_cast<double>(bytes) / static_cast<double>(answerMinimumRate);
  return answerGrace + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
}

StatusOr<ServerLimits> serverLimitsOf(const ServiceConfiguration& settings) {
  struct Positive {
    std::string_view name;
    int64_t value;
  };
  // The order here decides which setting is reported when several are out of range, since the loop
  // stops at the first.
  const Positive positives[] = {
      {"SpoolMemoryBytes", settings.SpoolMemoryBytes},
      {"SpoolStreamBytes", settings.SpoolStreamBytes},
      {"SpoolTotalBytes", settings.SpoolTotalBytes},
      {"AnswerMinimumRate", settings.AnswerMinimumRate},
      {"AnswerGraceSeconds", settings.AnswerGraceSeconds},
      {"SpoolHoldSeconds", settings.SpoolHoldSeconds},
      {"IdleConnectionSeconds", settings.IdleConnectionSeconds},
      {"MaxConnections", settings.MaxConnections},
      {"SourceConnections", settings.SourceConnections},
      {"SourceWaitSeconds", settings.SourceWaitSeconds},
  };
  // This has to run before the casts below: a -1 cast to std::size_t would become a huge limit
  // instead of an error.
  for (const Positive& setting : positives) {
    if (setting.value <= 0) return outOfRange(setting.name, setting.value, "positive");
  }
  // Checked apart from the table because zero is accepted here.
  if (settings.MaxStreams < 0) return outOfRange("MaxStreams", settings.MaxStreams, "0 or more");

  ServerLimits limits;
  limits.maxStreams = static_cast<std::size_t>(settings.MaxStreams);
  limits.spoolMemoryBytes = static_cast<std::size_t>(settings.SpoolMemoryBytes);
  limits.spoolStreamBytes = static_cast<std::size_t>(settings.SpoolStreamBytes);
  limits.spoolTotalBytes = static_cast<std::size_t>(settings.SpoolTotalBytes);
  limits.answerMinimumRate = static_cast<std::size_t>(settings.AnswerMinimumRate);
  limits.answerGrace = std::chrono::seconds(settings.AnswerGraceSeconds);
  limits.spoolHold = std::chrono::seconds(settings.SpoolHoldSeconds);
  limits.idleConnection = std::chrono::seconds(settings.IdleConnectionSeconds);
  limits.maxConnections = static_cast<std::size_t>(settings.MaxConnections);
  limits.sourceConnections = static_cast<std::size_t>(settings.SourceConnections);
  limits.sourceWait = std::chrono::seconds(settings.SourceWaitSeconds);
  limits.spoolDirectory =
      settings.SpoolDirectory.empty() ? temporaryDirectory() : settings.SpoolDirectory;
  return limits;
}

}  // namespace repl::server
