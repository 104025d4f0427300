// The server's report-and-raise of a step's outcome: an absent error returns
// at once; a present one is reported to the system log ("label: text",
// severity error, tag "SyncServer", a connection of its own) and raised as a
// Failure with the same message and the error's code. Thread-safe: every
// report uses its own connection.
#pragma once

#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/failure.h"

namespace repl::server {

inline constexpr std::string_view kSyslogTag = "SyncServer";

void reportAndRaise(const MaybeError& error, std::string_view label);

template <class T>
T reportAndRaise(Result<T> result, std::string_view label) {
  if (!result.ok()) reportAndRaise(MaybeError(result.error()), label);
  return std::move(result).value();
}

}  // namespace repl::server
