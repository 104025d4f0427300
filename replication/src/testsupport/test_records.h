// Helpers for the client's tests: times from their text and field-by-field
// comparison of records. Stateless; thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "common/records.h"
#include "common/time.h"

namespace repl::client::testing {

// The time written `text` in RFC 3339; throws when it doesn't parse.
inline Time timeAt(std::string_view text) {
  StatusOr<Time> time = parseRfc3339(text);
  if (!time) throw std::invalid_argument("bad time in test: " + std::string(text));
  return time.value();
}

// Equal kinds and every field equal (times by instant and offset).
inline ::testing::AssertionResult sameRecord(const AnyRecord& a, const AnyRecord& b) {
  if (a.index() != b.index()) return ::testing::AssertionFailure() << "records of other kinds";
  return std::visit(
      [&](const auto& left) -> ::testing::AssertionResult {
        using R = std::decay_t<decltype(left)>;
        const R& right = std::get<R>(b);
        for (const Field<R>& field : RecordTraits<R>::kFields) {
          if (getField(left, field) != getField(right, field)) {
            return ::testing::AssertionFailure() << "field " << field.name << " differs";
          }
        }
        return ::testing::AssertionSuccess();
      },
      a);
}

}  // namespace repl::client::testing
