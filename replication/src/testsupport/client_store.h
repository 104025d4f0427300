// Store steps that only tests take: a record looked up or inserted alone,
// over a store of its own or the pass's, with the labels the pass raises
// ("Queryx", "execInsert"). Header-only, for tests that link the client's
// library. Thread-safety as client/store.h.
#pragma once

#include "client/check_error.h"
#include "client/labels.h"
#include "client/store.h"
#include "common/config.h"
#include "common/records.h"

namespace repl::client {

// Whether the target holds the record, over a connection of its own.
inline bool itemExists(const AnyRecord& item, const ServiceConfiguration& settings) {
  PassStore store(settings);
  return itemExists(item, store);
}

// Inserts the whole record with its kind's insert statement.
inline void saveItem(const AnyRecord& item, PassStore& store) {
  saveBoundInsert(checkError(boundInsert(item), labels::kInsert), store);
}

// The same over a connection of its own.
inline void saveItem(const AnyRecord& item, const ServiceConfiguration& settings) {
  PassStore store(settings);
  saveItem(item, store);
}

}  // namespace repl::client
