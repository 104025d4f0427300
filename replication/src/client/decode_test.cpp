#include "client/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/check_error.h"
#include "client/labels.h"
#include "client/list_stream.h"
#include "client/record_text.h"
#include "common/failure.h"
#include "testsupport/test_records.h"

namespace repl::client {
namespace {

using testing::sameRecord;
using testing::timeAt;

AnyRecord decodeOne(const AnyRecord& kind, const std::string& json) {
  StatusOr<boost::json::object> object = decodeItemBody(json);
  if (!object) throw std::invalid_argument("bad JSON in test: " + json);
  return mapToStruct(object.value(), kindOf(kind));
}

// R can't be deduced from a lambda through std::function, so callers name it, as in
// withFields<Wiki>(...). Fields that `fill` leaves alone keep their defaults.
template <class R>
R withFields(std::function<void(R&)> fill) {
  R record{};
  fill(record);
  return record;
}

// One JSON object read as one kind. Only the type of `kind` matters to the cases, which pass
// default records; `failurePrefix` is read only when `expected` holds nothing.
struct MapCase {
  std::string name;
  AnyRecord kind;
  std::string json;
  std::optional<AnyRecord> expected;  // nothing: the member can't be stored
  std::string failurePrefix = {};     // when failing: how the message starts
};

// A member whose name the kind doesn't have is ignored whatever its value, so a text in "Index"
// does a Wiki no harm. A member the kind does have must fit its field: null or a value of another
// JSON type is a failure, not a default. Numbers lose their fraction, but must fit 64 signed bits.
TEST(MapToStruct, TableOfMembers) {
  const std::string wikiId = "0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f";
  const std::vector<MapCase> cases = {
      {"no members", Wiki{}, "{}", Wiki{}},
      {"only unknown members", Wiki{}, R"({"Nope":1,"Other":[null]})", Wiki{}},
      {"lower-case name is not the field", Wiki{}, R"({"wiki_id":"x"})", Wiki{}},
      {"texts and time", Wiki{},
       R"({"Wiki_id":")" + wikiId +
           R"(","Title":"T <&>","Modified":"2014-03-07T09:05:02.5+01:00"})",
       withFields<Wiki>([&](Wiki& w) {
         w.Wiki_id = wikiId;
         w.Title = "T <&>";
         w.Modified = timeAt("2014-03-07T09:05:02.5+01:00");
       })},
      {"index whole", Page{}, R"({"Index":3})", withFields<Page>([](Page& p) { p.Index = 3; })},
      {"index truncated", Page{}, R"({"Index":2.9})",
       withFields<Page>([](Page& p) { p.Index = 2; })},
      {"index truncated toward zero", Page{}, R"({"Index":-2.9,"Depth":-7})",
       withFields<Page>([](Page& p) {
         // The negative case tells cutting toward zero from rounding down, which would make -2.9
         // into -3.
         p.Index = -2;
         p.Depth = -7;
       })},
      {"depth as exponent", Page{}, R"({"Depth":1e3})",
       withFields<Page>([](Page& p) { p.Depth = 1000; })},
      {"index as text", Page{}, R"({"Index":"3"})", std::nullopt, "json: "},
      {"index null", Page{}, R"({"Index":null})", std::nullopt, "json: "},
      {"index beyond 64 bits", Page{}, R"({"Index":18446744073709551615})", std::nullopt, "json: "},
      {"depth far beyond 64 bits", Page{}, R"({"Depth":1e300})", std::nullopt, "json: "},
      {"index in a kind without it", Wiki{}, R"({"Index":"not even a number"})", Wiki{}},
      {"boolean", Page{}, R"({"Stopinheritation":true})",
       withFields<Page>([](Page& p) { p.Stopinheritation = true; })},
      {"boolean as text", Page{}, R"({"Stopinheritation":"true"})", std::nullopt, "json: "},
      {"boolean null", Page{}, R"({"Stopinheritation":null})", std::nullopt, "json: "},
      {"text null", Wiki{}, R"({"Title":null})", std::nullopt, "json: "},
      {"text as number", Wiki{}, R"({"Title":5})", std::nullopt, "json: "},
      {"text as object", Lock{}, R"({"Username":{}})", std::nullopt, "json: "},
      {"time in UTC", Wiki{}, R"({"Modified":"2014-03-07T08:05:02Z"})",
       withFields<Wiki>([](Wiki& w) { w.Modified = timeAt("2014-03-07T08:05:02Z"); })},
      {"time with nine digits", FavoriteWiki{},
       R"({"Modified":"2014-03-07T08:05:02.123456789-05:30"})",
       withFields<FavoriteWiki>(
           [](FavoriteWiki& f) { f.Modified = timeAt("2014-03-07T08:05:02.123456789-05:30"); })},
      {"zero time of a list record", Activity{}, R"({"Timestamp":"0001-01-01T00:00:00Z"})",
       Activity{}},
      {"time with ten digits", Wiki{}, R"({"Modified":"2014-03-07T08:05:02.1234567891Z"})",
       std::nullopt, "Unable to parse time: "},
      {"time with a blank for T", Wiki{}, R"({"Modified":"2014-03-07 08:05:02Z"})", std::nullopt,
       "Unable to parse time: "},
      {"time without offset", Wiki{}, R"({"Modified":"2014-03-07T08:05:02"})", std::nullopt,
       "Unable to parse time: "},
      {"time with text after it", Wiki{}, R"({"Modified":"2014-03-07T08:05:02Z "})", std::nullopt,
       "Unable to parse time: "},
      {"time as number", Lock{}, R"({"Modified":0})", std::nullopt, "Unable to parse time: "},
      {"time null", Activity{}, R"({"Timestamp":null})", std::nullopt, "Unable to parse time: "},
      {"modified in a kind without it", Activity{}, R"({"Modified":0})", Activity{}},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      AnyRecord got = decodeOne(c.kind, c.json);
      EXPECT_TRUE(sameRecord(got, *c.expected));
    } else {
      // Only Failure is caught here. An exception of another type leaves the loop and fails the
      // whole test, since a pass handles Failure alone.
      try {
        decodeOne(c.kind, c.json);
        ADD_FAILURE() << "no failure raised";
      } catch (const Failure& failure) {
        // Only the start is compared, so the rest of the message may change freely. A message
        // shorter than the prefix compares unequal and doesn't throw, as substr clamps the length.
        EXPECT_EQ(std::string(failure.what()).substr(0, c.failurePrefix.size()), c.failurePrefix)
            << failure.what();
      }
    }
  }
}

// Both texts name one instant: 09:05:02 at +01:00 is 08:05:02 in UTC. So unixSeconds must agree
// while the offsets stay 3600 and 0; a check of the instant alone would miss a lost offset.
TEST(MapToStruct, KeepsTheOffsetItWasWrittenWith) {
  AnyRecord plusOne = decodeOne(Wiki{}, R"({"Modified":"2014-03-07T09:05:02+01:00"})");
  AnyRecord utc = decodeOne(Wiki{}, R"({"Modified":"2014-03-07T08:05:02Z"})");
  const Time& a = std::get<Wiki>(plusOne).Modified;
  const Time& b = std::get<Wiki>(utc).Modified;
  EXPECT_EQ(a.unixSeconds, b.unixSeconds);
  EXPECT_EQ(a.offsetSeconds, 3600);
  EXPECT_EQ(b.offsetSeconds, 0);
}

// Status stands between the two Titles to show that replacing a member leaves its neighbours as
// they were.
TEST(MapToStruct, LaterOfTwoEqualMembersWins) {
  AnyRecord got = decodeOne(Wiki{}, R"({"Title":"first","Status":"s","Title":"second"})");
  EXPECT_EQ(std::get<Wiki>(got).Title, "second");
  EXPECT_EQ(std::get<Wiki>(got).Status, "s");
  // A later valid member replaces an earlier one that couldn't be stored.
  AnyRecord page = decodeOne(Page{}, R"({"Index":"x","Index":4})");
  EXPECT_EQ(std::get<Page>(page).Index, 4);
}

// A record of `kind` with every field set.
AnyRecord filledRecordOfKind(Kind kind) {
  return visitKind(kind, []<class R>(std::type_identity<R>) {
    R typed;
    for (const Field<R>& field : RecordTraits<R>::kFields) {
      std::visit(
          [&](auto member) {
            using T = std::decay_t<decltype(typed.*member)>;
            if constexpr (std::is_same_v<T, std::string>) {
              typed.*member = "an earlier record's text, longer than a short one";
            } else if constexpr (std::is_same_v<T, Time>) {
              typed.*member = timeAt("2001-02-03T04:05:06.7+01:00");
            } else if constexpr (std::is_same_v<T, bool>) {
              typed.*member = true;
            } else {
              typed.*member = 7;
            }
          },
          field.member);
    }
    return AnyRecord(std::move(typed));
  });
}

// How a listed record's text is read: through the JSON parser, or as a pass
// reads it, into a new record or into one that held a record before.
enum class Reading { kParser, kListed, kIntoSameKind, kIntoOtherKind };

// What a listed record that can't be made says: that its text is no object
// (which fails the list's decoding), or the member's failure.
std::string unmade(const Error& error) {
  if (error.text.starts_with("syncItems Unmarshal: ")) return "no object";
  return "failed: " + error.text;
}

// What a listed record's text makes of a record of `kind`: the record's text,
// or the failure, or that the text is no object.
std::string listedOutcome(Kind kind, const std::string& text, Reading reading) {
  try {
    if (reading == Reading::kListed) {
      StatusOr<AnyRecord> listed = makeListedRecord(text, kind);
      return listed ? recordText(*listed) : unmade(listed.error());
    }
    if (reading != Reading::kParser) {
      const std::size_t index = static_cast<std::size_t>(kind);
      AnyRecord record = filledRecordOfKind(
          reading == Reading::kIntoSameKind ? kind : kKinds[(index + 1) % kKindCount]);
      Status made = makeListedRecordInto(text, kind, record);
      if (!made.ok()) return unmade(made.error());
      return recordText(record);
    }
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(text, ec, {}, answerParseOptions());
    if (ec || !(value.is_object() || value.is_null())) return "no object";
    if (value.is_null()) return recordText(mapToStruct(boost::json::object(), kind));
    return recordText(mapToStruct(value.get_object(), kind));
  } catch (const Failure& failure) {
    return std::string("failed: ") + failure.what();
  }
}

// What an item answer's text makes of a record of `kind`, as the pass reads
// it or through the parser alone: the record's text, or the failure.
std::string itemOutcome(Kind kind, const std::string& text, bool throughParser) {
  try {
    if (!throughParser) return recordText(itemRecord(text, kind));
    boost::json::object whole = checkError(decodeItemBody(text), labels::kItemDecode);
    return recordText(mapToStruct(whole, kind));
  } catch (const Failure& failure) {
    return std::string("failed: ") + failure.what();
  }
}

// A listed record's text, and an item answer's, read as the pass reads them.
TEST(ListedRecordText, ReadWithoutTheParserAsThroughIt) {
  const std::string id = "0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f";
  // kPlain: read without the parser by every kind that can store it;
  // kParser: left to the parser by every kind; kStored: read without the
  // parser by some kinds (those that can store it, or that ignore it), and
  // left to the parser by the others.
  enum Way { kPlain, kParser, kStored };
  struct Case {
    std::string text;
    Way way;
  };
  std::vector<Case> cases = {
      // The server's own forms.
      {R"({"Wiki_id":")" + id + R"(","Modified":"2014-03-07T09:05:02.123456+01:00"})", kPlain},
      {R"({"Page_id":")" + id + R"(","Wiki_id":")" + id + R"(","Modified":"2014-03-07T08:05:02Z"})",
       kPlain},
      {R"({"Contentfield_id":")" + id + R"(","Wiki_id":")" + id +
           R"(","Modified":"2014-03-07T08:05:02Z"})",
       kPlain},
      {R"({"Activity_id":")" + id + R"(","Timestamp":"2014-03-07T08:05:02.5Z"})", kPlain},
      {R"({"Username":"a b <&>","Wiki_id":")" + id + R"("})", kPlain},
      {"{}", kPlain},
      {" \t\r\n{ \"Title\" :\n\"a\" , \"Status\":\"\"\t} \n", kPlain},
      {R"({"Unknown":"x","wiki_id":"lower case names no field"})", kPlain},
      // Of two members with one name the later wins, whichever way.
      {R"({"Title":"first","Status":"s","Title":"second"})", kPlain},
      {R"({"Modified":"not a time","Modified":"2014-03-07T08:05:02Z"})", kStored},
      {R"({"Modified":"2014-03-07T08:05:02Z","Modified":"not a time"})", kStored},
      // Texts a parser must read.
      {R"({"Title":"a\"b\\c\/d"})", kParser},
      {R"({"Ti\u0074le":"escaped name"})", kParser},
      {"{\"Title\":\"caf\xc3\xa9\"}", kParser},
      {"{\"Title\":\"\x7f\"}", kParser},
      {"{\"Title\":\"\xff\"}", kParser},
      {"{\"Title\":\"tab\tinside\"}", kParser},
      {"null", kParser},
      {" null ", kParser},
      // Members that can't be stored, or only as JSON values.
      {R"({"Title":5})", kParser},
      {R"({"Title":null})", kParser},
      {R"({"Index":"3"})", kStored},
      {R"({"Index":3,"Depth":-2.5})", kParser},
      {R"({"Stopinheritation":"true"})", kStored},
      {R"({"Stopinheritation":true})", kParser},
      {R"({"Modified":"2014-03-07 08:05:02Z"})", kStored},
      {R"({"Timestamp":"2014-03-07T08:05:02.1234567891Z"})", kStored},
      {R"({"Title":{"nested":"x"}})", kParser},
      // No JSON, or no object.
      {"", kParser},
      {"{", kParser},
      {R"({"Title":"a")", kParser},
      {R"({"Title":"a",})", kParser},
      {R"({"Title" "a"})", kParser},
      {R"({"Title":"a"} x)", kParser},
      {R"({"Title":"a"}{})", kParser},
      {R"({,})", kParser},
      {R"(["Title"])", kParser},
      {R"("Title")", kParser},
  };
  // Every byte that ends a plain text, and the plain bytes at its edges, at
  // every place within and across eight-byte spans of a longer text.
  struct Byte {
    std::string text;  // as it stands in the JSON text
    bool plain;
  };
  const std::vector<Byte> bytes = {
      {" ", true},     {"~", true},     {"!", true},         {"\\\"", false},
      {"\\\\", false}, {"\x7f", false}, {"\x1f", false},     {"\t", false},
      {"\x80", false}, {"\xff", false}, {"\xc3\xa9", false}, {std::string(1, '\0'), false},
  };
  for (const Byte& byte : bytes) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string title(24, 'x');
      title.replace(at, 1, byte.text);
      cases.push_back(
          {R"({"Title":")" + title + R"(","Status":"s"})", byte.plain ? kPlain : kParser});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    for (Kind it : kKinds) {
      const int kind = static_cast<int>(it);
      const std::string parsed = listedOutcome(it, c.text, Reading::kParser);
      for (Reading reading : {Reading::kListed, Reading::kIntoSameKind, Reading::kIntoOtherKind}) {
        EXPECT_EQ(listedOutcome(it, c.text, reading), parsed)
            << "kind " << kind << ", reading " << static_cast<int>(reading);
      }
      EXPECT_EQ(itemOutcome(it, c.text, false), itemOutcome(it, c.text, true))
          << "item answer, kind " << kind;
      const bool stored = !parsed.starts_with("failed") && parsed != "no object";
      AnyRecord plain = filledRecordOfKind(it);
      const bool readPlainly = plainObjectRecordInto(c.text, plain);
      if (c.way == kPlain) {
        EXPECT_EQ(readPlainly, stored) << "kind " << kind;
      } else if (c.way == kParser) {
        EXPECT_FALSE(readPlainly) << "kind " << kind;
      }
      if (readPlainly) {
        EXPECT_TRUE(stored) << "kind " << kind;
        EXPECT_EQ(recordText(plain), parsed) << "kind " << kind;
      }
    }
  }
}

TEST(DecodeBody, ListForms) {
  struct Case {
    std::string body;
    std::optional<std::size_t> count;  // nothing: not a list answer
  };
  const std::vector<Case> cases = {
      {"[]", 0},
      {"null", 0},
      {" null ", 0},
      {R"([{"A":1},null,{}])", 3},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"[", std::nullopt},
      {"{}", std::nullopt},
      {R"("text")", std::nullopt},
      {"[1]", std::nullopt},
      {"[[]]", std::nullopt},
      {"[] []", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("body: " + c.body);
    StatusOr<std::vector<boost::json::object>> list = decodeListBody(c.body);
    if (c.count) {
      ASSERT_TRUE(list.ok()) << list.error().text;
      EXPECT_EQ(list.value().size(), *c.count);
    } else {
      EXPECT_FALSE(list.ok());
    }
  }
  EXPECT_EQ(decodeListBody("").error().text, "unexpected end of JSON input");
  StatusOr<std::vector<boost::json::object>> withNull = decodeListBody(R"([null,{"A":1}])");
  ASSERT_TRUE(withNull.ok());
  EXPECT_TRUE(withNull.value()[0].empty());
  EXPECT_EQ(withNull.value()[1].size(), 1u);
}

// An item is one object or null, the latter read as an empty object. An array is refused even when
// it holds a single object, and so is anything after the closing brace.
TEST(DecodeBody, ItemForms) {
  EXPECT_TRUE(decodeItemBody("null").ok());
  EXPECT_TRUE(decodeItemBody("null").value().empty());
  EXPECT_EQ(decodeItemBody(R"({"A":"b"})").value().size(), 1u);
  for (const char* bad : {"", "[]", "[{}]", "true", "{", "{} x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeItemBody(bad).ok());
  }
  EXPECT_EQ(decodeItemBody("").error().text, "unexpected end of JSON input");
}

}  // namespace
}  // namespace repl::client
