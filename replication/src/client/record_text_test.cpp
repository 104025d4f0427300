/*
 * Compares the report text of records, and the request paths of their items, with strings written
 * out in full. The records set a few fields and leave the others at their defaults, so the texts
 * also pin down how unset fields print. Adding, renaming or moving a field of a kind used here
 * changes the expected text.
 */
#include "client/record_text.h"

#include <gtest/gtest.h>

#include "client/item_path.h"
#include "testsupport/test_records.h"

namespace repl::client {
namespace {

using testing::timeAt;

TEST(RecordText, FieldsInDeclaredOrderWithTheirValues) {
  struct Case {
    AnyRecord record;
    std::string text;
  };
  Wiki listWiki;
  listWiki.Wiki_id = "abc";
  // The time prints in its own offset, 09:05:02.5 +0100, and isn't turned into UTC; an offset of
  // zero, as in the page below, prints as "+0000 UTC".
  listWiki.Modified = timeAt("2014-03-07T09:05:02.5+01:00");
  Page page;
  page.Page_id = "p";
  page.Wiki_id = "w";
  page.Title = "A title with % and \"quotes\"";
  page.Stopinheritation = true;
  page.Index = -3;
  page.Depth = 0;
  page.Modified = timeAt("2014-03-07T08:05:02Z");
  Activity activity;
  activity.Activity_id = "a";
  const std::vector<Case> cases = {
      {listWiki,
       "{Wiki_id:abc Title: Description: Create_user: Readacl: Writeacl: Adminacl: Status: "
       "Modified:2014-03-07 09:05:02.5 +0100 +0100}"},
      {page,
       "{Page_id:p Wiki_id:w Path: Title:A title with % and \"quotes\" Create_user: Readacl: "
       "Writeacl: Adminacl: Stopinheritation:true Index:-3 Depth:0 Status: "
       "Modified:2014-03-07 08:05:02 +0000 UTC}"},
      {Page{},
       "{Page_id: Wiki_id: Path: Title: Create_user: Readacl: Writeacl: Adminacl: "
       "Stopinheritation:false Index:0 Depth:0 Status: Modified:0001-01-01 00:00:00 +0000 UTC}"},
      {activity,
       "{Activity_id:a Timestamp:0001-01-01 00:00:00 +0000 UTC User_id: User_name: "
       "Activity_type: Target_type: Target_title: Target_id: Readacl: Writeacl: Adminacl:}"},
      {Lock{}, "{Target_id: Wiki_id: Username: Realname: Modified:0001-01-01 00:00:00 +0000 UTC}"},
  };
  // An unset text leaves its name and colon with nothing behind them, while an unset time prints
  // as the first second of year 1.
  for (const Case& c : cases) EXPECT_EQ(recordText(c.record), c.text);
}

TEST(RecordText, KindNamesInReports) {
  EXPECT_EQ(reportName(Wiki{}), "common.Wiki");
  EXPECT_EQ(reportName(ContentField{}), "common.ContentField");
  EXPECT_EQ(reportName(FavoriteWiki{}), "common.FavoriteWiki");
}

TEST(ItemPath, EveryKindWithItsKeysInOrder) {
  const std::string w = "0b6f8c2e-1d3a-4c5b-9e7f-0a1b2c3d4e5f";
  const std::string t = "11111111-2222-3333-4444-555555555555";
  Wiki wiki;
  wiki.Wiki_id = w;
  wiki.Modified = timeAt("2014-03-07T09:05:02.5+01:00");
  Page page;
  page.Page_id = t;
  page.Wiki_id = w;
  page.Modified = timeAt("2014-03-07T08:05:02Z");
  Attachment attachment;
  attachment.Attachment_id = t;
  attachment.Wiki_id = w;
  attachment.Modified = timeAt("2014-03-07T08:05:02.000001-05:30");
  Activity activity;
  activity.Activity_id = t;
  activity.Timestamp = timeAt("2014-03-07T08:05:02Z");
  FavoriteWiki favorite;
  // The name goes into the path as one segment, encoded byte by byte: the two UTF-8 bytes of the
  // umlaut become %C3%BC, and the slash becomes %2F so that it doesn't start another segment.
  favorite.Username = "J\xC3\xBCrgen M. 50% ?#/x";
  favorite.Wiki_id = w;
  favorite.Modified = timeAt("2014-03-07T08:05:02+05:30");
  Lock lock;
  lock.Target_id = t;
  lock.Wiki_id = w;
  // Set although the expected path has no time: a lock is asked for by wiki and target alone.
  lock.Modified = timeAt("2014-03-07T08:05:02Z");

  struct Case {
    AnyRecord record;
    std::string path;
  };
  const std::vector<Case> cases = {
      {wiki, "/repl/wiki/" + w + "/2014-03-07T09:05:02.5+01:00"},
      // Offset zero is written numerically.
      {page, "/repl/page/" + t + "/" + w + "/2014-03-07T08:05:02+00:00"},
      {attachment, "/repl/attachment/" + t + "/" + w + "/2014-03-07T08:05:02.000001-05:30"},
      // No time for an activity, whatever its timestamp.
      {activity, "/repl/activity/" + t},
      {favorite, "/repl/favoritewiki/J%C3%BCrgen%20M.%2050%25%20%3F%23%2Fx/" + w +
                     "/2014-03-07T08:05:02+05:30"},
      // The wiki first, then the target.
      {lock, "/repl/lock/" + w + "/" + t},
  };
  for (const Case& c : cases) {
    StatusOr<std::string> path = itemPath(c.record);
    ASSERT_TRUE(path.ok()) << path.error().text;
    EXPECT_EQ(path.value(), c.path);
  }
}

TEST(ItemPath, TimeWithoutRfc3339FormFails) {
  Wiki wiki;
  // This falls more than 12,000 years after 1970, and RFC 3339 has just four digits for the year,
  // so itemPath() returns an error and no path.
  wiki.Modified.unixSeconds = 400000000000;  // beyond year 9999
  EXPECT_FALSE(itemPath(wiki).ok());
}

TEST(ItemPath, PercentEncodingOfOneSegment) {
  EXPECT_EQ(percentEncodeSegment("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percentEncodeSegment(""), "");
  EXPECT_EQ(percentEncodeSegment("a b+c"), "a%20b%2Bc");
  // The length is given because a string made from the bare literal would end at the zero byte and
  // be empty. The second byte checks that values above 127 come out as two hex digits.
  EXPECT_EQ(percentEncodeSegment(std::string("\0\xff", 2)), "%00%FF");
}

}  // namespace
}  // namespace repl::client
