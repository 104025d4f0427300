// Runs a helper program (initdb, pg_ctl, useradd) to its end, optionally as
// another user, with its output collected. Used by the fixtures, not by tests.
// Stateless; thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace repl::testing {

struct RunAs {
  uid_t uid;
  gid_t gid;
};

struct CommandOutcome {
  // Exit status, or minus the signal; -1000 when the time ran out (the program
  // was killed).
  int status = 0;
  std::string output;  // standard output and error together
};

// Runs `argv[0]` (found on PATH when it has no slash) with `argv`, in
// `workingDirectory` (current when empty), waiting at most `timeout`.
// Throws std::runtime_error when it cannot be started.
CommandOutcome runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::optional<RunAs>& runAs = std::nullopt,
                          const std::string& workingDirectory = "");

}  // namespace repl::testing
