// The local store: the client's own PostgreSQL database, the target of
// replication. It only looks records up by their identity and inserts whole
// records; nothing is updated or deleted.
//
// A pass keeps one PassStore: one connection, made at the pass's first
// statement and closed with the pass, with
// synchronous_commit off for its own session (safe because replication is
// idempotent: a commit lost in a crash of the target is listed as missing and
// fetched again by the next pass), and its statements prepared once. The
// pass's own steps (itemExists, saveBoundInsert) raise their failures under
// the labels "Queryx" and "execInsert" (client/labels.h); everything else
// returns a status, which whoever asked may fall back from.
//
// A PassStore is used by one thread at a time; the free functions share nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/database.h"
#include "common/kind.h"

namespace repl::client {

class CopyRows;

// The values of the record's identity: the parameters of its kind's lookup.
StatusOr<std::vector<TextParam>> lookupParameters(const AnyRecord& item);

class PassStore {
 public:
  explicit PassStore(const ServiceConfiguration& settings);

  Database& database() { return db_; }

  // The type names the database infers for the kind's lookup parameters
  // (e.g. "cstring" for a key read through uuid_in, the column's own type for
  // a time), asked once per kind; the error when the database can't say.
  const StatusOr<std::vector<std::string>>& lookupTypes(Kind kind);

 private:
  Database db_;
  PerKind<std::optional<StatusOr<std::vector<std::string>>>> types_;
};

// Whether the target holds the record by its identity: its kind's lookup
// finds it at least once. (A record held twice counts as held, so that a pass
// never inserts yet another copy of it.)
bool itemExists(const AnyRecord& item, PassStore& store);

// For records of one kind at once, whether the target holds each, by exactly
// the rule of itemExists: one statement over all their keys, which the
// database converts as it does the lookup's parameters. The statement's error
// when it failed for any reason; asking one record at a time then raises the
// failure at the record that causes it.
StatusOr<std::vector<bool>> itemsExist(const std::vector<AnyRecord>& items, PassStore& store);

// The rows of the kind's table in the target as the planner estimates them:
// the density of the last analysis times the table's present size
// (statistics can be far behind a table just filled), and where no analysis
// found a row (never analysed, or while the table was being filled) at most
// a row per 40 bytes (a row of a uuid alone takes more).
StatusOr<double> estimatedRows(Kind kind, PassStore& store);

// The record bound to its kind's insert statement (the statement's text lives as long as the
// program); the error is the binding's. With `bytes`, the kind's bytes member
// takes them (a binary value, moved in) through its bytes insert.
StatusOr<BoundStatement> boundInsert(const AnyRecord& item,
                                     std::optional<std::string> bytes = std::nullopt);
// Runs one bound insert.
void saveBoundInsert(const BoundStatement& insert, PassStore& store);
// Runs the bound inserts in one transaction and one round trip, all of them
// or none, in two steps (Database::sendAsOneTransaction, finishTransaction):
// nothing else may use the store in between.
Status sendAllOrNone(const std::vector<BoundStatement>& inserts, PassStore& store);
Status finishAllOrNone(PassStore& store);
// The same for the rows of a kind's inserts copied in (client/copy_rows.h):
// `rows` is the COPY's whole data.
Status sendCopy(const CopyRows& copy, std::string_view rows, PassStore& store);
Status finishCopy(PassStore& store);

}  // namespace repl::client
