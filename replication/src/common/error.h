// Error values: the outcome of a fallible step before any check turns it into
// a raised failure. `Error` carries the text a report shows and a code saying
// what kind of failure it is, so that a decision (answer 403, connect afresh)
// reads the code rather than a side channel; `Error{"text"}` is an internal
// error. `Result<T>` holds either a value or an Error; a step with no value
// returns `MaybeError`. Plain values: safe to use from any thread, not shared.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace repl {

enum class ErrorCode {
  kInternal,     // a step of this program failed (the default)
  kRefused,      // the peer may not do what it asked
  kUnavailable,  // the database could not be reached, or the connection to it was lost
  kBadInput,     // what came from outside doesn't read
};

struct Error {
  std::string text;
  ErrorCode code = ErrorCode::kInternal;

  bool is(ErrorCode wanted) const { return code == wanted; }
};

// No error when empty.
using MaybeError = std::optional<Error>;

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace repl
