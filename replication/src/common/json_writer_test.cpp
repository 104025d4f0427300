/*
 * Pins down the exact bytes the JSON writer produces, from single strings through records of each
 * kind to lists. Expected texts are written out by hand, so a changed escape, member order or
 * omission rule shows up as a text difference; boost::json serves as an independent reader that
 * checks the output is real JSON. recordCases() feeds both the record test, which compares one
 * object at a time, and the list test, which joins the same texts into an array. The tests share
 * constants and helpers but no changing state, so they can run in any order.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/kind.h"

namespace repl {
namespace {

using namespace std::string_literals;

// The three ids differ from one another, so a member filled from the wrong field changes the text
// and fails the comparison.
constexpr std::string_view kWikiId = "6f1c2a3e-0b4d-4c5e-8f90-a1b2c3d4e5f6";
constexpr std::string_view kPageId = "0e9d8c7b-6a59-4837-a261-5f4e3d2c1b0a";
constexpr std::string_view kOtherId = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// The text must be valid RFC 3339, since value() is taken without a check. The expected texts
// below show that the offset and the fraction survive: "+01:00" comes back as "+01:00", not
// converted to UTC.
Time time(std::string_view text) { return parseRfc3339(text).value(); }

// A record of kind R with the named fields set and every other field empty.
template <class R>
R recordWith(std::vector<std::pair<std::string_view, FieldValue>> values) {
  // Starts from a default record, so fields that aren't named keep their empty or zero value.
  R record;
  // A name or value that setField refuses is reported by name and the loop goes on, so one run
  // shows all the refused fields. `values` is the function's own copy, which is why its values may
  // be moved out.
  for (auto& [name, value] : values) EXPECT_TRUE(setField(record, name, std::move(value))) << name;
  return record;
}

// Starts from an empty string, so the result is just what one appendJsonString call adds, quotes
// included.
std::string encoded(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

// ---- Strings -------------------------------------------------------------------

struct EscapeCase {
  // Printed when the comparison fails, to tell which row of the table it was.
  const char* rule;
  // A std::string rather than a C string, because the NUL case needs its length: "a\0b"s holds
  // three bytes, where a plain literal would be cut at the NUL.
  std::string input;
  std::string expected;  // without the enclosing quotes
};

TEST(JsonString, EscapesByteForByte) {
  const std::vector<EscapeCase> cases = {
      {"plain text", "Hello, world! ~ 0-9 A-Z a-z", "Hello, world! ~ 0-9 A-Z a-z"},
      {"empty", "", ""},
      {"quote", "say \"hi\"", R"(say \"hi\")"},
      {"backslash", R"(C:\dir\)", R"(C:\\dir\\)"},
      {"line feed", "a\nb", R"(a\nb)"},
      {"carriage return", "a\r\nb", R"(a\r\nb)"},
      {"tab", "a\tb", R"(a\u0009b)"},
      {"NUL", "a\0b"s, R"(a\u0000b)"},
      {"other controls", "\x01\x08\x0b\x0c\x1b\x1f", R"(\u0001\u0008\u000b\u000c\u001b\u001f)"},
      {"DEL stays",
       "a\x7f"
       "b",
       "a\x7f"
       "b"},
      {"HTML characters", "<b>Tom & Jerry</b>", R"(\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e)"},
      {"slash and apostrophe stay", "a/b'c", "a/b'c"},
      {"line separator", "a\u2028b", R"(a\u2028b)"},
      {"paragraph separator", "a\u2029b", R"(a\u2029b)"},
      {"neighbours of the separators stay", "\u2027\u202a", "\u2027\u202a"},
      {"two-byte character", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three-byte character", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
      {"four-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"replacement character stays", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"last code point before surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"first code point after surrogates", "\xee\x80\x80", "\xee\x80\x80"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"lowest two-byte form", "\xc2\x80", "\xc2\x80"},
      {"lowest three-byte form", "\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"lowest four-byte form", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {"stray continuation byte", "a\x80z", R"(a\ufffdz)"},
      {"two stray continuation bytes", "\xbf\xbf", R"(\ufffd\ufffd)"},
      {"byte 0xff", "\xff", R"(\ufffd)"},
      {"byte 0xfe", "\xfe", R"(\ufffd)"},
      {"overlong two-byte NUL", "\xc0\x80", R"(\ufffd\ufffd)"},
      {"overlong two-byte", "\xc1\xbf", R"(\ufffd\ufffd)"},
      {"overlong three-byte", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"surrogate U+D800", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"surrogate U+DFFF", "\xed\xbf\xbf", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd\ufffd)"},
      {"lead 0xf5", "\xf5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"two-byte cut short at the end", "a\xc3", R"(a\ufffd)"},
      {"two-byte cut short by ASCII",
       "\xc3"
       "A",
       R"(\ufffdA)"},
      {"three-byte cut short at the end", "\xe2\x82", R"(\ufffd\ufffd)"},
      {"three-byte cut short by ASCII", "\xe2\x82z", R"(\ufffd\ufffdz)"},
      {"four-byte cut short", "\xf0\x9f\x98", R"(\ufffd\ufffd\ufffd)"},
      {"lead followed by a lead", "\xc3\xc3\xa9", "\\ufffd\xc3\xa9"},
      {"mixed", "<\xff>\n\xc3\xa9&\"",
       R"(\u003c\ufffd\u003e\n)"
       "\xc3\xa9"
       R"(\u0026\")"},
  };
  for (const auto& c : cases) {
    // The enclosing quotes are added here, so the table rows hold the inner text alone.
    EXPECT_EQ(encoded(c.input), '"' + c.expected + '"') << c.rule;
  }
}

// Complements the table with a round trip: whatever form the writer picks for a byte, a standard
// reader must get the same text back.
TEST(JsonString, EveryAsciiByteDecodesBackUnchanged) {
  std::string all;
  // Counts from 0 to 127 in an int, since a signed char can't hold the end value 128. The NUL is
  // pushed as a real byte of the string.
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  all += "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \u2028\u2029";
  const std::string out = encoded(all);
  // The text holds nothing below 0x20 and none of < > & raw.
  for (char c : out) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would be negative there and
    // be taken for a control character.
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&')
        << "raw byte " << static_cast<int>(c);
  }
  // parse() throws on malformed text, which also fails the test. The comparison goes by length, so
  // the NUL at the front doesn't end it early.
  EXPECT_EQ(boost::json::parse(out).as_string(), all);
}

// The buffer's earlier content stays, and two calls in a row give two separately quoted strings
// with nothing between them; a separator is the caller's task.
TEST(JsonString, AppendsToWhatIsThere) {
  std::string out = "x";
  appendJsonString(out, "a<");
  appendJsonString(out, "\xff");
  EXPECT_EQ(out, R"(x"a\u003c""\ufffd")");
}

// ---- Records ---------------------------------------------------------------------

struct RecordCase {
  // Printed with a failure to name the case.
  const char* what;
  AnyRecord record;
  std::string expected;
};

// Sample records with their full JSON. The records are filled by position, so the values follow
// the order in which the fields are declared; a field added or moved in a record means changing
// both the initializer and the expected text. Variants are copies with a few fields changed, so
// the difference between two expected texts is the effect of those fields.
std::vector<RecordCase> recordCases() {
  Wiki wiki{std::string(kWikiId),
            "Main",
            "The <main> wiki",
            "alice",
            "r",
            "w",
            "a",
            "active",
            time("2014-03-07T09:05:02.123456+01:00")};
  Wiki wikiWithoutDescription = wiki;
  // An emptied text must take its whole member with it, name and comma included, while the
  // neighbours Title and Create_user stay joined by a single comma.
  wikiWithoutDescription.Description.clear();

  // Stopinheritation, Index and Depth are all non-zero here, so all three are written; -2 also
  // covers the sign.
  Page page{std::string(kPageId),
            std::string(kWikiId),
            "/home",
            "Home",
            "bob",
            "r",
            "w",
            "a",
            true,
            3,
            -2,
            "active",
            time("2014-03-07T08:05:02Z")};
  Page plainPage = page;
  // For these members false and 0 count as empty, so all three vanish from the text and Status
  // follows Adminacl directly.
  plainPage.Stopinheritation = false;
  plainPage.Index = 0;
  plainPage.Depth = 0;

  // The fourth value, Contentwithmacros, is empty and so is left out. The half second must come
  // back as ".5", without padding zeros.
  ContentField content{std::string(kOtherId),
                       std::string(kWikiId),
                       "Line 1\nLine \"2\"",
                       "",
                       time("2014-03-07T09:05:02.5-07:00"),
                       "active",
                       "carol"};
  ContentField contentWithMacros = content;
  // Once set, the member appears at its declared place, between Content and Modified, and not at
  // the end.
  contentWithMacros.Contentwithmacros = "{{x}}";

  // The attachment's content is already base64 text with a line feed in it. The writer treats it
  // like other text: the line feed becomes \n, while "=" and the "/" of the media type stay as
  // they are.
  Attachment attachment{std::string(kOtherId),
                        std::string(kWikiId),
                        "aGVsbG8=\nd29ybGQ=",
                        "text/plain",
                        "hello.txt",
                        "dave",
                        time("2014-03-07T09:05:02+05:30"),
                        "active"};

  // One nanosecond, the smallest fraction used here: its eight leading zeros must be kept. This
  // kind carries its time in Timestamp, near the front, instead of Modified.
  Activity activity{std::string(kOtherId),
                    time("2014-03-07T09:05:02.000000001Z"),
                    "u1",
                    "Erin",
                    "edit",
                    "page",
                    "Home & away",
                    std::string(kPageId),
                    "r",
                    "w",
                    "a"};

  // A negative offset with a half hour; hours and minutes must both keep their value, and the sign
  // must hold for the whole offset.
  FavoriteWiki favorite{"frank@example.org", std::string(kWikiId),
                        time("2014-03-07T09:05:02-03:30"), "active"};

  Lock lock{std::string(kPageId), std::string(kWikiId), "grace", "Grace Hopper",
            time("2014-03-07T09:05:02Z")};

  // Adjacent raw literals join into one string, so the line breaks between them are not part of
  // the expected text.
  return {
      {"whole wiki", wiki,
       R"({"Wiki_id":"6f1c2a3e-0b4d-4c5e-8f90-a1b2c3d4e5f6","Title":"Main",)"
       R"("Description":"The \u003cmain\u003e wiki","Create_user":"alice","Readacl":"r",)"
       R"("Writeacl":"w","Adminacl":"a","Status":"active",)"
       R"("Modified":"2014-03-07T09:05:02.123456+01:00"})"},
      {"wiki with empty description", wikiWithoutDescription,
       R"({"Wiki_id":"6f1c2a3e-0b4d-4c5e-8f90-a1b2c3d4e5f6","Title":"Main",)"
       R"("Create_user":"alice","Readacl":"r","Writeacl":"w","Adminacl":"a","Status":"active",)"
       R"("Modified":"2014-03-07T09:05:02.123456+01:00"})"},
      {"whole page", page,
       R"({"Page_id":"0e9d8c7b-6a59-4837-a261-5f4e3d2c1b0a",)"
       R"("Wiki_id":"6f1c2a3e-0b4d-4c5e-8f90-a1b2c3d4e5f6","Path":"/home","Title":"Home",)"
       R"("Create_user":"bob","Readacl":"r","Writeacl":"w","Adminacl":"a",)"
       R"("Stopinheritation":true,"Index":3,"Depth":-2,"Status":"active",)"
       R"("Modified":"2014-03-07T08:05:02Z"})"},
      {"page without inheritation stop, index and depth", plainPage,
       R"({"Page_id":"0e9d8c7b-6a59-4837-a261-5f4e3d2c1b0a",)"
       R"("Wiki_id":"6f1c2a3e-0b4d-4c5e-8f90-a1b2c3d4e5f6","Path":"/home","Title":"Home",)"
       R"("Create_user":"bob","Readacl":"r","Writeacl":"w","Adminacl":"a","Status":"active",)"
       R"("Modified":"2014-03-07T08:05:02Z"})"},
      {"content field", content,
       R"({"Contentfield_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
       R"("Wiki_id":"6f1c2a3e-0b4d-4c5e-8f90-a1b2c3d4e5f6","Content":"Line 1\nLine \"2\"",)"
       R"("Modified":"2014-03-07T09:05:02.5-07:00","Status":"active","Create_user":"carol"})"},
      {"content field with macros", contentWithMacros,
       R"({"Contentfield_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
       R"("Wiki_id":"6f1c2a3e-0b4d-4c5e-8f90-a1b2c3d4e5f6","Content":"Line 1\nLine \"2\"",)"
       R"("Contentwithmacros":"{{x}}","Modified":"2014-03-07T09:05:02.5-07:00",)"
       R"("Status":"active","Create_user":"carol"})"},
      {"attachment", attachment,
       R"({"Attachment_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
       R"("Wiki_id":"6f1c2a3e-0b4d-4c5e-8f90-a1b2c3d4e5f6","Attachment":"aGVsbG8=\nd29ybGQ=",)"
       R"("Mime":"text/plain","Filename":"hello.txt","Create_user":"dave",)"
       R"("Modified":"2014-03-07T09:05:02+05:30","Status":"active"})"},
      {"activity", activity,
       R"({"Activity_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
       R"("Timestamp":"2014-03-07T09:05:02.000000001Z","User_id":"u1","User_name":"Erin",)"
       R"("Activity_type":"edit","Target_type":"page","Target_title":"Home \u0026 away",)"
       R"("Target_id":"0e9d8c7b-6a59-4837-a261-5f4e3d2c1b0a","Readacl":"r","Writeacl":"w",)"
       R"("Adminacl":"a"})"},
      {"favourite wiki", favorite,
       R"({"Username":"frank@example.org","Wiki_id":"6f1c2a3e-0b4d-4c5e-8f90-a1b2c3d4e5f6",)"
       R"("Modified":"2014-03-07T09:05:02-03:30","Status":"active"})"},
      {"lock", lock,
       R"({"Target_id":"0e9d8c7b-6a59-4837-a261-5f4e3d2c1b0a",)"
       R"("Wiki_id":"6f1c2a3e-0b4d-4c5e-8f90-a1b2c3d4e5f6","Username":"grace",)"
       R"("Realname":"Grace Hopper","Modified":"2014-03-07T09:05:02Z"})"},
  };
}

TEST(JsonRecord, WritesMembersInDeclaredOrderAndLeavesOutEmptyOnes) {
  for (const auto& c : recordCases()) {
    StatusOr<std::string> json = recordJson(c.record);
    // Stops the whole test on failure, because the lines below need a value. The error text is
    // evaluated only when the check fails.
    ASSERT_TRUE(json.ok()) << c.what << ": " << json.error().text;
    EXPECT_EQ(json.value(), c.expected) << c.what;
    // Whatever it holds, the text is one JSON object a standard reader accepts.
    EXPECT_TRUE(boost::json::parse(json.value()).is_object()) << c.what;
  }
}

// What the server answers for an item query without rows.
TEST(JsonRecord, EmptyRecordsKeepTheirAlwaysMembers) {
  // One text per record kind, in the order in which forEachKind visits them. Ids and times are
  // written even when empty, and a default time reads as the first second of year 1.
  const std::vector<std::string> expected = {
      R"({"Wiki_id":"","Modified":"0001-01-01T00:00:00Z"})",
      R"({"Page_id":"","Wiki_id":"","Modified":"0001-01-01T00:00:00Z"})",
      R"({"Contentfield_id":"","Wiki_id":"","Modified":"0001-01-01T00:00:00Z"})",
      R"({"Attachment_id":"","Wiki_id":"","Modified":"0001-01-01T00:00:00Z"})",
      R"({"Activity_id":"","Timestamp":"0001-01-01T00:00:00Z"})",
      R"({"Username":"","Wiki_id":"","Modified":"0001-01-01T00:00:00Z"})",
      R"({"Target_id":"","Wiki_id":"","Modified":"0001-01-01T00:00:00Z"})",
  };
  // Must come before the loop: it stops the test when a kind has no text here, so that
  // expected[index] stays within the vector.
  ASSERT_EQ(expected.size(), kKindCount);
  std::size_t index = 0;
  // Calls the lambda once per kind with a type tag, so R{} is that kind's default record; `index`
  // pairs the call with its text.
  forEachKind([&]<class R>(std::type_identity<R>) {
    StatusOr<std::string> json = recordJson(R{});
    ASSERT_TRUE(json.ok()) << json.error().text;
    EXPECT_EQ(json.value(), expected[index]) << RecordTraits<R>::kName;
    ++index;
  });
}

// The minimum has no positive counterpart in int64_t, so a writer that negates first and then
// prints digits would get it wrong. The full range must also not pass through a double, which
// can't hold these values exactly.
TEST(JsonRecord, IntegersKeepTheirSignAndFullRange) {
  Page page;
  page.Index = std::numeric_limits<int64_t>::min();
  page.Depth = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(recordJson(page).value(),
            R"({"Page_id":"","Wiki_id":"","Index":-9223372036854775808,)"
            R"("Depth":9223372036854775807,"Modified":"0001-01-01T00:00:00Z"})");
}

TEST(JsonRecord, TimeWithoutJsonFormFailsTheRecord) {
  // One record per position of the time member: in the middle for a wiki, second for an activity,
  // last for a lock.
  const std::vector<AnyRecord> cases = {
      recordWith<Wiki>({{"Wiki_id", std::string(kWikiId)}}),
      recordWith<Activity>({{"Activity_id", std::string(kOtherId)}}),
      recordWith<Lock>({{"Target_id", std::string(kPageId)}}),
  };
  Time year10000 = time("9999-12-31T23:59:59Z");
  // One second past the end of year 9999 is 10000-01-01T00:00:00Z, the first moment above the
  // range.
  year10000.unixSeconds += 1;
  Time yearMinus1 = Time{};
  // The default time is the start of year 1. Year 0 is a leap year, so going back 366 * 86400 =
  // 31622400 seconds reaches its first second, which is still allowed; one second more lands in
  // year -1.
  yearMinus1.unixSeconds -= 366 * 86400 + 1;
  for (const Time& bad : {year10000, yearMinus1}) {
    // Copies the record, so the entries in `cases` stay unchanged for the second bad time.
    for (AnyRecord record : cases) {
      std::visit(
          [&](auto& r) {
            // The requires checks are settled at compile time for each kind, so the assignment
            // compiles just where the field exists: an activity gets Timestamp, a wiki or a lock
            // gets Modified.
            if constexpr (requires { r.Timestamp; }) r.Timestamp = bad;
            if constexpr (requires { r.Modified; }) r.Modified = bad;
          },
          record);
      StatusOr<std::string> json = recordJson(record);
      // json.value() is evaluated only if the check fails, which is when there is a value to
      // print.
      ASSERT_FALSE(json.ok()) << json.value();
      EXPECT_NE(json.error().text.find("[0,9999]"), std::string::npos) << json.error().text;
      // The bad record comes second, after a good one: a single failing record must fail the whole
      // list instead of being left out.
      EXPECT_FALSE(listJson({Wiki{}, record}).ok());
    }
  }
}

// ---- Lists -----------------------------------------------------------------------

TEST(JsonList, EmptyListIsEmptyArray) {
  StatusOr<std::string> json = listJson({});
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json.value(), "[]");
}

TEST(JsonList, ListRecordsCarryTheirKeysAndTheZeroTime) {
  // As the list statements fill them: keys only, the unselected time left zero.
  const std::vector<AnyRecord> activities = {
      recordWith<Activity>({{"Activity_id", std::string(kOtherId)}}),
      recordWith<Activity>({{"Activity_id", std::string(kPageId)}}),
  };
  EXPECT_EQ(listJson(activities).value(),
            R"([{"Activity_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
            R"("Timestamp":"0001-01-01T00:00:00Z"},)"
            R"({"Activity_id":"0e9d8c7b-6a59-4837-a261-5f4e3d2c1b0a",)"
            R"("Timestamp":"0001-01-01T00:00:00Z"}])");

  // A lock is listed with two keys, so Wiki_id is present beside Target_id; the empty Username and
  // Realname leave no trace.
  const std::vector<AnyRecord> locks = {
      recordWith<Lock>({{"Target_id", std::string(kPageId)}, {"Wiki_id", std::string(kWikiId)}}),
  };
  EXPECT_EQ(listJson(locks).value(), R"([{"Target_id":"0e9d8c7b-6a59-4837-a261-5f4e3d2c1b0a",)"
                                     R"("Wiki_id":"6f1c2a3e-0b4d-4c5e-8f90-a1b2c3d4e5f6",)"
                                     R"("Modified":"0001-01-01T00:00:00Z"}])");

  // Here the time is set, and it replaces the zero time with its microseconds intact.
  const std::vector<AnyRecord> wikis = {
      recordWith<Wiki>(
          {{"Wiki_id", std::string(kWikiId)}, {"Modified", time("2014-03-07T09:05:02.123456Z")}}),
  };
  EXPECT_EQ(listJson(wikis).value(), R"([{"Wiki_id":"6f1c2a3e-0b4d-4c5e-8f90-a1b2c3d4e5f6",)"
                                     R"("Modified":"2014-03-07T09:05:02.123456Z"}])");
}

// Adds each sample record twice in a row, mixing kinds in one list, and builds the expected array
// alongside. Merging equal records or sorting the list would break the match.
TEST(JsonList, KeepsOrderAndEqualRecords) {
  std::vector<AnyRecord> records;
  std::string expected = "[";
  for (const auto& c : recordCases()) {
    for (int copy = 0; copy < 2; ++copy) {
      records.push_back(c.record);
      // `expected` starts as "[" with size 1, so the first record gets no comma and each later one
      // does.
      if (expected.size() > 1) expected += ',';
      expected += c.expected;
    }
  }
  expected += ']';
  StatusOr<std::string> json = listJson(records);
  ASSERT_TRUE(json.ok()) << json.error().text;
  EXPECT_EQ(json.value(), expected);
}

}  // namespace
}  // namespace repl
