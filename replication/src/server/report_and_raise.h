// The server's report-and-raise of a step's outcome: an ok status returns at
// once; a failed one is reported to the system log ("label: text", severity
// error, tag "SyncServer", a connection of its own) and raised as a Failure
// with the same message and the error's code. Without a label, the error's
// text is taken to name its step already (see labelled()). Thread-safe:
// every report uses its own connection.
#pragma once

#include <string_view>
#include <utility>

#include "common/failure.h"
#include "common/status.h"

namespace repl::server {

inline constexpr std::string_view kSyslogTag = "SyncServer";

void reportAndRaise(const Status& status);
inline void reportAndRaise(const Status& status, std::string_view label) {
  if (!status.ok()) reportAndRaise(labelled(label, status.error()));
}

template <class T>
T reportAndRaise(StatusOr<T> result) {
  if (!result.ok()) reportAndRaise(result.status());
  return std::move(result).value();
}

template <class T>
T reportAndRaise(StatusOr<T> result, std::string_view label) {
  if (!result.ok()) reportAndRaise(result.status(), label);
  return std::move(result).value();
}

}  // namespace repl::server
