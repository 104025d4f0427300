/*
 * Converts between an instant, kept as Unix seconds, nanoseconds and a zone offset, and calendar
 * fields, and reads and writes those as text. Formatting runs toCivil() and then small append
 * helpers over a stack buffer; parsing walks the text with a Scanner, checks the ranges and ends
 * in fromCivil(). The calendar arithmetic validates nothing, so the parsers must call outOfRange()
 * before buildTime(). Parse failures come back as kBadInput errors that quote the whole input and
 * give the first reason met.
 */
#include "common/time.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace repl {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Division rounding toward minus infinity, for instants before 1970.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t quotient = a / b;
  // C++ division truncates toward zero, so an inexact quotient with operands of different sign is
  // one too high. For -1 / 86400 it gives 0, corrected to -1: the second before 1970 belongs to
  // day -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --quotient;
  return quotient;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil), for any year an int64 day count holds.
int64_t daysFromCivil(int64_t year, int month, int day) {
  // The year is counted from March, which puts the leap day at its very end; January and February
  // therefore belong to the year before.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = floorDiv(year, 400);
  const int64_t yearOfEra = year - era * 400;                                          // [0, 399]
  // From March on, month lengths repeat in groups of five months with 153 days, which the integer
  // division reproduces: March gives 0, April (153 + 2) / 5 = 31.
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;  // [0, 365]
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  // 2000-03-01 has era 5 and day 0 of it: 730485 - 719468 = 11017.
  return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

// The inverse of daysFromCivil (Howard Hinnant's civil_from_days).
CivilDate civilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = floorDiv(days, 146097);
  const int64_t dayOfEra = days - era * 146097;  // [0, 146096]
  // Takes out the leap days passed so far, so that dividing by 365 gives whole years. On the last
  // day, 146096, this is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would reach
  // 400, outside the era.
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // [0, 399]
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Inverts the 153-day formula. Day 306 gives 1532 / 153 = 10, which is January, and the next
  // line gives day 306 - 306 + 1 = 1.
  const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // March is 0
  const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  // January and February were counted with the preceding March year, so they move on to the next
  // calendar year.
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Only tests for a zero remainder, so it also holds for year 0 and negative years. 1900 is not a
// leap year, 2000 is.
bool isLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int64_t year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeapYear(year)) return 29;
  // The month must be 1 to 12, since it indexes the table unchecked; outOfRange() tests the month
  // before it calls this.
  return kDays[month - 1];
}

// The text of one time, built on the stack and appended to a string at once.
class TextBuffer {
 public:
  // Neither this nor append() checks the capacity; keeping the text within the array is up to the
  // callers.
  void push_back(char c) { chars_[size_++] = c; }
  void append(const char* text, std::size_t length) {
    std::memcpy(chars_.data() + size_, text, length);
    size_ += length;
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void appendTo(std::string& out) const { out.append(chars_.data(), size_); }

 private:
  // The longest text, a report of a year of twenty digits, stays below this.
  std::array<char, 128> chars_;
  std::size_t size_ = 0;
};

// Writes at least `width` digits, zeros in front: 5 with width 2 gives "05", while 12345 with
// width 4 keeps all five. The value must not be negative, because its remainders would not map to
// digits; callers pass the magnitude and write the sign themselves.
void appendDigits(TextBuffer& out, int64_t value, int width) {
  std::array<char, 24> buffer;
  int length = 0;
  // Runs at least once, so that 0 yields a digit. The digits come out lowest first and are written
  // back in reverse.
  do {
    buffer[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = length; i < width; ++i) out.push_back('0');
  while (length > 0) out.push_back(buffer[--length]);
}

// The year with at least four digits, a minus sign before years below 0.
void appendYear(TextBuffer& out, int64_t year) {
  if (year < 0) {
    out.push_back('-');
    // The sign is not part of the width: year -5 becomes "-0005".
    appendDigits(out, -year, 4);
  } else {
    appendDigits(out, year, 4);
  }
}

// ".5", ".123456789"; nothing for a whole second.
void appendFraction(TextBuffer& out, int32_t nanos) {
  if (nanos == 0) return;
  std::array<char, 9> digits;
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  // Drops trailing zeros, so 500000000 becomes ".5". The loop stops inside the array because a
  // zero value has returned above and some digit is therefore not '0'.
  int length = 9;
  while (digits[length - 1] == '0') --length;
  out.push_back('.');
  out.append(digits.data(), length);
}

// "+01:00" with `colon`, "+0100" without; seconds of the offset are dropped.
void appendOffset(TextBuffer& out, int32_t offsetSeconds, bool colon) {
  // Widened before taking the magnitude, since the lowest 32-bit value has no positive counterpart
  // in 32 bits.
  const int64_t magnitude = std::abs(static_cast<int64_t>(offsetSeconds));
  // The sign comes from the whole offset, not from its hours: -1800 seconds has 0 hours and must
  // still read "-00:30".
  out.push_back(offsetSeconds < 0 ? '-' : '+');
  appendDigits(out, magnitude / 3600, 2);
  if (colon) out.push_back(':');
  appendDigits(out, magnitude / 60 % 60, 2);
}

void appendClock(TextBuffer& out, const CivilTime& civil) {
  appendDigits(out, civil.hour, 2);
  out.push_back(':');
  appendDigits(out, civil.minute, 2);
  out.push_back(':');
  appendDigits(out, civil.second, 2);
  appendFraction(out, civil.nanos);
}

void appendDate(TextBuffer& out, const CivilTime& civil) {
  appendYear(out, civil.year);
  out.push_back('-');
  appendDigits(out, civil.month, 2);
  out.push_back('-');
  appendDigits(out, civil.day, 2);
}

// The text as it shows in an error: quoted, control bytes as \xNN.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    // Where plain char is signed, bytes from 0x80 up would be negative and pass for control bytes
    // below 0x20. As unsigned they reach the last branch and are copied unchanged, so UTF-8 text
    // stays readable; a line feed becomes \x0a.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte == 0x7f) {
      out.append("\\x");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Reads a text left to right; every step either consumes what it expects or
// leaves the position where it was.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }
  std::string_view rest() const { return text_.substr(pos_); }

  bool consume(char expected) {
    if (atEnd() || text_[pos_] != expected) return false;
    ++pos_;
    return true;
  }

  bool consume(std::string_view expected) {
    // pos_ moves only over characters that were matched, so it never exceeds the size and substr()
    // cannot throw.
    if (!text_.substr(pos_).starts_with(expected)) return false;
    pos_ += expected.size();
    return true;
  }

  // Between `minDigits` and `maxDigits` decimal digits, as many as there are.
  // Returns the number of digits read, 0 when fewer than `minDigits` stand.
  int digits(int minDigits, int maxDigits, int64_t& value) {
    int count = 0;
    int64_t result = 0;
    // Counts ahead without moving pos_, so a run that is too short leaves both the position and
    // `value` untouched. Digits beyond `maxDigits` stay unread, and a caller that must refuse them
    // asks digitFollows(). The limit also guards `result` against overflow: up to 18 digits fit.
    while (count < maxDigits && pos_ + count < text_.size() && isDigit(text_[pos_ + count])) {
      result = result * 10 + (text_[pos_ + count] - '0');
      ++count;
    }
    if (count < minDigits) return 0;
    pos_ += count;
    value = result;
    return count;
  }

  bool digitFollows() const { return !atEnd() && isDigit(text_[pos_]); }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads "." and 1 to `maxDigits` digits when a point stands; the digits as
// nanoseconds. False when the point has too few or too many digits.
bool readFraction(Scanner& in, int maxDigits, int32_t& nanos) {
  nanos = 0;
  if (!in.consume('.')) return true;
  int64_t value = 0;
  int count = in.digits(1, maxDigits, value);
  // A tenth digit of a nine-digit fraction is refused here, not cut off.
  if (count == 0 || in.digitFollows()) return false;
  // Scales to nine places: ".5" reads as 5 with a count of 1, and eight multiplications make it
  // 500000000.
  for (int i = count; i < 9; ++i) value *= 10;
  nanos = static_cast<int32_t>(value);
  return true;
}

struct ClockFields {
  int64_t month, day, hour, minute, second;
};

// Range checks shared by both parsers; empty when the date and time exist.
const char* outOfRange(int64_t year, const ClockFields& f) {
  // The month goes first because daysInMonth() indexes a table with it. The scanner reads no
  // signs, so hour, minute and second cannot be negative and need only an upper bound. A second of
  // 60 is refused, so leap seconds do not parse.
  if (f.month < 1 || f.month > 12) return "month out of range";
  if (f.day < 1 || f.day > daysInMonth(year, static_cast<int>(f.month))) return "day out of range";
  if (f.hour > 23) return "hour out of range";
  if (f.minute > 59) return "minute out of range";
  if (f.second > 59) return "second out of range";
  return nullptr;
}

// Reads "-MM-DD" after the year; the reason when it isn't there.
const char* readMonthAndDay(Scanner& in, ClockFields& f) {
  if (!in.consume('-')) return "expected '-' after the year";
  if (in.digits(2, 2, f.month) == 0) return "expected a two-digit month";
  if (!in.consume('-')) return "expected '-' after the month";
  if (in.digits(2, 2, f.day) == 0) return "expected a two-digit day";
  return nullptr;
}

// Reads ":MM:SS" and an optional fraction after the hour; the reason when
// they aren't there.
const char* readMinuteSecondAndFraction(Scanner& in, ClockFields& f, int32_t& nanos) {
  if (!in.consume(':')) return "expected ':' after the hour";
  if (in.digits(2, 2, f.minute) == 0) return "expected a two-digit minute";
  if (!in.consume(':')) return "expected ':' after the minute";
  if (in.digits(2, 2, f.second) == 0) return "expected a two-digit second";
  if (!readFraction(in, 9, nanos)) return "expected one to nine digits of fraction";
  return nullptr;
}

Time buildTime(int64_t year, const ClockFields& f, int32_t nanos, int32_t offsetSeconds) {
  // The narrowing casts lose nothing, provided the fields have passed outOfRange().
  CivilTime civil{year,
                  static_cast<int>(f.month),
                  static_cast<int>(f.day),
                  static_cast<int>(f.hour),
                  static_cast<int>(f.minute),
                  static_cast<int>(f.second),
                  nanos};
  return fromCivil(civil, offsetSeconds);
}

}  // namespace

CivilTime toCivil(const Time& t) {
  // Shifts the instant by its offset, so that plain UTC arithmetic yields the fields of the local
  // clock.
  const int64_t local = t.unixSeconds + t.offsetSeconds;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  // Between 0 and 86399 even before 1970, thanks to the floored day: local second -1 is day -1 and
  // second 86399, that is 1969-12-31 23:59:59.
  const int64_t secondOfDay = local - days * kSecondsPerDay;
  const CivilDate date = civilFromDays(days);
  return {date.year,
          date.month,
          date.day,
          static_cast<int>(secondOfDay / 3600),
          static_cast<int>(secondOfDay / 60 % 60),
          static_cast<int>(secondOfDay % 60),
          t.nanos};
}

Time fromCivil(const CivilTime& civil, int32_t offsetSeconds) {
  const int64_t days = daysFromCivil(civil.year, civil.month, civil.day);
  const int64_t local = days * kSecondsPerDay + civil.hour * int64_t{3600} +
                        civil.minute * int64_t{60} + civil.second;
  // The fields are local time, so the offset is subtracted to get the instant: 01:00 at an offset
  // of 3600 is midnight UTC. The offset is stored along with it, so toCivil() gives the same
  // fields back.
  return Time{local - offsetSeconds, civil.nanos, offsetSeconds};
}

Status appendRfc3339(std::string& out, const Time& t) {
  const CivilTime civil = toCivil(t);
  // Tests the local year, which the offset can push over the edge: 9999-12-31 23:30 UTC at +01:00
  // falls in year 10000. It returns before anything is appended, so `out` is unchanged on failure.
  if (civil.year < 0 || civil.year > 9999) {
    return Error{"year " + std::to_string(civil.year) + " outside of range [0,9999]"};
  }
  TextBuffer text;
  appendDate(text, civil);
  text.push_back('T');
  appendClock(text, civil);
  if (t.offsetSeconds == 0) {
    text.push_back('Z');
  } else {
    appendOffset(text, t.offsetSeconds, /*colon=*/true);
  }
  text.appendTo(out);
  return okStatus();
}

StatusOr<std::string> formatRfc3339(const Time& t) {
  std::string out;
  // Room for a date, clock, nine-digit fraction and numeric offset, 35 characters together, so the
  // append need not grow the string.
  out.reserve(36);
  if (Status error = appendRfc3339(out, t); !error.ok()) return std::move(error).error();
  return out;
}

StatusOr<Time> parseRfc3339(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return Error{"parsing time " + quoted(text) + ": " + std::string(reason), ErrorCode::kBadInput};
  };
  Scanner in(text);
  int64_t year = 0;
  ClockFields f{};
  // Exactly four digits: a fifth stays unread and then fails as a missing '-'.
  if (in.digits(4, 4, year) == 0) return fail("expected a four-digit year");
  if (const char* reason = readMonthAndDay(in, f)) return fail(reason);
  if (!in.consume('T')) return fail("expected 'T' after the date");
  if (in.digits(1, 2, f.hour) == 0) return fail("expected an hour of one or two digits");
  int32_t nanos = 0;
  if (const char* reason = readMinuteSecondAndFraction(in, f, nanos)) return fail(reason);

  int32_t offsetSeconds = 0;
  if (!in.consume('Z')) {
    // Tries the minus first; only when it is absent does the next line look for a plus, so exactly
    // one sign is consumed.
    const bool negative = in.consume('-');
    if (!negative && !in.consume('+')) return fail("expected 'Z' or an offset +hh:mm or -hh:mm");
    int64_t offsetHours = 0;
    int64_t offsetMinutes = 0;
    if (in.digits(2, 2, offsetHours) == 0 || !in.consume(':') ||
        in.digits(2, 2, offsetMinutes) == 0) {
      return fail("expected an offset +hh:mm or -hh:mm");
    }
    if (offsetHours > 23) return fail("time zone offset hour out of range");
    if (offsetMinutes > 59) return fail("time zone offset minute out of range");
    offsetSeconds = static_cast<int32_t>(offsetHours * 3600 + offsetMinutes * 60);
    // Applied to the sum, so the minutes take the sign too: "-05:30" gives -19800.
    if (negative) offsetSeconds = -offsetSeconds;
  }
  if (!in.atEnd()) return fail("extra text " + quoted(in.rest()) + " after the time");
  // Runs after the whole text has been read, so an error in the form is reported ahead of a date
  // that does not exist, such as 30 February.
  if (const char* reason = outOfRange(year, f)) return fail(reason);
  return buildTime(year, f, nanos, offsetSeconds);
}

StatusOr<Time> parsePostgresTimestamp(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return Error{"parsing timestamp " + quoted(text) + ": " + std::string(reason),
                 ErrorCode::kBadInput};
  };
  // Both words are caught before the scanner, which would otherwise only complain about a missing
  // year.
  if (text == "infinity" || text == "-infinity") return fail("an infinite timestamp has no time");
  Scanner in(text);
  int64_t year = 0;
  ClockFields f{};
  // Nine digits keep every second count within 64 bits; PostgreSQL stops at
  // six.
  if (in.digits(4, 9, year) == 0 || in.digitFollows())
    return fail("expected a year of 4 or more digits");
  if (const char* reason = readMonthAndDay(in, f)) return fail(reason);
  if (!in.consume(' ')) return fail("expected ' ' after the date");
  if (in.digits(2, 2, f.hour) == 0) return fail("expected a two-digit hour");
  int32_t nanos = 0;
  if (const char* reason = readMinuteSecondAndFraction(in, f, nanos)) return fail(reason);

  // The offset of a timestamptz: "+01", "+05:30", "+05:53:28" (zones of local
  // mean time carry seconds).
  int32_t offsetSeconds = 0;
  // No sign means no offset was written, and the time is then taken with offset 0.
  const bool negative = in.consume('-');
  if (negative || in.consume('+')) {
    int64_t hours = 0;
    int64_t minutes = 0;
    int64_t seconds = 0;
    if (in.digits(2, 2, hours) == 0) return fail("expected two-digit offset hours");
    // The minutes are optional, but a colon commits to them. After "+01" neither colon is found
    // and both parts stay 0; "+05:53:28" gives 18000 + 3180 + 28 = 21208 seconds.
    if (in.consume(':') && in.digits(2, 2, minutes) == 0) {
      return fail("expected two-digit offset minutes");
    }
    if (in.consume(':') && in.digits(2, 2, seconds) == 0) {
      return fail("expected two-digit offset seconds");
    }
    if (hours > 23 || minutes > 59 || seconds > 59) return fail("time zone offset out of range");
    offsetSeconds = static_cast<int32_t>(hours * 3600 + minutes * 60 + seconds);
    if (negative) offsetSeconds = -offsetSeconds;
  }
  // The era stands at the very end, after any offset, so it can only be looked for now.
  if (in.consume(" BC")) {
    if (year == 0) return fail("there is no year 0 BC");
    // 44 BC becomes -43. This has to precede the range check, which decides on leap years by this
    // numbering: 1 BC is year 0 and has a 29 February.
    year = 1 - year;  // 1 BC is the astronomical year 0
  }
  if (!in.atEnd()) return fail("extra text " + quoted(in.rest()) + " after the timestamp");
  if (const char* reason = outOfRange(year, f)) return fail(reason);
  return buildTime(year, f, nanos, offsetSeconds);
}

// Unlike appendRfc3339() this has no year limit and cannot fail. The offset appears twice because
// no zone name is stored: an offset of 3600 ends in "+0100 +0100", an offset of 0 in "+0000 UTC".
std::string formatReport(const Time& t) {
  const CivilTime civil = toCivil(t);
  TextBuffer text;
  appendDate(text, civil);
  text.push_back(' ');
  appendClock(text, civil);
  text.push_back(' ');
  appendOffset(text, t.offsetSeconds, /*colon=*/false);
  text.push_back(' ');
  if (t.offsetSeconds == 0) {
    text.append("UTC");
  } else {
    appendOffset(text, t.offsetSeconds, /*colon=*/false);
  }
  std::string out;
  text.appendTo(out);
  return out;
}

}  // namespace repl
