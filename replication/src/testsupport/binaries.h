// Where the built programs and the source tree are, for tests that run the
// real binaries or read files of the repository.
// Stateless; thread-safe.
#pragma once

#include <string>

namespace repl::testing {

// The built `server` program.
std::string serverBinary();
// The built `client` program.
std::string clientBinary();
// The top of the source tree.
std::string sourceDir();
// The text of deploy/schema.sql: the seven tables.
std::string schemaSql();

}  // namespace repl::testing
