/*
 * Joins a label and an error's text into one message and throws it as a Failure; the label
 * overload goes through the message overload, so one throw statement serves both.
 */
#include "common/failure.h"

#include <utility>

namespace repl {

std::string failureMessage(std::string_view label, const Error& error) {
  std::string message;
  message.reserve(label.size() + 2 + error.text.size());
  message.append(label).append(": ").append(error.text);
  return message;
}

void raiseFailure(std::string message, ErrorCode code) { throw Failure(std::move(message), code); }

void raiseFailure(std::string_view label, const Error& error) {
  raiseFailure(failureMessage(label, error), error.code);
}

std::string failureText(const std::exception& failure) { return failure.what(); }

}  // namespace repl
