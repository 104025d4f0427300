// What identifies the target database a client's kept positions were earned
// in, and how far its history had come: the cluster's system identifier, the
// timeline its WAL is written on, the database's oid and the transaction id
// that made its pg_database row (a database dropped and made again under the
// same oid differs), and the WAL insert position when it was read.
//
// Kept positions hold for a target only while it is provably the one they
// were earned in and holds at least what it held then: the same cluster,
// database and timeline, and a WAL position not behind the kept one. A
// target restored from an older file copy has gone back in its WAL; one
// restored from a backup through archive recovery, or a promoted standby,
// writes on a new timeline; another database or cluster differs in the rest.
//
// Plain values and stateless functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "common/database.h"
#include "common/status.h"

namespace repl::client {

struct TargetIdentity {
  std::string system;  // decimal, as the database writes it
  std::uint64_t timeline = 0;
  std::string database;  // oid, decimal
  std::string created;   // xmin of the database's row, decimal
  std::uint64_t walPosition = 0;

  bool operator==(const TargetIdentity&) const = default;
};

// The target's identity and WAL position now, read on `db` (a role that may
// log in to the database is enough).
StatusOr<TargetIdentity> readTargetIdentity(Database& db);

// Whether positions kept with `kept` hold for the target as it is `now`.
bool sameTargetNotOlder(const TargetIdentity& kept, const TargetIdentity& now);

}  // namespace repl::client
