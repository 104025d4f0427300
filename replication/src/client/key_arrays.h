// A set lookup that the target reads without parsing any text: the keys of a
// run of records (all of one kind) as binary arrays of their columns' own
// types (uuid[], timestamp[], timestamptz[]), each element the bytes that the
// text the kind's lookup would send reads as (key_bytes.h), and the lookup
// turned into one statement over those arrays that compares each column as
// the lookup does ("column=uuid_in($1)" becomes "column=k.p1" with k.p1 a
// uuid already). Only for a kind whose every key column has such a form
// (key_columns.h); a run with a key outside the plain forms gets no arrays,
// and goes as text.
//
// Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/key_bytes.h"
#include "common/kind.h"

namespace repl::client {

// The statement over arrays $1.. of `forms` (the kind's key columns) that
// answers the 1-based positions of the rows the kind's lookup finds; nothing
// where the lookup's text doesn't take the forms' places plainly.
std::optional<std::string> keyArraysLookup(Kind kind, const std::vector<KeyForm>& forms);

// The records' keys as one binary array per key column, for that statement.
std::optional<std::vector<std::string>> keyArrays(const std::vector<KeyForm>& forms,
                                                  const std::vector<AnyRecord>& records);

}  // namespace repl::client
