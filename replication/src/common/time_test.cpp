/*
 * Checks the time functions against tables of hand-written cases, starting from the calendar
 * arithmetic. The later tables write their times as civil fields and turn them into instants with
 * timeOf, which rests on fromCivil, so when the calendar tests fail, failures further down may
 * only echo them. The two parsers are compared with such instants, the writers with literal texts.
 * A loop over a table ends at the first case that fails where a result is wanted, or succeeds
 * where a refusal is wanted; a merely wrong value is recorded and the loop goes on. The tests
 * share no state.
 */
#include "common/time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace repl {
namespace {

// Offsets in the cases are sums of these two: +05:30 is 5 * kHour + 30 * kMinute = 19800. A
// western offset negates the whole sum, so -03:30 is -(3 * kHour + 30 * kMinute) = -12600.
constexpr int32_t kHour = 3600;
constexpr int32_t kMinute = 60;

// A civil date and time together with its offset: what the cases are written in.
struct Civil {
  // The cases fill these fields by position, so reordering them would silently change what each
  // row means. The year goes to CivilTime unchanged, which makes 44 BC -43 here.
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nanos;
  int32_t offsetSeconds;
};

// fromCivil does not check ranges, so a case has to name a date that exists; a slip such as 30
// February would give some other instant rather than an error.
Time timeOf(const Civil& c) {
  return fromCivil({c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanos}, c.offsetSeconds);
}

// Shows the three raw fields, so that a failure message tells a wrong instant from a wrong offset
// even where both would read as the same clock time.
std::string describe(const Time& t) {
  return std::to_string(t.unixSeconds) + "s " + std::to_string(t.nanos) + "ns offset " +
         std::to_string(t.offsetSeconds);
}

// ---- Calendar arithmetic ----------------------------------------------------

TEST(TimeCivil, AnchorsOfTheCalendar) {
  // The epoch itself fixes the constant term of the day count; an error there would shift all the
  // other instants alike.
  EXPECT_EQ(timeOf({1970, 1, 1, 0, 0, 0, 0, 0}).unixSeconds, 0);
  // The day after a leap day in a century year that is a leap year: 10957 days up to 2000-01-01,
  // then 31 + 29, make 11017, and 11017 * 86400 = 951868800.
  EXPECT_EQ(timeOf({2000, 3, 1, 0, 0, 0, 0, 0}).unixSeconds, 951868800);
  // One second before the epoch must be -1, which takes a day of -1 plus 86399 seconds; rounding
  // towards zero would go wrong here.
  EXPECT_EQ(timeOf({1969, 12, 31, 23, 59, 59, 0, 0}).unixSeconds, -1);
  EXPECT_TRUE(timeOf({1, 1, 1, 0, 0, 0, 0, 0}).isZero());
  EXPECT_EQ(timeOf({1, 1, 1, 0, 0, 0, 0, 0}).unixSeconds, Time::kZeroUnixSeconds);
  // The offset moves the instant, not the civil fields.
  EXPECT_EQ(timeOf({1970, 1, 1, 1, 0, 0, 0, kHour}).unixSeconds, 0);
  // 17:00 at seven hours west is 24:00 UTC, so the instant falls on the next UTC day and is the
  // epoch again.
  EXPECT_EQ(timeOf({1969, 12, 31, 17, 0, 0, 0, -7 * kHour}).unixSeconds, 0);
}

// Walks day by day across year 0, the negative years and past 9999: every day
// must be the calendar successor of the one before, so leap rules and era
// boundaries are all exercised.
TEST(TimeCivil, EveryDayFollowsTheOneBefore) {
  // Starting at noon leaves twelve hours on either side, and each step adds whole days, so the
  // hour has to stay 12 throughout. The start lies one year before -800, a multiple of 400, so
  // that this boundary is crossed as well.
  const Time start = timeOf({-801, 1, 1, 12, 0, 0, 0, 0});
  CivilTime previous = toCivil(start);
  ASSERT_EQ(previous.year, -801);
  for (int64_t day = 1; day <= 4'300'000; ++day) {
    Time t = start;
    t.unixSeconds += day * 86400;
    const CivilTime c = toCivil(t);
    // The remainder of a negative year may be negative in C++, but it is still zero for exact
    // multiples, so comparing with zero works on both sides of year 0: -4, 0 and -800 are leap
    // years, -100 is not.
    const bool leap =
        (previous.year % 4 == 0 && previous.year % 100 != 0) || previous.year % 400 == 0;
    const int lengths[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The expected date comes from yesterday's date and the table of month lengths, not from the
    // day number, so it cannot share a mistake with the arithmetic under test.
    CivilTime expected = previous;
    // After 28 February 1900 the day becomes 29, more than the 28 of that month, and turns into 1
    // March; in 2000 the limit is 29 and the leap day stands. After 31 December the month passes
    // 12 and the year moves on.
    if (++expected.day > lengths[expected.month - 1]) {
      expected.day = 1;
      if (++expected.month > 12) {
        expected.month = 1;
        ++expected.year;
      }
    }
    // These have to end the test at once: the next day's expectation is built on this one, and
    // with millions of steps a single fault could otherwise flood the output.
    ASSERT_EQ(c.year, expected.year) << "day " << day;
    ASSERT_EQ(c.month, expected.month) << "day " << day;
    ASSERT_EQ(c.day, expected.day) << "day " << day;
    ASSERT_EQ(c.hour, 12);
    // Takes the way back as well: the same civil fields must give the same seconds, fraction and
    // offset, so toCivil and fromCivil are inverses on each day walked.
    ASSERT_EQ(fromCivil(c, 0), t) << "day " << day;
    previous = c;
  }
  // Guards the loop bound: 4,300,000 days are 11773 calendar years from here, ending in year
  // 10972. A smaller bound would quietly stop covering the years past 9999.
  EXPECT_GT(previous.year, 10000);
}

TEST(TimeCivil, InstantsBefore1970KeepTheirFraction) {
  // The fraction counts forward from the whole second even before 1970: -1 s plus 500000000 ns is
  // half a second before the epoch, 23:59:59.5, not 23:59:58.5.
  const CivilTime c = toCivil(Time{-1, 500'000'000, 0});
  EXPECT_EQ(c.year, 1969);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 31);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.minute, 59);
  EXPECT_EQ(c.second, 59);
  EXPECT_EQ(c.nanos, 500'000'000);
}

// ---- RFC 3339 writing --------------------------------------------------------

struct FormatCase {
  // Also used by the report test, where the expected text has the other form.
  Civil time;
  std::string expected;
};

TEST(TimeFormatRfc3339, WritesTheJsonForm) {
  // The fraction is nine digits with trailing zeros cut and leading zeros kept: 120000 ns is
  // 000120000, written as .00012. Dropping the seconds of an offset cuts towards zero on both
  // sides, so -03:30:15 becomes -03:30 and not -03:31, while the clock time shown still follows
  // the full offset.
  const std::vector<FormatCase> cases = {
      {{2014, 3, 7, 9, 5, 2, 500'000'000, kHour}, "2014-03-07T09:05:02.5+01:00"},
      {{2014, 3, 7, 8, 5, 2, 0, 0}, "2014-03-07T08:05:02Z"},
      {{2014, 3, 7, 8, 5, 2, 123'456'789, 0}, "2014-03-07T08:05:02.123456789Z"},
      {{2014, 3, 7, 8, 5, 2, 123'456'000, 0}, "2014-03-07T08:05:02.123456Z"},
      {{2014, 3, 7, 8, 5, 2, 120'000, 0}, "2014-03-07T08:05:02.00012Z"},
      {{2014, 3, 7, 8, 5, 2, 1, 0}, "2014-03-07T08:05:02.000000001Z"},
      {{2014, 3, 7, 14, 35, 2, 0, 5 * kHour + 30 * kMinute}, "2014-03-07T14:35:02+05:30"},
      {{2014, 3, 7, 1, 5, 2, 0, -7 * kHour}, "2014-03-07T01:05:02-07:00"},
      {{2014, 3, 7, 1, 5, 2, 0, -(3 * kHour + 30 * kMinute)}, "2014-03-07T01:05:02-03:30"},
      // Offsets with seconds (local mean time) lose their seconds.
      {{1890, 1, 1, 0, 0, 0, 0, 5 * kHour + 53 * kMinute + 28}, "1890-01-01T00:00:00+05:53"},
      {{1890, 1, 1, 0, 0, 0, 0, -(3 * kHour + 30 * kMinute + 15)}, "1890-01-01T00:00:00-03:30"},
      {{1, 1, 1, 0, 0, 0, 0, 0}, "0001-01-01T00:00:00Z"},
      {{0, 1, 1, 0, 0, 0, 0, 0}, "0000-01-01T00:00:00Z"},
      {{9999, 12, 31, 23, 59, 59, 999'999'999, 0}, "9999-12-31T23:59:59.999999999Z"},
      {{2016, 2, 29, 0, 0, 0, 0, 0}, "2016-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    StatusOr<std::string> text = formatRfc3339(timeOf(c.time));
    // Has to leave the test on failure, since the next line takes the value. The streamed error is
    // evaluated only when the check fails, so it is not asked of a good result.
    ASSERT_TRUE(text.ok()) << c.expected << ": " << text.error().text;
    EXPECT_EQ(text.value(), c.expected);
  }
  // A default Time must already be writable, without being filled first.
  StatusOr<std::string> zero = formatRfc3339(Time{});
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero.value(), "0001-01-01T00:00:00Z");
}

TEST(TimeFormatRfc3339, FailsOutsideYearsZeroTo9999) {
  // The first two cases lie just outside either end: the first instant of 10000 and the last
  // second before year 0. The last one is 23:00 on 31 December 9999 in UTC, so a check on the UTC
  // year would let it through.
  const std::vector<Civil> cases = {
      {10000, 1, 1, 0, 0, 0, 0, 0},
      {-1, 12, 31, 23, 59, 59, 0, 0},
      {294276, 12, 31, 0, 0, 0, 0, 0},
      // The year counts in the time's own offset: this instant is 9999 in UTC.
      {10000, 1, 1, 1, 0, 0, 0, 2 * kHour},
  };
  for (const auto& c : cases) {
    StatusOr<std::string> text = formatRfc3339(timeOf(c));
    ASSERT_FALSE(text.ok()) << "year " << c.year << " gave " << text.value();
    EXPECT_NE(text.error().text.find("[0,9999]"), std::string::npos) << text.error().text;
  }
}

TEST(TimeFormatRfc3339, AppendLeavesTheTextAloneOnFailure) {
  // Starts with text in place, so that overwriting shows up as well as a half-written time left
  // behind by the failing call.
  std::string out = "x";
  EXPECT_TRUE(appendRfc3339(out, timeOf({2014, 3, 7, 8, 5, 2, 0, 0})).ok());
  EXPECT_EQ(out, "x2014-03-07T08:05:02Z");
  EXPECT_FALSE(appendRfc3339(out, timeOf({10000, 1, 1, 0, 0, 0, 0, 0})).ok());
  EXPECT_EQ(out, "x2014-03-07T08:05:02Z");
}

// ---- RFC 3339 reading --------------------------------------------------------

struct ParseCase {
  // Shared by the tests of both parsers; the text is in the form of the parser that the test
  // calls.
  std::string text;
  Civil expected;
};

TEST(TimeParseRfc3339, ReadsTheStrictForm) {
  // Fraction digits count from the left, so .5 is 500000000 ns and .000000001 is 1 ns. An offset
  // of -00:00 reads as plain zero, with nothing kept of its sign.
  const std::vector<ParseCase> cases = {
      {"2014-03-07T09:05:02+01:00", {2014, 3, 7, 9, 5, 2, 0, kHour}},
      {"2014-03-07T08:05:02Z", {2014, 3, 7, 8, 5, 2, 0, 0}},
      {"2014-03-07T9:05:02Z", {2014, 3, 7, 9, 5, 2, 0, 0}},
      {"2014-03-07T0:00:00Z", {2014, 3, 7, 0, 0, 0, 0, 0}},
      {"2014-03-07T09:05:02.5+05:30", {2014, 3, 7, 9, 5, 2, 500'000'000, 5 * kHour + 30 * kMinute}},
      {"2014-03-07T09:05:02.123456789-07:00", {2014, 3, 7, 9, 5, 2, 123'456'789, -7 * kHour}},
      {"2014-03-07T09:05:02.000000001Z", {2014, 3, 7, 9, 5, 2, 1, 0}},
      {"2014-03-07T09:05:02.000Z", {2014, 3, 7, 9, 5, 2, 0, 0}},
      {"2014-03-07T09:05:02-00:00", {2014, 3, 7, 9, 5, 2, 0, 0}},
      {"2014-03-07T09:05:02+23:59", {2014, 3, 7, 9, 5, 2, 0, 23 * kHour + 59 * kMinute}},
      {"2016-02-29T23:59:59Z", {2016, 2, 29, 23, 59, 59, 0, 0}},
      {"2000-02-29T00:00:00Z", {2000, 2, 29, 0, 0, 0, 0, 0}},
      {"0001-01-01T00:00:00Z", {1, 1, 1, 0, 0, 0, 0, 0}},
      {"0000-01-01T00:00:00Z", {0, 1, 1, 0, 0, 0, 0, 0}},
      {"9999-12-31T23:59:59.999999999Z", {9999, 12, 31, 23, 59, 59, 999'999'999, 0}},
  };
  for (const auto& c : cases) {
    StatusOr<Time> t = parseRfc3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().text;
    // Equality covers the offset too, so a parser that found the right instant but normalized it
    // to UTC would fail here.
    EXPECT_EQ(t.value(), timeOf(c.expected))
        << c.text << " gave " << describe(t.value()) << ", wanted " << describe(timeOf(c.expected));
  }
  EXPECT_TRUE(parseRfc3339("0001-01-01T00:00:00Z").value().isZero());
}

TEST(TimeParseRfc3339, OffsetsNameTheSameInstant) {
  // 09:05:02 less one hour and 01:05:02 plus seven hours are both 08:05:02 UTC: a positive offset
  // is subtracted to reach the instant, a negative one added.
  const Time east = parseRfc3339("2014-03-07T09:05:02+01:00").value();
  const Time utc = parseRfc3339("2014-03-07T08:05:02Z").value();
  const Time west = parseRfc3339("2014-03-07T01:05:02-07:00").value();
  EXPECT_EQ(east.unixSeconds, utc.unixSeconds);
  EXPECT_EQ(west.unixSeconds, utc.unixSeconds);
  EXPECT_EQ(east.offsetSeconds, kHour);
  EXPECT_EQ(west.offsetSeconds, -7 * kHour);
  EXPECT_NE(east, utc);  // same instant, but it keeps the offset it was read with
}

TEST(TimeParseRfc3339, RefusesEverythingElse) {
  // Nearly all rows change one thing in an otherwise valid text, so a row that starts to parse
  // points at the rule that was loosened.
  const std::vector<std::string> cases = {
      "",
      "2014-03-07T09:05:02.1234567890Z",  // ten digits of fraction
      "2014-03-07 09:05:02Z",             // blank in place of T
      "2014-03-07t09:05:02Z",             // lower-case t
      "2014-03-07T09:05:02z",             // lower-case z
      "2014-03-07T09:05:02",              // no offset
      "2014-03-07T09:05:02+0100",         // offset without colon
      "2014-03-07T09:05:02+01",           // offset without minutes
      "2014-03-07T09:05:02+1:00",         // one-digit offset hour
      "2014-03-07T09:05:02ZZ",            // something after the offset
      "2014-03-07T09:05:02+01:00 ",       // trailing blank
      "2014-03-07T09:05:02+01:00:00",     // offset seconds
      "2014-03-07T09:05:02.Z",            // point without digits
      "2014-03-07T09:05:02,5Z",           // comma as decimal point
      "2014-03-07T09:05Z",                // no seconds
      "2014-03-07T09:5:02Z",              // one-digit minute
      "2014-03-07T09:05:2Z",              // one-digit second
      "2014-03-07T009:05:02Z",            // three-digit hour
      "14-03-07T09:05:02Z",               // two-digit year
      "+2014-03-07T09:05:02Z",            // signed year
      "12014-03-07T09:05:02Z",            // five-digit year
      "2014-3-07T09:05:02Z",              // one-digit month
      "2014-03-7T09:05:02Z",              // one-digit day
      "2014/03/07T09:05:02Z",             // other separators
      "2014-03-07",                       // date only
      "2014-13-07T09:05:02Z",             // month 13
      "2014-00-07T09:05:02Z",             // month 0
      "2014-03-00T09:05:02Z",             // day 0
      "2014-04-31T09:05:02Z",             // 31 April
      "2015-02-29T09:05:02Z",             // 29 February of a common year
      "1900-02-29T09:05:02Z",             // 1900 is no leap year
      "2014-03-07T24:00:00Z",             // hour 24
      "2014-03-07T09:60:02Z",             // minute 60
      "2014-03-07T09:05:60Z",             // leap second
      "2014-03-07T09:05:02+24:00",        // offset hour 24
      "2014-03-07T09:05:02+01:60",        // offset minute 60
      " 2014-03-07T09:05:02Z",            // leading blank
  };
  for (const auto& text : cases) {
    StatusOr<Time> t = parseRfc3339(text);
    ASSERT_FALSE(t.ok()) << '"' << text << "\" was read as " << describe(t.value());
    // The message must begin with the input in quotes, unaltered for these printable texts,
    // followed by the reason; callers can then report it without adding the text themselves.
    EXPECT_TRUE(t.error().text.starts_with("parsing time \"" + text + "\": ")) << t.error().text;
  }
}

TEST(TimeParseRfc3339, ErrorsNameTheFault) {
  EXPECT_EQ(parseRfc3339("2014-13-07T09:05:02Z").error().text,
            "parsing time \"2014-13-07T09:05:02Z\": month out of range");
  EXPECT_EQ(parseRfc3339("2014-03-07 09:05:02Z").error().text,
            "parsing time \"2014-03-07 09:05:02Z\": expected 'T' after the date");
  // The quote directly before junk matters: the full input is quoted too, but there Z comes before
  // junk, so only a message that quotes the leftover by itself matches.
  EXPECT_NE(parseRfc3339("2014-03-07T09:05:02Zjunk").error().text.find("\"junk\""),
            std::string::npos);
  // Control bytes of a hostile text don't reach a report raw.
  EXPECT_EQ(parseRfc3339("\n").error().text.find('\n'), std::string::npos);
}

TEST(TimeRoundTrip, WritingWhatWasReadGivesTheSameText) {
  // These texts are already in the form the writer uses. Other accepted spellings would not come
  // back unchanged: T9:05:02 gains a zero, .000 disappears and -00:00 turns into Z. Two rows leave
  // the range of years in UTC, 0000-01-01 at +00:01 into year -1 and 9999-12-31 at -23:59 into
  // year 10000, yet must still be written.
  const std::vector<std::string> texts = {
      "2014-03-07T09:05:02+01:00",        "2014-03-07T08:05:02Z",
      "2014-03-07T09:05:02.5+05:30",      "2014-03-07T09:05:02.123456789-07:00",
      "2014-03-07T09:05:02.000001-03:30", "0001-01-01T00:00:00Z",
      "0000-01-01T00:00:00+00:01",        "9999-12-31T23:59:59.999999999-23:59",
      "1969-12-31T23:59:59.75Z",
  };
  for (const auto& text : texts) {
    StatusOr<Time> t = parseRfc3339(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.error().text;
    StatusOr<std::string> again = formatRfc3339(t.value());
    ASSERT_TRUE(again.ok()) << text << ": " << again.error().text;
    EXPECT_EQ(again.value(), text);
  }
}

// ---- PostgreSQL timestamps ---------------------------------------------------

TEST(TimePostgresTimestamp, ReadsWhatTheDatabaseSends) {
  // A BC year n becomes 1 - n, so 44 gives -43 and 4713 gives -4712. The sign of an offset applies
  // to all its parts, even when the hour is zero: -00:17:30 is -(17 * 60 + 30) = -1050 seconds,
  // which a sign kept on the hour number alone would lose.
  const std::vector<ParseCase> cases = {
      {"2014-03-07 09:05:02", {2014, 3, 7, 9, 5, 2, 0, 0}},
      {"2014-03-07 09:05:02.5", {2014, 3, 7, 9, 5, 2, 500'000'000, 0}},
      {"2014-03-07 09:05:02.12", {2014, 3, 7, 9, 5, 2, 120'000'000, 0}},
      {"2014-03-07 09:05:02.123456", {2014, 3, 7, 9, 5, 2, 123'456'000, 0}},
      {"2014-03-07 09:05:02.000001", {2014, 3, 7, 9, 5, 2, 1000, 0}},
      {"2014-03-07 09:05:02+00", {2014, 3, 7, 9, 5, 2, 0, 0}},
      {"2014-03-07 09:05:02+01", {2014, 3, 7, 9, 5, 2, 0, kHour}},
      {"2014-03-07 09:05:02.123456+01", {2014, 3, 7, 9, 5, 2, 123'456'000, kHour}},
      {"2014-03-07 09:05:02+05:30", {2014, 3, 7, 9, 5, 2, 0, 5 * kHour + 30 * kMinute}},
      {"2014-03-07 09:05:02-03:30", {2014, 3, 7, 9, 5, 2, 0, -(3 * kHour + 30 * kMinute)}},
      {"1890-01-01 00:00:00+05:53:28", {1890, 1, 1, 0, 0, 0, 0, 5 * kHour + 53 * kMinute + 28}},
      {"1890-01-01 00:00:00-00:17:30", {1890, 1, 1, 0, 0, 0, 0, -(17 * kMinute + 30)}},
      {"10000-01-01 00:00:00", {10000, 1, 1, 0, 0, 0, 0, 0}},
      {"294276-12-31 23:59:59.999999", {294276, 12, 31, 23, 59, 59, 999'999'000, 0}},
      {"0001-01-01 00:00:00", {1, 1, 1, 0, 0, 0, 0, 0}},
      // Before Christ: 1 BC is year 0, 2 BC is year -1.
      {"0001-01-01 00:00:00 BC", {0, 1, 1, 0, 0, 0, 0, 0}},
      {"0002-12-31 23:59:59 BC", {-1, 12, 31, 23, 59, 59, 0, 0}},
      {"0044-03-15 12:00:00 BC", {-43, 3, 15, 12, 0, 0, 0, 0}},
      {"0044-03-15 12:00:00.25+00:53:28 BC",
       {-43, 3, 15, 12, 0, 0, 250'000'000, 53 * kMinute + 28}},
      {"4713-11-24 00:00:00 BC", {-4712, 11, 24, 0, 0, 0, 0, 0}},
      // A leap day in 1 BC (year 0 is a leap year).
      {"0001-02-29 00:00:00 BC", {0, 2, 29, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    StatusOr<Time> t = parsePostgresTimestamp(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().text;
    EXPECT_EQ(t.value(), timeOf(c.expected))
        << c.text << " gave " << describe(t.value()) << ", wanted " << describe(timeOf(c.expected));
  }
  EXPECT_EQ(parsePostgresTimestamp("1970-01-01 01:00:00+01").value().unixSeconds, 0);
  EXPECT_TRUE(parsePostgresTimestamp("0001-01-01 00:00:00").value().isZero());
}

TEST(TimePostgresTimestamp, RefusesOtherTexts) {
  // PostgreSQL can send the infinities for a timestamp column, but Time has no value for them, so
  // they must come back as errors and not as some extreme date.
  const std::vector<std::string> cases = {
      "infinity",
      "-infinity",
      "",
      "2014-03-07T09:05:02",             // RFC 3339 separator
      "2014-03-07 09:05:02Z",            // zone letter
      "2014-03-07",                      // date only
      "201-03-07 09:05:02",              // three-digit year
      "2014-03-07 9:05:02",              // one-digit hour
      "2014-03-07 09:05:02+1",           // one-digit offset
      "2014-03-07 09:05:02+01:",         // colon without minutes
      "2014-03-07 09:05:02+01:00:",      // colon without seconds
      "2014-03-07 09:05:02+0100",        // offset without colon
      "2014-03-07 09:05:02.",            // point without digits
      "2014-03-07 09:05:02.1234567890",  // ten digits of fraction
      "2014-03-07 09:05:02 AD",          // era other than BC
      "2014-03-07 09:05:02 bc",          // lower-case era
      "2014-03-07 09:05:02 BC ",         // trailing blank
      "2014-03-07 09:05:02 ",            // trailing blank
      "0000-01-01 00:00:00 BC",          // there is no year 0 BC
      "2014-02-30 09:05:02",             // 30 February
      "2014-03-07 24:00:00",             // hour 24
      "2014-03-07 09:05:02+24",          // offset hour 24
      "2014-03-07 09:05:02+01:60",       // offset minute 60
  };
  for (const auto& text : cases) {
    StatusOr<Time> t = parsePostgresTimestamp(text);
    ASSERT_FALSE(t.ok()) << '"' << text << "\" was read as " << describe(t.value());
    // Looser than the strict parser's test: the quoted input has to appear somewhere in the
    // message, not at its start.
    EXPECT_NE(t.error().text.find('"' + text + '"'), std::string::npos) << t.error().text;
  }
}

// ---- Report form -------------------------------------------------------------

TEST(TimeFormatReport, WritesDateTimeOffsetAndZone) {
  // The offset is written twice, the second time in place of a zone name, and zero gives +0000
  // UTC. Years outside 0 to 9999 are written here rather than refused: 10000 takes five digits,
  // and -43 is a sign followed by four digits, -0043.
  const std::vector<FormatCase> cases = {
      {{2014, 3, 7, 9, 5, 2, 500'000'000, kHour}, "2014-03-07 09:05:02.5 +0100 +0100"},
      {{2014, 3, 7, 8, 5, 2, 0, 0}, "2014-03-07 08:05:02 +0000 UTC"},
      {{2014, 3, 7, 1, 5, 2, 123'456'789, -7 * kHour}, "2014-03-07 01:05:02.123456789 -0700 -0700"},
      {{2014, 3, 7, 14, 35, 2, 120'000, 5 * kHour + 30 * kMinute},
       "2014-03-07 14:35:02.00012 +0530 +0530"},
      {{1890, 1, 1, 0, 0, 0, 0, 5 * kHour + 53 * kMinute + 28}, "1890-01-01 00:00:00 +0553 +0553"},
      {{10000, 1, 1, 0, 0, 0, 0, 0}, "10000-01-01 00:00:00 +0000 UTC"},
      {{-43, 3, 15, 12, 0, 0, 0, 0}, "-0043-03-15 12:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatReport(timeOf(c.time)), c.expected);
  }
  EXPECT_EQ(formatReport(Time{}), "0001-01-01 00:00:00 +0000 UTC");
}

}  // namespace
}  // namespace repl
