// Prometheus's own checker of the text exposition format: `promtool check
// metrics` run on a text, for tests of what the programs serve on their
// metrics endpoints. Stateless; thread-safe.
#pragma once

#include <string>

#include "testsupport/run_command.h"

namespace repl::testing {

// Where promtool is (Debian's prometheus package); empty when it isn't installed.
std::string promtoolBinary();

// Runs `promtool check metrics` on `text` (bounded in time): status 0 when
// it parses and passes promtool's lint, its complaints in the output
// otherwise. Throws std::runtime_error when promtool can't be run.
CommandOutcome checkMetrics(const std::string& text);

}  // namespace repl::testing
