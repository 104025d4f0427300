/*
 * Builds a failure's text from a label and an error, raises it as an exception, and sends a caught
 * one to syslog.
 */
#include "common/failure.h"

#include <utility>

namespace repl {

std::string failureMessage(std::string_view label, const Error& error) {
  return labelled(label, error).text;
}

void raiseFailure(std::string message, ErrorCode code) { throw Failure(std::move(message), code); }

void raiseFailure(std::string_view label, const Error& error) {
  raiseFailure(failureMessage(label, error), error.code);
}

std::string failureText(const std::exception& failure) { return failure.what(); }

void reportFailure(std::string_view tag, const Error& failure,
                   const std::vector<std::string>& socketPaths) {
  // The text is joined on, not formatted, so percent signs in it stay as they are.
  reportToSyslog(tag, Severity::kError, std::string(labels::kFailureReport) + failure.text + "\n",
                 socketPaths);
}

}  // namespace repl
