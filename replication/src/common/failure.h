// Failures: what a check raises when a step's outcome holds an error. The
// message is the label, ": " and the error's text, and the failure keeps the
// error's code. raiseFailure is the one way to raise; failures are caught only
// at an edge (a server request, a client pass, a worker thread's loop), which
// turns one into a status (statusOf) and, for a request or a pass, reports
// "Error: %s\n" with the failure's text.
// Stateless; thread-safe.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/labels.h"
#include "common/status.h"
#include "common/syslog.h"

namespace repl {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message, ErrorCode code = ErrorCode::kInternal)
      : std::runtime_error(message), code_(code) {}

  ErrorCode code() const { return code_; }

 private:
  ErrorCode code_;
};

// "label: text".
std::string failureMessage(std::string_view label, const Error& error);

// Raises a Failure carrying `message`.
[[noreturn]] void raiseFailure(std::string message, ErrorCode code = ErrorCode::kInternal);
// Raises a Failure carrying "label: text" and the error's code.
[[noreturn]] void raiseFailure(std::string_view label, const Error& error);

// The text that the recovery step reports for a caught exception.
std::string failureText(const std::exception& failure);

// What running a body at an edge comes to: its value or its own status
// (none for a body of no value), or the failure it raised.
template <class T>
struct EdgeOutcomeOf {
  using type = StatusOr<T>;
};
template <>
struct EdgeOutcomeOf<void> {
  using type = Status;
};
template <>
struct EdgeOutcomeOf<Status> {
  using type = Status;
};
template <class T>
struct EdgeOutcomeOf<StatusOr<T>> {
  using type = StatusOr<T>;
};
template <class Body>
using EdgeOutcome = typename EdgeOutcomeOf<std::invoke_result_t<Body&>>::type;

// Runs `body` at an edge (a request, a pass, a worker thread's loop): a
// failure (any exception) that leaves it is stopped there and becomes the
// outcome's error, with a Failure's text and code, another exception's text
// as kInternal, and "unknown failure" for anything else. Reports nothing.
template <class Body>
EdgeOutcome<Body> statusOf(Body&& body) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
      body();
      return okStatus();
    } else {
      return body();
    }
  } catch (const Failure& failure) {
    return Error{failureText(failure), failure.code()};
  } catch (const std::exception& failure) {
    return Error{failureText(failure)};
  } catch (...) {
    return Error{std::string(labels::kUnknownFailure)};
  }
}

// Reports a failure caught at an edge: "Error: <text>\n" at severity error
// under `tag`, over a connection of its own.
void reportFailure(std::string_view tag, const Error& failure,
                   const std::vector<std::string>& socketPaths = standardSyslogPaths());

// statusOf(body), and a failure reported by reportFailure.
template <class Body>
EdgeOutcome<Body> recoverAndLog(
    std::string_view tag, Body&& body,
    const std::vector<std::string>& socketPaths = standardSyslogPaths()) {
  EdgeOutcome<Body> outcome = statusOf(std::forward<Body>(body));
  if (!outcome.ok()) reportFailure(tag, outcome.error(), socketPaths);
  return outcome;
}

}  // namespace repl
