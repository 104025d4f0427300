/*
 * Tests the reader on literal paths, without a server or database. The cases follow a request's
 * course: paths that match and yield parameters, paths that don't match and yield only the index
 * text, and paths that match but whose time is then refused.
 */
#include "server/item_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/request_path.h"

namespace repl::server {
namespace {

template <class R>
Kind kindOf() {
  return kKindOf<R>;
}

// The two ids differ, so keys captured in the wrong order would show up in the comparison.
constexpr const char* kWikiId = "6f1c3a52-8f0e-4c1e-9d2a-0b7c5e4f3a21";
constexpr const char* kPageId = "0a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c7d";

// A parameter without a value is shown as "<null>", so it fails the comparison as a readable
// difference instead of being dereferenced.
std::vector<std::string> paramTexts(const std::vector<TextParam>& params) {
  std::vector<std::string> texts;
  for (const TextParam& param : params) texts.push_back(param.value_or("<null>"));
  return texts;
}

// The rewriting normalizes a time without changing its offset: "+00:00" becomes "Z", and the
// fraction ".100" loses its trailing zeros and becomes ".1", while "-02:00" stays.
TEST(ItemPath, CapturesBecomeParametersWithTheTimeRewritten) {
  struct Case {
    Kind kind;
    std::string rawPath;
    std::vector<std::string> params;
  };
  // Made std::string so that the cases can join them to literals with "+", which two character
  // pointers don't allow.
  const std::string wiki = kWikiId, page = kPageId;
  const std::vector<Case> cases = {
      {kindOf<Wiki>(),
       "/repl/wiki/" + wiki + "/2014-03-07T09:05:02.5+01:00",
       {wiki, "2014-03-07T09:05:02.5+01:00"}},
      // Offset zero, written either way, and percent-encoded plus signs.
      {kindOf<Wiki>(),
       "/repl/wiki/" + wiki + "/2014-03-07T09:05:02Z",
       {wiki, "2014-03-07T09:05:02Z"}},
      {kindOf<Wiki>(),
       "/repl/wiki/" + wiki + "/2014-03-07T09:05:02%2B00:00",
       {wiki, "2014-03-07T09:05:02Z"}},
      {kindOf<Wiki>(),
       "/repl/wiki/" + wiki + "/2014-03-07T09:05:02.123456789%2b05:30",
       {wiki, "2014-03-07T09:05:02.123456789+05:30"}},
      {kindOf<Wiki>(),
       "/repl/wiki/" + wiki + "/2014-03-07T09:05:02.100-02:00",
       {wiki, "2014-03-07T09:05:02.1-02:00"}},
      // Extra segments after a complete path, and text before it, are ignored.
      {kindOf<Page>(),
       "/repl/page/" + page + "/" + wiki + "/2014-03-07T09:05:02Z/extra/text",
       {page, wiki, "2014-03-07T09:05:02Z"}},
      {kindOf<Page>(),
       "/prefix/repl/page/" + page + "/" + wiki + "/2014-03-07T09:05:02Z",
       {page, wiki, "2014-03-07T09:05:02Z"}},
      // The leftmost match counts.
      {kindOf<Activity>(), "/repl/activity/abc/repl/activity/def", {"abc"}},
      {kindOf<Activity>(), "/repl/activity/" + wiki, {wiki}},
      // A lock's path names the wiki first; no time.
      {kindOf<Lock>(), "/repl/lock/" + wiki + "/" + page, {wiki, page}},
      // A user name holds anything but "/", once decoded.
      {kindOf<FavoriteWiki>(),
       "/repl/favoritewiki/J%C3%BCrgen a+b%25/" + wiki + "/2014-03-07T09:05:02+01:00",
       {"J\xC3\xBCrgen a+b%", wiki, "2014-03-07T09:05:02+01:00"}},
      {kindOf<ContentField>(),
       "/repl/contentfield/" + page + "/" + wiki + "/2014-03-07T09:05:02Z",
       {page, wiki, "2014-03-07T09:05:02Z"}},
      {kindOf<Attachment>(),
       "/repl/attachment/" + page + "/" + wiki + "/2014-03-07T09:05:02Z",
       {page, wiki, "2014-03-07T09:05:02Z"}},
  };
  ItemPathReader reader;
  for (const Case& c : cases) {
    // Decoding comes first because the reader takes decoded paths: "%2B" and "%2b" must both be
    // "+" by the time the pattern runs, and "%C3%BC" must be the two bytes expected in the user
    // name.
    std::string path = percentDecodePath(c.rawPath).value();
    auto captures = reader.captures(c.kind, path);
    // An ASSERT, since the next step dereferences the captures.
    ASSERT_TRUE(captures.has_value()) << c.rawPath;
    StatusOr<std::vector<TextParam>> params = reader.parameters(c.kind, *captures);
    ASSERT_TRUE(params.ok()) << c.rawPath << ": " << params.error().text;
    EXPECT_EQ(paramTexts(params.value()), c.params) << c.rawPath;
  }
}

// The expected index is the place of the time among the captures: 2 for a wiki, 3 for a page or a
// favorite wiki. Kinds without a time expect 1, even a lock, which has two keys. The paths hold no
// percent escapes, so they are passed undecoded.
TEST(ItemPath, UnmatchedPathsNameTheCaptureReadFirst) {
  struct Case {
    Kind kind;
    std::string path;
    std::string outOfRange;
  };
  const std::string wiki = kWikiId;
  const std::vector<Case> cases = {
      {kindOf<Wiki>(), "/repl/wiki/", "[2]"},
      {kindOf<Wiki>(), "/repl/wiki/" + wiki, "[2]"},
      {kindOf<Wiki>(), "/repl/wiki/6F1C3A52-8F0E/2014-03-07T09:05:02Z", "[2]"},
      {kindOf<Page>(), "/repl/page/" + wiki + "/2014-03-07T09:05:02Z", "[3]"},
      {kindOf<Activity>(), "/repl/activity/", "[1]"},
      {kindOf<Lock>(), "/repl/lock/" + wiki, "[1]"},
      {kindOf<FavoriteWiki>(), "/repl/favoritewiki//" + wiki + "/2014-03-07T09:05:02Z", "[3]"},
  };
  ItemPathReader reader;
  for (const Case& c : cases) {
    EXPECT_FALSE(reader.captures(c.kind, c.path).has_value()) << c.path;
    // The closing bracket is part of the searched text, so "[1]" can't be satisfied by an index
    // such as 10.
    EXPECT_NE(reader.outOfRangeText(c.kind).find("index out of range " + c.outOfRange),
              std::string::npos)
        << reader.outOfRangeText(c.kind);
  }
}

// Shows that the strictness about times lies in parameters(), not in the pattern: each bad time is
// still captured, and only reading it fails.
TEST(ItemPath, TimesThatDontParseFailUnderTheKindsLabel) {
  const std::vector<std::string> badTimes = {
      "2014-03-07T09:05:02.1234567891Z",  // ten digits of fraction
      "2014-03-07T09:05:02Z ",            // followed by a space
      "2014-03-07T09:05:02",              // no zone
      "2014-03-07 09:05:02Z",             // no "T"
      "2014-3-07T09:05:02Z",
      "2014-03-07T09:05:02.Z",
  };
  ItemPathReader reader;
  EXPECT_EQ(reader.timeLabel(kindOf<Wiki>()), "Unable to parse wiki time");
  EXPECT_EQ(reader.timeLabel(kindOf<FavoriteWiki>()), "Unable to parse favoritewiki time");
  // The empty label is also what makes parameters() pass a lock's captures on without reading a
  // time.
  EXPECT_EQ(reader.timeLabel(kindOf<Lock>()), "");
  for (const std::string& time : badTimes) {
    auto captures = reader.captures(kindOf<Wiki>(), std::string("/repl/wiki/abc/") + time);
    ASSERT_TRUE(captures.has_value()) << time;
    // The capture must hold the bad text whole. Were the trailing space cut off, for instance,
    // "2014-03-07T09:05:02Z" would remain, which parses, and the check below would fail.
    EXPECT_EQ(captures->back(), time);
    EXPECT_FALSE(reader.parameters(kindOf<Wiki>(), *captures).ok()) << time;
  }
}

}  // namespace
}  // namespace repl::server
