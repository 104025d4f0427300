// Fuzz target: both time parsers on the same text. The strict RFC 3339 form
// (item paths, JSON members) must write back to a text that reads as the same
// time; a PostgreSQL timestamp within the years RFC 3339 can show must do the
// same through the RFC 3339 form, and any parsed time must print in reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/time.h"

namespace {

// A parsed time is in range: the fraction below a second, the offset below a
// day.
void checkShape(const repl::Time& time) {
  if (time.nanos < 0 || time.nanos > 999'999'999) std::abort();
  if (time.offsetSeconds <= -86400 || time.offsetSeconds >= 86400) std::abort();
}

// Formatting and reading again gives the very same time, offset included.
void checkRoundTrip(const repl::Time& time) {
  repl::StatusOr<std::string> text = repl::formatRfc3339(time);
  if (!text) return;  // a year RFC 3339 can't show
  repl::StatusOr<repl::Time> again = repl::parseRfc3339(text.value());
  if (!again || !(again.value() == time)) std::abort();
  // Appending writes the same text.
  std::string appended = "x";
  if (!repl::appendRfc3339(appended, time).ok() || appended != "x" + text.value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  repl::StatusOr<repl::Time> strict = repl::parseRfc3339(text);
  if (strict) {
    checkShape(strict.value());
    // The strict form always holds a year of four digits, shown in its own
    // offset, so it always writes back.
    if (!repl::formatRfc3339(strict.value())) std::abort();
    checkRoundTrip(strict.value());
    (void)repl::formatReport(strict.value());
  }

  repl::StatusOr<repl::Time> stored = repl::parsePostgresTimestamp(text);
  if (stored) {
    const repl::Time& time = stored.value();
    checkShape(time);
    // The civil fields give back the instant.
    if (!(repl::fromCivil(repl::toCivil(time), time.offsetSeconds) == time)) std::abort();
    // Within 0-9999 the offset drops its seconds in RFC 3339, so only the
    // whole-minute offsets come back unchanged.
    if (time.offsetSeconds % 60 == 0) checkRoundTrip(time);
    (void)repl::formatReport(time);
  }
  return 0;
}
