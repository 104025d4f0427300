// The compact set of sorted keys against a plain set of the same keys.
#include "client/sorted_keys.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace repl::client {
namespace {

// Keys of `width` bytes shaped as a kind's are: ids that share nothing in
// particular, each in a few versions that differ only in their last bytes,
// with now and then a key held twice.
std::set<std::string> keysLike(std::size_t width, std::size_t ids, std::mt19937_64& random) {
  std::multiset<std::string> keys;
  for (std::size_t i = 0; i < ids; ++i) {
    std::string id(width, '\0');
    for (char& c : id) c = static_cast<char>(random());
    for (std::size_t version = random() % 6; version-- > 0;) {
      id[width - 1] = static_cast<char>(random());
      id[width - 2] = static_cast<char>(random() % 2);
      keys.insert(id);
    }
  }
  return {keys.begin(), keys.end()};
}

TEST(SortedKeysTest, HoldsExactlyTheKeysGivenAtEverySize) {
  std::mt19937_64 random(7);
  for (std::size_t width : {8, 16, 40}) {
    for (std::size_t ids : {0, 1, 3, 5, 40, 3000, 10000}) {
      SCOPED_TRACE(std::to_string(width) + " bytes, " + std::to_string(ids) + " ids");
      const std::set<std::string> keys = keysLike(width, ids, random);
      SortedKeys::Builder builder(width);
      for (const std::string& key : keys) {
        ASSERT_TRUE(builder.add(key));
        if (random() % 50 == 0) {
          ASSERT_TRUE(builder.add(key));  // held twice
        }
      }
      const SortedKeys sorted = std::move(builder).finish();
      EXPECT_GE(sorted.size(), keys.size());
      std::size_t wrong = 0;
      for (const std::string& key : keys) wrong += !sorted.contains(key);
      // Keys next to held ones (a byte more or less anywhere), the least and
      // the greatest, and others.
      std::vector<std::string> others = {std::string(width, '\0'), std::string(width, '\xff')};
      for (const std::string& key : keys) {
        if (random() % 4 != 0) continue;
        std::string near = key;
        const std::size_t at = random() % width;
        near[at] = static_cast<char>(near[at] + (random() % 2 == 0 ? 1 : -1));
        others.push_back(near);
      }
      for (const std::string& other : others) wrong += sorted.contains(other) != keys.count(other);
      EXPECT_EQ(wrong, 0U);
      EXPECT_FALSE(sorted.contains(std::string(width + 1, '\0')));
    }
  }
}

TEST(SortedKeysTest, RefusesAKeyOutOfOrderAndHoldsLessThanTheKeys) {
  std::mt19937_64 random(11);
  const std::set<std::string> keys = keysLike(40, 40000, random);
  SortedKeys::Builder builder(40);
  for (const std::string& key : keys) ASSERT_TRUE(builder.add(key));
  EXPECT_FALSE(builder.add(*keys.begin()));
  EXPECT_TRUE(builder.add(*keys.rbegin()));
  // The versions of one id share all but a few bytes.
  EXPECT_LT(builder.bytes(), keys.size() * 40 * 2 / 3);
  const SortedKeys sorted = std::move(builder).finish();
  EXPECT_TRUE(sorted.contains(*keys.begin()));
  EXPECT_EQ(sorted.size(), keys.size() + 1);
}

}  // namespace
}  // namespace repl::client
