#include "client/target_identity.h"

#include <charconv>
#include <string_view>

namespace repl::client {
namespace {

// The timeline is the one WAL is inserted on now (the first eight hex digits
// of the current segment's name): a promoted target's new timeline shows at
// once, before any checkpoint records it.
constexpr std::string_view kIdentityStatement =
    "select (select system_identifier from pg_control_system())::text, "
    "substr(pg_walfile_name(pg_current_wal_insert_lsn()), 1, 8), d.oid::text, d.xmin::text, "
    "(pg_current_wal_insert_lsn() - '0/0'::pg_lsn)::text "
    "from pg_database d where d.datname = current_database()";

bool decimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class Number>
bool parse(std::string_view text, Number& value, int base) {
  auto [end, errc] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return !text.empty() && errc == std::errc() && end == text.data() + text.size();
}

}  // namespace

StatusOr<TargetIdentity> readTargetIdentity(Database& db) {
  StatusOr<QueryResult> rows = db.query(kIdentityStatement);
  if (!rows) return rows.error();
  const QueryResult& result = rows.value();
  if (result.rowCount() != 1 || result.columnCount() != 5) {
    return Error{"the target's identity: no row for the database"};
  }
  for (int column = 0; column < 5; ++column) {
    if (result.isNull(0, column)) return Error{"the target's identity: a value is NULL"};
  }
  TargetIdentity identity;
  identity.system = std::string(result.value(0, 0));
  identity.database = std::string(result.value(0, 2));
  identity.created = std::string(result.value(0, 3));
  if (!decimal(identity.system) || !decimal(identity.database) || !decimal(identity.created) ||
      !parse(result.value(0, 1), identity.timeline, 16) ||
      !parse(result.value(0, 4), identity.walPosition, 10)) {
    return Error{"the target's identity doesn't read"};
  }
  return identity;
}

bool sameTargetNotOlder(const TargetIdentity& kept, const TargetIdentity& now) {
  return kept.system == now.system && kept.timeline == now.timeline &&
         kept.database == now.database && kept.created == now.created &&
         now.walPosition >= kept.walPosition;
}

}  // namespace repl::client
