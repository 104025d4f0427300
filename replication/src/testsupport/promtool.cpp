/*
 * Locates promtool and runs its metrics check on a text passed through a temporary file.
 */
#include "testsupport/promtool.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "testsupport/temp_dir.h"

namespace repl::testing {

std::string promtoolBinary() {
  for (const char* path : {"/usr/bin/promtool", "/usr/local/bin/promtool"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

CommandOutcome checkMetrics(const std::string& text) {
  const std::string promtool = promtoolBinary();
  if (promtool.empty()) {
    throw std::runtime_error("promtool is not installed (scripts/install-deps installs it)");
  }
  // Lives until the command has returned, as the shell opens the file by path. Both paths reach
  // the script as $0 and $1, so their characters are never parsed as shell code.
  TempDir dir("promtool");
  const std::string file = dir.write("metrics.txt", text);
  // promtool reads the text on its standard input only.
  return runCommand({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", promtool, file},
                    std::chrono::seconds(30));
}

}  // namespace repl::testing
