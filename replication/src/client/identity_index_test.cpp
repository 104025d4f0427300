// What the identities of inserted records match: exactly what the database
// would take as the same key, or more, never less.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/identity_index.h"
#include "common/records.h"
#include "common/time.h"

namespace repl::client {
namespace {

// A text that doesn't parse fails the test without stopping it; the default time only lets the
// caller go on.
Time at(const std::string& text) {
  StatusOr<Time> time = parseRfc3339(text);
  EXPECT_TRUE(time.ok()) << text;
  return time.ok() ? time.value() : Time{};
}

FavoriteWiki favourite(std::string user, std::string wiki, const std::string& modified) {
  FavoriteWiki record;
  record.Username = std::move(user);
  record.Wiki_id = std::move(wiki);
  record.Modified = at(modified);
  return record;
}

const std::string kUuid = "0b5f9a3e-7c41-4d2a-9e6b-3f18c2a4d7e0";

TEST(IdentityIndexTest, MatchesWhatTheDatabaseTakesAsTheSameKey) {
  // The two lists differ only in the last type, so one pair of times can match under the first and
  // not under the second.
  const std::vector<std::string> withZone = {"text", "cstring", "timestamp with time zone"};
  const std::vector<std::string> withoutZone = {"text", "cstring", "timestamp without time zone"};
  // One microsecond past the second: the times asked at .0000015 and .000003 lie 500 and 2000
  // nanoseconds away, on either side of the 1000 allowed.
  const std::string t = "2014-03-07T08:05:02.000001Z";
  struct Case {
    std::string name;
    std::vector<std::string> types;
    FavoriteWiki inserted, asked;
    bool matches;
  };
  // Each case inserts one record and asks about another. In "not-a-uuid" only the digits a and d
  // count, on both sides alike. For "ab", "c" against "a", "bc" the lengths differ, 2 and 1
  // against 1 and 2, which keeps them apart. In the last case only the user name is compared, so
  // another wiki and a time years later still match.
  const std::vector<Case> cases = {
      {"the same", withZone, favourite("ann", kUuid, t), favourite("ann", kUuid, t), true},
      {"a uuid in capitals, without hyphens", withZone, favourite("ann", kUuid, t),
       favourite("ann", "{0B5F9A3E7C414D2A9E6B3F18C2A4D7E0}", t), true},
      {"another uuid", withZone, favourite("ann", kUuid, t),
       favourite("ann", "0b5f9a3e-7c41-4d2a-9e6b-3f18c2a4d7e1", t), false},
      {"a uuid a digit shorter", withZone, favourite("ann", kUuid, t),
       favourite("ann", kUuid.substr(0, kUuid.size() - 1), t), false},
      {"a text key is compared byte for byte", withZone, favourite("ann", kUuid, t),
       favourite("Ann", kUuid, t), false},
      {"text keys that are not uuids", withZone, favourite("../x", "not-a-uuid", t),
       favourite("../x", "not-a-uuid", t), true},
      {"text keys whose parts run together otherwise", withZone, favourite("ab", "c", t),
       favourite("a", "bc", t), false},
      {"an empty text and digits", withZone, favourite("", "ab", t), favourite("ab", "", t), false},
      {"within a microsecond", withZone, favourite("ann", kUuid, t),
       favourite("ann", kUuid, "2014-03-07T08:05:02.0000015Z"), true},
      {"two microseconds apart", withZone, favourite("ann", kUuid, t),
       favourite("ann", kUuid, "2014-03-07T08:05:02.000003Z"), false},
      {"the same instant at another offset", withZone, favourite("ann", kUuid, t),
       favourite("ann", kUuid, "2014-03-07T10:05:02.000001+02:00"), true},
      {"without zone: the same time of day at another offset", withoutZone,
       favourite("ann", kUuid, t), favourite("ann", kUuid, "2014-03-07T08:05:02.000001+02:00"),
       true},
      {"without zone: the same instant at another offset", withoutZone, favourite("ann", kUuid, t),
       favourite("ann", kUuid, "2014-03-07T10:05:02.000001+02:00"), false},
      {"a parameter of another type matches all",
       {"text", "integer", "date"},
       favourite("ann", kUuid, t),
       favourite("ann", "other", "2020-01-01T00:00:00Z"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityIndex index(c.types);
    // An empty index matches nothing, even where the types leave most of the key out.
    EXPECT_FALSE(index.mayHold(c.asked));
    // This entry shares the time but not the user, so a match below can't come from the time alone
    // or from the index merely holding something.
    index.add(favourite("someone else", "ffffffff-ffff-ffff-ffff-ffffffffffff", t));
    index.add(c.inserted);
    EXPECT_EQ(index.mayHold(c.asked), c.matches);
    // Whatever the types, a record must match itself; otherwise a repeated key would go unnoticed.
    EXPECT_TRUE(index.mayHold(c.inserted));
    index.clear();
    // Once cleared, even the very record inserted is no longer matched.
    EXPECT_FALSE(index.mayHold(c.inserted));
  }
}

TEST(IdentityIndexTest, KeysWithoutTimesAndOneOfManyUnderTheSameKey) {
  // With no time among the types, the digits alone decide: the capitals of the second id read as
  // the same digits, while the third differs in its first digit, 1 for 0.
  IdentityIndex activities({"cstring"});
  Activity first;
  first.Activity_id = kUuid;
  Activity asked;
  asked.Activity_id = "0B5F9A3E-7C41-4D2A-9E6B-3F18C2A4D7E0";
  Activity other;
  other.Activity_id = "1b5f9a3e-7c41-4d2a-9e6b-3f18c2a4d7e0";
  activities.add(first);
  EXPECT_TRUE(activities.mayHold(asked));
  EXPECT_FALSE(activities.mayHold(other));

  // Several times under one key: any of them within the tolerance matches.
  IdentityIndex favourites({"text", "cstring", "timestamp with time zone"});
  // Both entries have the same hash, so the search has to look at each time under it: the question
  // for 2015 is answered by one of the two, while 2016 is a year from the nearest and matches
  // neither.
  favourites.add(favourite("ann", kUuid, "2014-03-07T08:05:02Z"));
  favourites.add(favourite("ann", kUuid, "2015-03-07T08:05:02Z"));
  EXPECT_TRUE(favourites.mayHold(favourite("ann", kUuid, "2015-03-07T08:05:02Z")));
  EXPECT_FALSE(favourites.mayHold(favourite("ann", kUuid, "2016-03-07T08:05:02Z")));
}

}  // namespace
}  // namespace repl::client
