// The client's check of a step's outcome: an absent error returns at once; a
// present one is raised as a Failure "label: text" with the error's code.
// Nothing is reported here: the pass's recovery step reports what it catches.
// Thread-safe.
#pragma once

#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/failure.h"

namespace repl::client {

inline constexpr std::string_view kSyslogTag = "SyncClient";

inline void checkError(const MaybeError& error, std::string_view label) {
  if (error) raiseFailure(label, *error);
}

template <class T>
T checkError(Result<T> result, std::string_view label) {
  if (!result.ok()) raiseFailure(label, result.error());
  return std::move(result).value();
}

}  // namespace repl::client
