// The client's check of a step's outcome: an ok status returns at once; a
// failed one is raised as a Failure "label: text" with the error's code (or,
// without a label, "text", for an error that names its step already).
// Nothing is reported here: the pass's recovery step reports what it catches.
// Thread-safe.
#pragma once

#include <string_view>
#include <utility>

#include "common/failure.h"
#include "common/status.h"

namespace repl::client {

inline constexpr std::string_view kSyslogTag = "SyncClient";

inline void checkError(const Status& status) {
  if (!status.ok()) raiseFailure(status.error().text, status.error().code);
}

inline void checkError(const Status& status, std::string_view label) {
  if (!status.ok()) raiseFailure(label, status.error());
}

template <class T>
T checkError(StatusOr<T> result) {
  if (!result.ok()) checkError(result.status());
  return std::move(result).value();
}

template <class T>
T checkError(StatusOr<T> result, std::string_view label) {
  if (!result.ok()) raiseFailure(label, result.error());
  return std::move(result).value();
}

}  // namespace repl::client
