// The key columns of a kind whose lookup compares each of them for equality
// with a uuid read through uuid_in ("column=uuid_in($1)") or with a time
// ("column=$2"): there a listed key can be given to the database as the
// bytes the lookup's text reads as (key_bytes.h) rather than as that text.
// Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/key_bytes.h"
#include "common/kind.h"

namespace repl::client {

struct KeyColumns {
  std::vector<std::string> names;        // the table's columns, in the lookup's order
  std::vector<KeyForm> forms;            // how each is compared
  std::vector<std::string> columnTypes;  // what the columns must be for that
};

// The kind's key columns given the types the database infers for its
// lookup's parameters (PassStore::lookupTypes); nothing where any parameter
// is compared otherwise.
std::optional<KeyColumns> keyColumns(Kind kind, const std::vector<std::string>& parameterTypes);

}  // namespace repl::client
