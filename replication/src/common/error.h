// Error values: the outcome of a fallible step before any check turns it into
// a raised failure. `Error` carries the text a report shows; `Result<T>` holds
// either a value or an Error; a step with no value returns `MaybeError`.
// Plain values: safe to use from any thread, not shared.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace repl {

struct Error {
  std::string text;
};

// No error when empty.
using MaybeError = std::optional<Error>;

template <class T>
class Result {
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
