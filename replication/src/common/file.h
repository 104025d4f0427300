// Reading a whole file, as the programs do with their configuration and their
// PEM files. Stateless; thread-safe.
#pragma once

#include <string>

#include "common/status.h"

namespace repl {

// The whole content of the file; the error names the step, the path and the
// cause ("open server.json: No such file or directory").
StatusOr<std::string> readWholeFile(const std::string& path);

}  // namespace repl
