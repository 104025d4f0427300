// The server's check of a step's outcome: an absent error returns at once; a
// present one is reported to the system log ("label: text", severity error,
// tag "SyncServer", a connection of its own) and raised as a Failure with the
// same message. Thread-safe: every report uses its own connection.
#pragma once

#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/failure.h"

namespace repl::server {

inline constexpr std::string_view kSyslogTag = "SyncServer";

void checkError(const MaybeError& error, std::string_view label);

template <class T>
T checkError(Result<T> result, std::string_view label) {
  if (!result.ok()) checkError(MaybeError(result.error()), label);
  return std::move(result).value();
}

}  // namespace repl::server
