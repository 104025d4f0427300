// Reading a whole file, as the programs do with their configuration and their
// PEM files; and replacing one whole, so that a crash at any moment leaves
// either the old content or the new. Stateless; thread-safe (two writers of
// one path at once leave one of their contents).
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace repl {

// The whole content of the file; the error names the step, the path and the
// cause ("open server.json: No such file or directory").
StatusOr<std::string> readWholeFile(const std::string& path);

// Writes `content` to a new file beside `path` (mode 0600), flushes it to
// the disk, renames it over `path` and flushes the directory. The error names
// the step, the path and the cause; a failure leaves `path` as it was and no
// new file behind.
Status replaceWholeFile(const std::string& path, std::string_view content);

}  // namespace repl
