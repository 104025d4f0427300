/*
 * Builds paths from two macros set by the build, REPLICATION_BIN_DIR and REPLICATION_SOURCE_DIR,
 * without checking that they exist; schemaSql alone opens its file, and throws if it can't.
 */
#include "testsupport/binaries.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace repl::testing {

std::string serverBinary() { return std::string(REPLICATION_BIN_DIR) + "/server"; }

std::string clientBinary() { return std::string(REPLICATION_BIN_DIR) + "/client"; }

std::string sourceDir() { return REPLICATION_SOURCE_DIR; }

std::string schemaSql() {
  const std::string path = sourceDir() + "/deploy/schema.sql";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace repl::testing
