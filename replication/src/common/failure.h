// Failures: what a check raises when a step's outcome holds an error. The
// message is the label, ": " and the error's text, and the failure keeps the
// error's code. raiseFailure is the one way to raise; failures are caught only
// at the edge of a server request or a client pass, where the recovery step
// reports "Error: %s\n" with the failure's text.
// Stateless; thread-safe.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/labels.h"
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

// Runs `body`; a failure (any exception) that leaves it is stopped there and
// reported as "Error: <text>\n" at severity error under `tag` over a
// connection of its own. Returns the caught failure's code (kInternal for an
// exception that isn't a Failure), or nothing when the body completed.
template <class Body>
std::optional<ErrorCode> recoverAndLogFailure(
    std::string_view tag, Body&& body,
    const std::vector<std::string>& socketPaths = standardSyslogPaths()) {
  try {
    body();
    return std::nullopt;
  } catch (const Failure& failure) {
    reportToSyslog(tag, Severity::kError,
                   std::string(labels::kFailureReport) + failureText(failure) + "\n", socketPaths);
    return failure.code();
  } catch (const std::exception& failure) {
    reportToSyslog(tag, Severity::kError,
                   std::string(labels::kFailureReport) + failureText(failure) + "\n", socketPaths);
  } catch (...) {
    reportToSyslog(
        tag, Severity::kError,
        std::string(labels::kFailureReport) + std::string(labels::kUnknownFailure) + "\n",
        socketPaths);
  }
  return ErrorCode::kInternal;
}

// The same, true when the body completed.
template <class Body>
bool recoverAndLog(std::string_view tag, Body&& body,
                   const std::vector<std::string>& socketPaths = standardSyslogPaths()) {
  return !recoverAndLogFailure(tag, std::forward<Body>(body), socketPaths);
}

}  // namespace repl
