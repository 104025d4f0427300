// Time values of the replicated records: an instant to the nanosecond together
// with the offset from UTC it was read with, so that writing it again gives the
// same text. Seconds and nanoseconds are kept apart so that every year from
// 0001 to far beyond 9999 fits (a 64-bit nanosecond count cannot reach 0001).
// Plain value type; the free functions keep no state and are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace repl {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z of the instant (UTC), may be negative.
  int64_t unixSeconds = kZeroUnixSeconds;
  // Fraction of the second, 0 to 999999999.
  int32_t nanos = 0;
  // Offset from UTC, in seconds, east positive, that the time is shown with.
  int32_t offsetSeconds = 0;

  // 0001-01-01T00:00:00Z, the value of a time that nothing filled.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  bool isZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  // Same instant and same offset.
  friend bool operator==(const Time&, const Time&) = default;
};

// Civil date and time of `t` in its own offset.
struct CivilTime {
  int64_t year;  // astronomical: 0 is 1 BC
  int month;     // 1-12
  int day;       // 1-31
  int hour, minute, second;
  int32_t nanos;
};
CivilTime toCivil(const Time& t);
// Builds a time from a civil date and time at the given offset. Fields are
// taken as given (no range check beyond what the parsers did).
Time fromCivil(const CivilTime& civil, int32_t offsetSeconds);

// RFC 3339: "2014-03-07T09:05:02.5+01:00", fraction without trailing zeros
// and no point when zero, "Z" at offset zero. Fails for years outside 0-9999.
StatusOr<std::string> formatRfc3339(const Time& t);
// The same, appended to `out`; nothing is appended when it fails. For writers
// that put many times into one text.
Status appendRfc3339(std::string& out, const Time& t);

// The strict form read from item paths and JSON members:
// YYYY-MM-DDTHH:MM:SS[.1-9 digits](Z|+hh:mm|-hh:mm), nothing after it.
// The hour may have one or two digits.
StatusOr<Time> parseRfc3339(std::string_view text);

// What PostgreSQL sends for timestamp and timestamptz columns in ISO DateStyle:
// "2014-03-07 09:05:02.123456", "...+01", "...+05:30", "...+05:30:15",
// years past 9999, and a trailing " BC". A value without offset is UTC.
StatusOr<Time> parsePostgresTimestamp(std::string_view text);

// The text form with field names used in reports:
// "2014-03-07 09:05:02.5 +0100 +0100", "2014-03-07 08:05:02 +0000 UTC".
std::string formatReport(const Time& t);

}  // namespace repl
