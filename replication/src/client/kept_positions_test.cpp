// The state file's form: the answer sizes kept beside the positions are read
// back, a file written before they were kept still gives its positions, and
// a sizes member that doesn't read costs nothing but the sizes it held.
#include "client/kept_positions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace repl::client {
namespace {

KeptState aState() {
  KeptState state;
  state.serviceAddress = "127.0.0.1:8443";
  state.positions[Kind::kWiki] = "v1.7001.1.16384.731.9.9.0.42";
  state.positions[Kind::kContentField] = "v1.7001.1.16384.731.9.9.0.42";
  state.lastFullPass = 1798900000;
  state.target = TargetIdentity{"7311", 1, "16384", "731", 123456};
  return state;
}

// The text of `state` with its answer sizes member replaced by `sizes`
// (nothing: left out, as a client that kept none wrote it).
std::string withSizes(const KeptState& state, const std::string& sizes) {
  KeptState bare = state;
  bare.answerSizes = {};
  std::string text = encodeKeptState(bare);
  if (sizes.empty()) return text;
  const std::size_t end = text.rfind('}');
  return text.substr(0, end) + ",\"answerSizes\":" + sizes + text.substr(end);
}

TEST(KeptStateTest, AnswerSizesAreKeptBesideThePositions) {
  KeptState state = aState();
  state.answerSizes[Kind::kContentField] = 312.5;
  state.answerSizes[Kind::kAttachment] = 5864.0;
  const std::string text = encodeKeptState(state);
  EXPECT_NE(text.find("\"answerSizes\":{"), std::string::npos) << text;
  EXPECT_NE(text.find("\"version\":1"), std::string::npos)
      << "a client that knows no sizes still reads the file";
  StatusOr<KeptState> read = decodeKeptState(text);
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(read.value(), state);

  // Written before sizes were kept: the same positions, no sizes.
  StatusOr<KeptState> older = decodeKeptState(withSizes(state, ""));
  ASSERT_TRUE(older.ok()) << older.error().text;
  EXPECT_EQ(older->positions, state.positions);
  EXPECT_EQ(older->answerSizes, KnownOffer::AnswerSizes{});
}

// Whatever the sizes member holds, the positions and the target are read as
// they were written; only sizes a record's answer could take are kept.
TEST(KeptStateTest, ASizesMemberThatDoesNotReadLeavesThePositionsAlone) {
  struct Case {
    std::string name;
    std::string sizes;
    std::optional<double> contentFields;  // what is read for the content fields
  };
  const std::vector<Case> cases = {
      {"a whole number", R"({"contentfields":300})", 300.0},
      {"a text", R"({"contentfields":"300"})", std::nullopt},
      {"zero", R"({"contentfields":0})", std::nullopt},
      {"negative", R"({"contentfields":-5.5})", std::nullopt},
      {"past any record", R"({"contentfields":1e300})", std::nullopt},
      {"null", R"({"contentfields":null})", std::nullopt},
      {"an array in place of the object", R"([300,300])", std::nullopt},
      {"a number in place of the object", "300", std::nullopt},
      {"a kind's name of another form", R"({"ContentFields":300,"contentfield":300})",
       std::nullopt},
      {"one good beside bad ones", R"({"wikis":"x","contentfields":250.25,"locks":{}})", 250.25},
  };
  const KeptState state = aState();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusOr<KeptState> read = decodeKeptState(withSizes(state, c.sizes));
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(read->positions, state.positions);
    EXPECT_EQ(read->target, state.target);
    EXPECT_EQ(read->answerSizes[Kind::kContentField], c.contentFields);
    for (Kind kind : kKinds) {
      if (kind == Kind::kContentField) continue;
      EXPECT_FALSE(read->answerSizes[kind]) << kindInfo(kind).table;
    }
  }
}

}  // namespace
}  // namespace repl::client
