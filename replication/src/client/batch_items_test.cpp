// The bytes of the batched-items extension as the client reads and makes
// them: the discovery document, the batch routes, and batch answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/extensions.h"
#include "client/item_batch.h"
#include "common/kind.h"
#include "common/records.h"

namespace repl::client {
namespace {

// Both error members stay as a fresh GetOutcome has them, so a case built here can be refused only
// for its status or its body; a test that wants a failed transfer sets requestError or readError
// afterwards.
GetOutcome answered(long status, std::string body) {
  GetOutcome outcome;
  outcome.status = status;
  outcome.body = std::move(body);
  return outcome;
}

// Each case pairs a discovery answer with the record bound to be read from it, or with nothing.
// Several refused cases carry the good document itself, so that only the status, the error or the
// wrapping around it can be the reason for the refusal.
TEST(BatchItemsTest, TheOfferIsTakenOnlyFromADocumentThatMakesIt) {
  // Also the raw material of two refused cases: wrapped in brackets it is valid JSON of the wrong
  // type, and its first 30 characters end inside the extension's name, after ["b, so that it
  // doesn't parse.
  const std::string offer =
      R"({"protocol":2,"extensions":["batch-items"],"batchItems":{"maxRecords":256,"maxBodyBytes":1048576}})";
  struct Case {
    std::string name;
    GetOutcome discovery;
    std::optional<std::size_t> maxRecords;  // nothing: no offer
  };
  // Status 200 and a complete, valid body stay in place, so the offer must be refused on
  // requestError alone.
  GetOutcome failed = answered(200, offer);
  failed.requestError = Error{"Get \"https://...\": refused"};
  // The body is whole here too, although the read is marked as failed: a document that happens to
  // parse is still not to be taken once readError is set.
  GetOutcome brokenOff = answered(200, offer);
  brokenOff.readError = Error{"broken off"};
  // The accepted variant writes its protocol as 3.0 and its bounds in the other order, so neither
  // an integer's spelling nor the members' order may matter. A protocol in quotes is refused, and
  // so is a bound of 0 records, with which no batch could be filled.
  const std::vector<Case> cases = {
      {"the document", answered(200, offer), 256},
      {"a later protocol, unknown members, other extensions",
       answered(200, R"({"protocol":3.0,"x":{},"extensions":["other","batch-items"],)"
                     R"("batchItems":{"maxBodyBytes":5000,"maxRecords":7,"more":1}})"),
       7},
      {"a server without extensions", answered(200, "ALIVE"), std::nullopt},
      {"another status", answered(403, offer), std::nullopt},
      {"a failed request", failed, std::nullopt},
      {"an answer broken off", brokenOff, std::nullopt},
      {"protocol 1",
       answered(200, R"({"protocol":1,"extensions":["batch-items"],)"
                     R"("batchItems":{"maxRecords":5,"maxBodyBytes":9}})"),
       std::nullopt},
      {"protocol as text",
       answered(200, R"({"protocol":"2","extensions":["batch-items"],)"
                     R"("batchItems":{"maxRecords":5,"maxBodyBytes":9}})"),
       std::nullopt},
      {"batch-items not offered",
       answered(200,
                R"({"protocol":2,"extensions":[],"batchItems":{"maxRecords":5,"maxBodyBytes":9}})"),
       std::nullopt},
      {"no bounds", answered(200, R"({"protocol":2,"extensions":["batch-items"]})"), std::nullopt},
      {"no records per batch",
       answered(200, R"({"protocol":2,"extensions":["batch-items"],)"
                     R"("batchItems":{"maxRecords":0,"maxBodyBytes":9}})"),
       std::nullopt},
      {"an array", answered(200, "[" + offer + "]"), std::nullopt},
      {"no JSON", answered(200, offer.substr(0, 30)), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BatchItemsOffer> taken = batchItemsOffered(c.discovery);
    // An ASSERT, as it leaves the test on a mismatch: past it both optionals are set or both are
    // empty, so the one check of taken below covers reading c.maxRecords as well.
    ASSERT_EQ(taken.has_value(), c.maxRecords.has_value());
    if (taken) {
      EXPECT_EQ(taken->maxRecords, *c.maxRecords);
    }
  }
  // The table holds only the record bound, so the byte bound is checked once here. Reading through
  // the optional without a check relies on the first case having shown that this same document is
  // accepted.
  EXPECT_EQ(batchItemsOffered(answered(200, offer))->maxBodyBytes, 1048576u);
}

// The lists' extension is taken from the same documents, on its own name
// and member, beside the batches or without them.
TEST(BatchItemsTest, TheListsOfferIsTakenOnItsOwnNameAndMember) {
  // The two flags are independent: each document goes through both readers, and neither result may
  // depend on the other extension.
  struct Case {
    std::string name;
    std::string document;
    bool lists, batches;
  };
  const std::vector<Case> cases = {
      {"both",
       R"({"protocol":2,"extensions":["batch-items","incremental-lists"],)"
       R"("batchItems":{"maxRecords":256,"maxBodyBytes":1048576},)"
       R"("incrementalLists":{"encodings":["zstd","gzip"]}})",
       true, true},
      {"the lists alone, an empty member",
       R"({"protocol":2,"extensions":["incremental-lists"],"incrementalLists":{}})", true, false},
      {"the name without the member", R"({"protocol":2,"extensions":["incremental-lists"]})", false,
       false},
      {"a member that is no object",
       R"({"protocol":2,"extensions":["incremental-lists"],"incrementalLists":[]})", false, false},
      {"the member without the name", R"({"protocol":2,"extensions":[],"incrementalLists":{}})",
       false, false},
      {"protocol 1", R"({"protocol":1,"extensions":["incremental-lists"],"incrementalLists":{}})",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(incrementalListsOffered(answered(200, c.document)).has_value(), c.lists);
    EXPECT_EQ(batchItemsOffered(answered(200, c.document)).has_value(), c.batches);
    // The same document under status 403 must give nothing, also in the rows where it is accepted
    // under 200.
    EXPECT_FALSE(incrementalListsOffered(answered(403, c.document)).has_value());
  }
  // The encodings are compared in the order the document lists them. This reads the first row by
  // its index, so the row that names both encodings has to stay first.
  EXPECT_EQ(incrementalListsOffered(answered(200, cases[0].document))->encodings,
            (std::vector<std::string>{"zstd", "gzip"}));
}

// The paths are gathered in the order of kKinds and compared as one list, so a kind added, removed
// or moved there fails here until the expected list follows.
TEST(BatchItemsTest, EachKindsRouteIsItsItemRoutesSegment) {
  std::vector<std::string> paths;
  for (Kind kind : kKinds) paths.push_back(std::string(kindInfo(kind).batchItemsPath));
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/repl/v2/items/wiki", "/repl/v2/items/page", "/repl/v2/items/contentfield",
                       "/repl/v2/items/attachment", "/repl/v2/items/activity",
                       "/repl/v2/items/favoritewiki", "/repl/v2/items/lock"}));
}

// A batch body names each record by its item-path members alone, their
// texts exactly as listed; a text that can't be read that way for certain
// goes whole, so the server judges it as it did.
TEST(BatchItemsTest, ABodyNamesTheItemPathMembersAsListed) {
  // These three texts carry their own quotation marks, so they can be spliced in as complete JSON
  // values. The two ids differ in their first digit only, which is enough to show one put in the
  // other's place. The time has microseconds and an offset, so rewriting it in UTC or shortening
  // it would show.
  const std::string uuid = R"("0b5f9a3e-7c41-4d2a-9e6b-3f18c2a4d7e0")";
  const std::string other = R"("1b5f9a3e-7c41-4d2a-9e6b-3f18c2a4d7e0")";
  const std::string time = R"("2014-03-07T09:05:02.123456+05:30")";
  struct Case {
    std::string name;
    Kind kind;
    std::string listed;
    std::string named;  // what the body holds of it
  };
  const std::vector<Case> cases = {
      {"a wiki, its times in two forms", Kind::kWiki,
       R"({"Wiki_id":)" + uuid + R"(,"Name":"w","Created":"0001-01-01T00:00:00Z","Modified":)" +
           time + "}",
       R"({"Wiki_id":)" + uuid + R"(,"Modified":)" + time + "}"},
      {"a page, members in another order, blanks", Kind::kPage,
       " {\n \"Modified\" : \"2014-03-07T09:05:02Z\" , \"Title\":\"a,}\\\"b\",\"Page_id\": " +
           uuid + ",\"Wiki_id\":" + other + ",\"Tags\":[1,{\"x\":[]}],\"N\":-1.5e3,\"B\":true} ",
       R"({"Page_id":)" + uuid + R"(,"Wiki_id":)" + other +
           R"(,"Modified":"2014-03-07T09:05:02Z"})"},
      {"a content field", Kind::kContentField,
       R"({"Contentfield_id":)" + uuid + R"(,"Wiki_id":)" + other +
           R"(,"Modified":"2014-03-07T09:05:02.5-08:00","Value":"x"})",
       R"({"Contentfield_id":)" + uuid + R"(,"Wiki_id":)" + other +
           R"(,"Modified":"2014-03-07T09:05:02.5-08:00"})"},
      {"an attachment, its bytes left out", Kind::kAttachment,
       R"({"Attachment_id":)" + uuid + R"(,"Wiki_id":)" + other + R"(,"Modified":)" + time +
           R"(,"Data":"AAEC"})",
       R"({"Attachment_id":)" + uuid + R"(,"Wiki_id":)" + other + R"(,"Modified":)" + time + "}"},
      {"an activity", Kind::kActivity,
       R"({"Activity_id":)" + uuid + R"(,"Timestamp":"0001-01-01T00:00:00Z"})",
       R"({"Activity_id":)" + uuid + "}"},
      {"a favourite, its user name with escapes", Kind::kFavoriteWiki,
       R"({"Username":"a\"b\\c\u00e9\/d %20","Wiki_id":)" + uuid +
           R"(,"Modified":"2014-03-07T09:05:02.000001Z","Created":"0001-01-01T00:00:00Z"})",
       R"({"Username":"a\"b\\c\u00e9\/d %20","Wiki_id":)" + uuid +
           R"(,"Modified":"2014-03-07T09:05:02.000001Z"})"},
      {"a favourite named ..", Kind::kFavoriteWiki,
       R"({"Username":"..","Wiki_id":)" + uuid + R"(,"Modified":)" + time + "}",
       R"({"Username":"..","Wiki_id":)" + uuid + R"(,"Modified":)" + time + "}"},
      {"a lock", Kind::kLock,
       R"({"Target_id":)" + other + R"(,"Wiki_id":)" + uuid +
           R"(,"Timestamp":"0001-01-01T00:00:00Z"})",
       R"({"Wiki_id":)" + uuid + R"(,"Target_id":)" + other + "}"},
      {"a member not a string: as listed", Kind::kActivity, R"({"Activity_id":7,"X":"y"})",
       R"({"Activity_id":7})"},
  };
  // Texts the server must judge for itself: sent whole.
  const std::vector<std::pair<Kind, std::string>> whole = {
      {Kind::kActivity, R"({"X":"y"})"},
      {Kind::kActivity, R"({"Activity_id":"a","Activity_id":"b"})"},
      {Kind::kActivity, R"({"Activity_\u0069d":"a","Activity_id":"b"})"},
      {Kind::kActivity, R"({"Activity_id":"a"} {})"},
      {Kind::kActivity, R"({"Activity_id":"a")"},
      {Kind::kActivity, R"({"Activity_id":"a\"})"},
      {Kind::kActivity, R"(["Activity_id","a"])"},
      {Kind::kActivity, R"({"X":[,],"Activity_id":"a"})"},
      {Kind::kLock, R"({"Wiki_id":"a"})"},
      {Kind::kActivity, R"({"Activity_id":"a","X":)" + std::string(100000, '[')},
      {Kind::kActivity, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(batchItemKeys(c.kind, c.listed), c.named);
    // Naming a record may shorten it but not lengthen it, which is what lets a size worked out
    // from the listed texts bound the body.
    EXPECT_LE(c.named.size(), c.listed.size());
  }
  // The input is its own expected result. Among the doubtful texts are a member named twice, once
  // with its name spelled by an escape, text after the object, a lock without its Target_id, and
  // 100000 nested arrays that never close.
  for (const auto& [kind, text] : whole) {
    SCOPED_TRACE(text);
    EXPECT_EQ(batchItemKeys(kind, text), text);
  }
  // The body: the records so named, in order.
  const std::vector<std::string_view> activities = {cases[4].listed, whole[0].second};
  // One record is cut down to its id and the other, which has no Activity_id, goes whole, so both
  // treatments have to work side by side in one array.
  EXPECT_EQ(batchItemsBody(Kind::kActivity, activities),
            "[" + cases[4].named + "," + whole[0].second + "]");
  // The size is asked for without the kind, so it can't tell which members will be left out; it
  // has to be an upper bound, not the exact length. Here the activity's Timestamp is dropped,
  // which leaves the body shorter.
  EXPECT_LE(batchItemsBody(Kind::kActivity, activities).size(), batchItemsBodySize(activities));
}

// Three records are asked for in each case. Fewer elements are accepted, as the first records'
// answers, but none at all or a fourth is refused, and one bad element discards the good ones
// before it.
TEST(BatchItemsTest, AnAnswerIsItsElementsTextsOrFailsAsAWhole) {
  struct Case {
    std::string name;
    GetOutcome answer;
    std::optional<std::vector<std::string>> elements;
  };
  // The escapes here and the blanks inside the second element must come back unchanged: the
  // elements are compared as raw text, not as parsed values. Only blanks between elements are
  // dropped.
  const std::string first = R"({"Title":"a \u003c\"b\"","Modified":"2014-03-07T08:05:02Z"})";
  const std::string second = R"({ "Title" : "c" })";
  std::vector<Case> cases = {
      {"every record", answered(200, "[" + first + "," + second + "," + first + "]"),
       std::vector<std::string>{first, second, first}},
      {"the first records, blanks between", answered(200, " [ " + first + " ,\n" + second + " ] "),
       std::vector<std::string>{first, second}},
      {"more than asked", answered(200, "[{},{},{},{}]"), std::nullopt},
      {"none", answered(200, "[]"), std::nullopt},
      {"null", answered(200, "null"), std::nullopt},
      {"a null element", answered(200, "[{},null]"), std::nullopt},
      {"an element that is no object", answered(200, "[{},7]"), std::nullopt},
      {"an object", answered(200, first), std::nullopt},
      {"no JSON after good elements", answered(200, "[{},{}"), std::nullopt},
      {"ALIVE", answered(200, "ALIVE"), std::nullopt},
      {"another status", answered(500, "[{}]"), std::nullopt},
  };
  // A large element, then small ones: the room one element leaves must
  // not show in the next.
  const std::string large = R"({"Content":")" + std::string(70000, 'x') + R"("})";
  // The large element is 70014 bytes long, so in parts of 4096 it takes 18 writes, and the last of
  // them also brings both small elements.
  cases.push_back({"a large element before small ones",
                   answered(200, "[" + large + "," + second + ",{}]"),
                   std::vector<std::string>{large, second, "{}"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(batchItemsAnswer(c.answer, 3), c.elements);
    // Taken apart as it arrives, in parts of any size: the same.
    for (std::size_t part : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      // In parts of 1 byte each name, escape and literal is split; at 4096 the answers other than
      // the large one arrive in a single write.
      SCOPED_TRACE(part);
      // A new stream for each part size, since it gathers the elements of one answer across its
      // writes.
      ListStream elements(ListStream::Keeping::kTakenApart);
      // The last part may be shorter, as substr stops at the end of the text: "[]" in parts of 7
      // is one write of 2 bytes. Writing goes on after text that is no JSON, so a refusal has to
      // show in the final answer.
      for (std::size_t at = 0; at < c.answer.body.size(); at += part) {
        elements.write(std::string_view(c.answer.body).substr(at, part));
      }
      // The copy keeps the status and errors but loses its body, so the elements can come only
      // from the stream. The case with status 500 still has to be refused, although its stream
      // received a good array.
      GetOutcome arrived = c.answer;
      arrived.body.clear();
      EXPECT_EQ(batchItemsAnswer(arrived, elements, 3), c.elements);
    }
  }
}

}  // namespace
}  // namespace repl::client
