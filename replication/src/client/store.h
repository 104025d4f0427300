// The local store: the client's own PostgreSQL database, the target of
// replication. It only looks records up by their identity and inserts whole
// records; nothing is updated or deleted. Every call opens its own database
// handle and connection and closes both before it returns, by a normal return
// or by a raised failure ("Queryx", "execInsert").
//
// Stateless; each call uses only its own handle.
#pragma once

#include <cstdint>

#include "common/config.h"
#include "common/database.h"
#include "common/records.h"

namespace repl::client {

// A handle over the configured database; it connects at its first statement.
// (libpq needs no set-up that could fail here, so "sql.Open" never fires.)
Database getDB(const ServiceConfiguration& settings);

// The rows of a finished statement.
int64_t countRows(const QueryResult& rows);

// Whether the target holds the record by its identity: its kind's lookup
// finds it at least once. (A record held twice counts as held, so that a pass
// never inserts yet another copy of it.)
bool itemExists(const AnyRecord& item, const ServiceConfiguration& settings);

// Inserts the whole record with its kind's insert statement.
void saveItem(const AnyRecord& item, const ServiceConfiguration& settings);

}  // namespace repl::client
