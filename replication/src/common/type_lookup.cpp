/*
 * Finds type names in two round trips: libpq describes the prepared statement and yields type
 * oids, then a second query turns them into names. Parameters and columns share this path and
 * differ only in the libpq accessors passed in. The first error ends the lookup and is returned.
 */
#include "common/type_lookup.h"

#include "common/statements.h"

namespace repl {
namespace {

// The names of the types `oids` ("{25,2950}"), in order.
StatusOr<std::vector<std::string>> typeNames(Connection& connection, const std::string& oids) {
  // Numbering the elements and sorting by that number keeps the names in the order of the oids,
  // and a repeated oid keeps its own row: {25,25} gives text twice.
  StatusOr<QueryResult> names = runStatement(
      connection,
      "select format_type(t, NULL) from unnest($1::oid[]) with ordinality as u(t, n) order by n",
      {oids});
  if (!names) return names.error();
  std::vector<std::string> types;
  for (int row = 0; row < names.value().rowCount(); ++row) {
    types.emplace_back(names.value().value(row, 0));
  }
  return types;
}

// The names of the types that the prepared statement's description gives
// for its parameters or its columns (`count` and `type` read which).
StatusOr<std::vector<std::string>> describedTypes(Connection& connection,
                                                  std::string_view statement,
                                                  int (*count)(const PGresult*),
                                                  Oid (*type)(const PGresult*, int)) {
  StatusOr<QueryResult> described = describePrepared(connection, statement);
  if (!described) return described.error();
  // With nothing to look up this stays {}, which yields no rows and so an empty list.
  std::string oids = "{";
  for (int i = 0; i < count(described.value().get()); ++i) {
    if (i > 0) oids += ',';
    oids += std::to_string(type(described.value().get(), i));
  }
  return typeNames(connection, oids + '}');
}

}  // namespace

StatusOr<QueryResult> describePrepared(Connection& connection, std::string_view statement) {
  // Describing needs the statement's name on the server, so it must be prepared on this same
  // connection first.
  StatusOr<std::string> name = connection.prepared(statement);
  if (!name) return name.error();
  return connection.finish(PQdescribePrepared(connection.get(), name.value().c_str()));
}

StatusOr<std::vector<std::string>> parameterTypes(Connection& connection,
                                                  std::string_view statement) {
  return describedTypes(connection, statement, &PQnparams, &PQparamtype);
}

StatusOr<std::vector<std::string>> columnTypes(Connection& connection, std::string_view statement) {
  return describedTypes(connection, statement, &PQnfields, &PQftype);
}

}  // namespace repl
