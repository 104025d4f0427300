// The bytes of the batched-items extension as the client reads and makes
// them: the discovery document, the batch routes, and batch answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/extensions.h"
#include "client/item_batch.h"
#include "common/kind.h"
#include "common/records.h"

namespace repl::client {
namespace {

GetOutcome answered(long status, std::string body) {
  GetOutcome outcome;
  outcome.status = status;
  outcome.body = std::move(body);
  return outcome;
}

TEST(BatchItemsTest, TheOfferIsTakenOnlyFromADocumentThatMakesIt) {
  const std::string offer =
      R"({"protocol":2,"extensions":["batch-items"],"batchItems":{"maxRecords":256,"maxBodyBytes":1048576}})";
  struct Case {
    std::string name;
    GetOutcome discovery;
    std::optional<std::size_t> maxRecords;  // nothing: no offer
  };
  GetOutcome failed = answered(200, offer);
  failed.requestError = Error{"Get \"https://...\": refused"};
  GetOutcome brokenOff = answered(200, offer);
  brokenOff.readError = Error{"broken off"};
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
    ASSERT_EQ(taken.has_value(), c.maxRecords.has_value());
    if (taken) {
      EXPECT_EQ(taken->maxRecords, *c.maxRecords);
    }
  }
  EXPECT_EQ(batchItemsOffered(answered(200, offer))->maxBodyBytes, 1048576u);
}

// The lists' extension is taken from the same documents, on its own name
// and member, beside the batches or without them.
TEST(BatchItemsTest, TheListsOfferIsTakenOnItsOwnNameAndMember) {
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
    EXPECT_FALSE(incrementalListsOffered(answered(403, c.document)).has_value());
  }
  EXPECT_EQ(incrementalListsOffered(answered(200, cases[0].document))->encodings,
            (std::vector<std::string>{"zstd", "gzip"}));
}

TEST(BatchItemsTest, EachKindsRouteIsItsItemRoutesSegment) {
  std::vector<std::string> paths;
  for (Kind kind : kKinds) paths.push_back(std::string(kindInfo(kind).batchItemsPath));
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/repl/v2/items/wiki", "/repl/v2/items/page", "/repl/v2/items/contentfield",
                       "/repl/v2/items/attachment", "/repl/v2/items/activity",
                       "/repl/v2/items/favoritewiki", "/repl/v2/items/lock"}));
  for (const std::vector<std::string_view>& listed :
       {std::vector<std::string_view>{}, {R"({"a":"1"})"}, {R"({"a":"1"})", R"({"b":"2"})"}}) {
    EXPECT_EQ(batchItemsBodySize(listed), batchItemsBody(listed).size());
  }
  EXPECT_EQ(batchItemsBody({R"({"a":"1"})", R"({"b":"2"})"}), R"([{"a":"1"},{"b":"2"}])");
}

TEST(BatchItemsTest, AnAnswerIsItsElementsTextsOrFailsAsAWhole) {
  struct Case {
    std::string name;
    GetOutcome answer;
    std::optional<std::vector<std::string>> elements;
  };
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
  cases.push_back({"a large element before small ones",
                   answered(200, "[" + large + "," + second + ",{}]"),
                   std::vector<std::string>{large, second, "{}"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(batchItemsAnswer(c.answer, 3), c.elements);
    // Taken apart as it arrives, in parts of any size: the same.
    for (std::size_t part : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(part);
      ListStream elements(ListStream::Keeping::kTakenApart);
      for (std::size_t at = 0; at < c.answer.body.size(); at += part) {
        elements.write(std::string_view(c.answer.body).substr(at, part));
      }
      GetOutcome arrived = c.answer;
      arrived.body.clear();
      EXPECT_EQ(batchItemsAnswer(arrived, elements, 3), c.elements);
    }
  }
}

}  // namespace
}  // namespace repl::client
