// The seven replicated record kinds, and everything that depends on the kind.
//
// Each kind is a plain struct whose members are named exactly like its fields,
// in declared order. `RecordTraits<R>` is the one table entry per kind: its
// fields (name, column, JSON rule, key flag, member), its table, the server's
// list and item statements and item pattern, the client's lookup and insert
// statements, and the URL parts of both ends. Code that handles every kind is
// written once over `AnyRecord` or a template on the kind; nothing else in the
// system tests a kind by its name.
//
// Plain values and constant tables: safe to read from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/time.h"

namespace repl {

enum class FieldType { kText = 0, kTime = 1, kBoolean = 2, kInteger = 3 };
// kAlways: the JSON member is always written. kIfSet: left out when the field
// holds the empty value of its type (empty text, false, 0).
enum class JsonRule { kAlways, kIfSet };

// A field's value; the alternatives are in FieldType's order.
using FieldValue = std::variant<std::string, Time, bool, int64_t>;

template <class R>
using MemberPointer = std::variant<std::string R::*, Time R::*, bool R::*, int64_t R::*>;

template <class R>
struct Field {
  std::string_view name;    // as declared: "Wiki_id", "Stopinheritation"
  std::string_view column;  // the name in lower case; empty when no statement uses it
  JsonRule json;
  bool key;
  MemberPointer<R> member;

  FieldType type() const { return static_cast<FieldType>(member.index()); }
};

struct Wiki {
  std::string Wiki_id, Title, Description, Create_user, Readacl, Writeacl, Adminacl, Status;
  Time Modified;
};

struct Page {
  std::string Page_id, Wiki_id, Path, Title, Create_user, Readacl, Writeacl, Adminacl;
  bool Stopinheritation = false;
  int64_t Index = 0;
  int64_t Depth = 0;
  std::string Status;
  Time Modified;
};

struct ContentField {
  std::string Contentfield_id, Wiki_id, Content, Contentwithmacros;
  Time Modified;
  std::string Status, Create_user;
};

struct Attachment {
  // `Attachment` holds the bytes as the database's base64 text.
  std::string Attachment_id, Wiki_id, Attachment, Mime, Filename, Create_user;
  Time Modified;
  std::string Status;
};

struct Activity {
  std::string Activity_id;
  Time Timestamp;
  std::string User_id, User_name, Activity_type, Target_type, Target_title, Target_id, Readacl,
      Writeacl, Adminacl;
};

struct FavoriteWiki {
  std::string Username, Wiki_id;
  Time Modified;
  std::string Status;
};

struct Lock {
  std::string Target_id, Wiki_id, Username, Realname;
  Time Modified;
};

// A record of any kind; the alternatives are in the order of the client's pass
// (a kind as a value: common/kind.h).
using AnyRecord = std::variant<Wiki, Page, ContentField, Attachment, Activity, FavoriteWiki, Lock>;
inline constexpr std::size_t kKindCount = std::variant_size_v<AnyRecord>;

template <class R>
struct RecordTraits;

// What every traits entry holds:
//   kName            the kind's name, "Wiki"
//   kReportName      how the kind prints in reports, "common.Wiki"
//   kTable           its table
//   kFields          its fields in declared order
//   kListQuery       the server's list statement (no parameters)
//   kIncrementalListQuery  the list statement of the rows whose inserting
//                    transaction is at most $1 (an int4) transactions older
//                    than the statement's next one, by age(xmin): the rows
//                    new since a list position (see server/list_position.h)
//   kItemQuery       the server's item statement ($1.. are the pattern's captures in order)
//   kItemPattern     the server's item pattern, searched in the decoded path
//   kBatchItemQuery  the server's batch statement: the item statement over arrays of
//                    the captures ($1.. in the captures' order, one element per
//                    requested record), each row followed by its record's ordinal
//                    "ord" (from 1), in the order of the ordinals and, for one
//                    ordinal, in the table's physical order, as the item
//                    statement delivers them. A time array's type comes from
//                    "modified=any($n)", as "modified=$n" gives the item
//                    statement's its column's type.
//   kTimeLabel       label of an unreadable time capture; empty for kinds without one
//                    (the time, when present, is the pattern's last capture)
//   kExistsQuery     the client's lookup
//   kExistsParams    fields bound to $1.. of the lookup
//   kInsertStatement the client's insert, with named parameters ":column"
//   kProgressReport  the client's report when it starts the kind
//   kListPath        the list route
//   kItemPathPrefix  the item route
//   kBatchItemsPath  the extension's batch route of the kind
//   kListsPath       the extension's streamed and incremental list route of the kind
//   kItemPathFields  fields joined by "/" after the item route, in order

template <>
struct RecordTraits<Wiki> {
  using R = Wiki;
  static constexpr std::string_view kName = "Wiki";
  static constexpr std::string_view kReportName = "common.Wiki";
  static constexpr std::string_view kTable = "wikis";
  static constexpr std::array<Field<R>, 9> kFields{{
      {"Wiki_id", "wiki_id", JsonRule::kAlways, true, &R::Wiki_id},
      {"Title", "title", JsonRule::kIfSet, false, &R::Title},
      {"Description", "description", JsonRule::kIfSet, false, &R::Description},
      {"Create_user", "create_user", JsonRule::kIfSet, false, &R::Create_user},
      {"Readacl", "readacl", JsonRule::kIfSet, false, &R::Readacl},
      {"Writeacl", "writeacl", JsonRule::kIfSet, false, &R::Writeacl},
      {"Adminacl", "adminacl", JsonRule::kIfSet, false, &R::Adminacl},
      {"Status", "status", JsonRule::kIfSet, false, &R::Status},
      {"Modified", "modified", JsonRule::kAlways, true, &R::Modified},
  }};
  static constexpr std::string_view kListQuery = "select wiki_id, modified from wikis";
  static constexpr std::string_view kIncrementalListQuery =
      "select wiki_id, modified from wikis where age(xmin) between 0 and $1";
  static constexpr std::string_view kItemQuery =
      "select wiki_id, title, description, create_user, readacl, writeacl, adminacl, status, "
      "modified from wikis where wiki_id=uuid_in($1) and modified=$2";
  static constexpr bool kItemValuesInBinary = false;
  static constexpr std::string_view kBatchItemQuery =
      "select w.wiki_id, w.title, w.description, w.create_user, w.readacl, w.writeacl, "
      "w.adminacl, w.status, w.modified, count(*) over (partition by k.ord) as record_rows, k.ord "
      "from unnest($1::uuid[]) with ordinality as "
      "k(wiki_id, ord) join wikis w on w.wiki_id=k.wiki_id and w.modified=any($2) and "
      "w.modified=($2)[k.ord] order by k.ord, w.ctid";
  static constexpr std::string_view kItemPattern = "/repl/wiki/([0-9a-f-]+)/([0-9-+:.TZ ]+)";
  static constexpr std::string_view kTimeLabel = "Unable to parse wiki time";
  static constexpr std::string_view kExistsQuery =
      "select wiki_id, modified from wikis where wiki_id=uuid_in($1) and modified=$2";
  static constexpr std::array<std::string_view, 2> kExistsParams{"Wiki_id", "Modified"};
  static constexpr std::string_view kInsertStatement =
      "INSERT INTO wikis (wiki_id, title, description, create_user, readacl, writeacl, "
      "adminacl, status, modified) VALUES (:wiki_id, :title, :description, :create_user, "
      ":readacl, :writeacl, :adminacl, :status, :modified)";
  static constexpr std::string_view kProgressReport = "Syncing wikis...";
  static constexpr std::string_view kListPath = "/repl/wikis";
  static constexpr std::string_view kItemPathPrefix = "/repl/wiki/";
  static constexpr std::string_view kBatchItemsPath = "/repl/v2/items/wiki";
  static constexpr std::string_view kListsPath = "/repl/v2/lists/wiki";
  static constexpr std::array<std::string_view, 2> kItemPathFields{"Wiki_id", "Modified"};
};

template <>
struct RecordTraits<Page> {
  using R = Page;
  static constexpr std::string_view kName = "Page";
  static constexpr std::string_view kReportName = "common.Page";
  static constexpr std::string_view kTable = "pages";
  static constexpr std::array<Field<R>, 13> kFields{{
      {"Page_id", "page_id", JsonRule::kAlways, true, &R::Page_id},
      {"Wiki_id", "wiki_id", JsonRule::kAlways, true, &R::Wiki_id},
      {"Path", "path", JsonRule::kIfSet, false, &R::Path},
      {"Title", "title", JsonRule::kIfSet, false, &R::Title},
      {"Create_user", "create_user", JsonRule::kIfSet, false, &R::Create_user},
      {"Readacl", "readacl", JsonRule::kIfSet, false, &R::Readacl},
      {"Writeacl", "writeacl", JsonRule::kIfSet, false, &R::Writeacl},
      {"Adminacl", "adminacl", JsonRule::kIfSet, false, &R::Adminacl},
      {"Stopinheritation", "stopinheritation", JsonRule::kIfSet, false, &R::Stopinheritation},
      {"Index", "index", JsonRule::kIfSet, false, &R::Index},
      {"Depth", "depth", JsonRule::kIfSet, false, &R::Depth},
      {"Status", "status", JsonRule::kIfSet, false, &R::Status},
      {"Modified", "modified", JsonRule::kAlways, true, &R::Modified},
  }};
  static constexpr std::string_view kListQuery = "select page_id, wiki_id, modified from pages";
  static constexpr std::string_view kIncrementalListQuery =
      "select page_id, wiki_id, modified from pages where age(xmin) between 0 and $1";
  static constexpr std::string_view kItemQuery =
      "select page_id, wiki_id, path, title, create_user, readacl, writeacl, adminacl, "
      "stopinheritation, index, depth, status, modified from pages where page_id=uuid_in($1) "
      "and wiki_id=uuid_in($2) and modified=$3";
  static constexpr bool kItemValuesInBinary = false;
  static constexpr std::string_view kBatchItemQuery =
      "select w.page_id, w.wiki_id, w.path, w.title, w.create_user, w.readacl, w.writeacl, "
      "w.adminacl, w.stopinheritation, w.index, w.depth, w.status, w.modified, count(*) over "
      "(partition by k.ord) as record_rows, k.ord from "
      "unnest($1::uuid[], $2::uuid[]) with ordinality as k(page_id, wiki_id, ord) join pages w "
      "on w.page_id=k.page_id and w.wiki_id=k.wiki_id and w.modified=any($3) and "
      "w.modified=($3)[k.ord] order by k.ord, w.ctid";
  static constexpr std::string_view kItemPattern =
      "/repl/page/([0-9a-f-]+)/([0-9a-f-]+)/([0-9-+:.TZ ]+)";
  static constexpr std::string_view kTimeLabel = "Unable to parse page time";
  static constexpr std::string_view kExistsQuery =
      "select page_id, wiki_id, modified from pages where page_id=uuid_in($1) and "
      "wiki_id=uuid_in($2) and modified=$3";
  static constexpr std::array<std::string_view, 3> kExistsParams{"Page_id", "Wiki_id", "Modified"};
  static constexpr std::string_view kInsertStatement =
      "insert into pages (page_id, wiki_id, path, title, create_user, readacl, writeacl, "
      "adminacl, stopinheritation, index, depth, status, modified) values (:page_id, :wiki_id, "
      ":path, :title, :create_user, :readacl, :writeacl, :adminacl, :stopinheritation, :index, "
      ":depth, :status, :modified)";
  static constexpr std::string_view kProgressReport = "Syncing pages...";
  static constexpr std::string_view kListPath = "/repl/pages";
  static constexpr std::string_view kItemPathPrefix = "/repl/page/";
  static constexpr std::string_view kBatchItemsPath = "/repl/v2/items/page";
  static constexpr std::string_view kListsPath = "/repl/v2/lists/page";
  static constexpr std::array<std::string_view, 3> kItemPathFields{"Page_id", "Wiki_id",
                                                                   "Modified"};
};

template <>
struct RecordTraits<ContentField> {
  using R = ContentField;
  static constexpr std::string_view kName = "ContentField";
  static constexpr std::string_view kReportName = "common.ContentField";
  static constexpr std::string_view kTable = "contentfields";
  static constexpr std::array<Field<R>, 7> kFields{{
      {"Contentfield_id", "contentfield_id", JsonRule::kAlways, true, &R::Contentfield_id},
      {"Wiki_id", "wiki_id", JsonRule::kAlways, true, &R::Wiki_id},
      {"Content", "content", JsonRule::kIfSet, false, &R::Content},
      // No statement reads or writes a column for it.
      {"Contentwithmacros", "", JsonRule::kIfSet, false, &R::Contentwithmacros},
      {"Modified", "modified", JsonRule::kAlways, true, &R::Modified},
      {"Status", "status", JsonRule::kIfSet, false, &R::Status},
      {"Create_user", "create_user", JsonRule::kIfSet, false, &R::Create_user},
  }};
  static constexpr std::string_view kListQuery =
      "select contentfield_id, wiki_id, modified from contentfields";
  static constexpr std::string_view kIncrementalListQuery =
      "select contentfield_id, wiki_id, modified from contentfields where age(xmin) between 0 and "
      "$1";
  static constexpr std::string_view kItemQuery =
      "select contentfield_id, wiki_id, content, modified, status, create_user from "
      "contentfields where contentfield_id=uuid_in($1) and wiki_id=uuid_in($2) and modified=$3";
  static constexpr bool kItemValuesInBinary = false;
  static constexpr std::string_view kBatchItemQuery =
      "select w.contentfield_id, w.wiki_id, w.content, w.modified, w.status, w.create_user, "
      "count(*) over (partition by k.ord) as record_rows, k.ord from unnest($1::uuid[], "
      "$2::uuid[]) with ordinality as k(contentfield_id, "
      "wiki_id, ord) join contentfields w on w.contentfield_id=k.contentfield_id and "
      "w.wiki_id=k.wiki_id and w.modified=any($3) and w.modified=($3)[k.ord] order by k.ord, "
      "w.ctid";
  static constexpr std::string_view kItemPattern =
      "/repl/contentfield/([0-9a-f-]+)/([0-9a-f-]+)/([0-9-+:.TZ ]+)";
  static constexpr std::string_view kTimeLabel = "Unable to parse contentfield time";
  static constexpr std::string_view kExistsQuery =
      "select contentfield_id, wiki_id, modified from contentfields where "
      "contentfield_id=uuid_in($1) and wiki_id=uuid_in($2) and modified=$3";
  static constexpr std::array<std::string_view, 3> kExistsParams{"Contentfield_id", "Wiki_id",
                                                                 "Modified"};
  static constexpr std::string_view kInsertStatement =
      "insert into contentfields (contentfield_id, wiki_id, content, modified, status, "
      "create_user) values (:contentfield_id, :wiki_id, :content, :modified, :status, "
      ":create_user)";
  static constexpr std::string_view kProgressReport = "Syncing contentfields...";
  static constexpr std::string_view kListPath = "/repl/contentfields";
  static constexpr std::string_view kItemPathPrefix = "/repl/contentfield/";
  static constexpr std::string_view kBatchItemsPath = "/repl/v2/items/contentfield";
  static constexpr std::string_view kListsPath = "/repl/v2/lists/contentfield";
  static constexpr std::array<std::string_view, 3> kItemPathFields{"Contentfield_id", "Wiki_id",
                                                                   "Modified"};
};

template <>
struct RecordTraits<Attachment> {
  using R = Attachment;
  static constexpr std::string_view kName = "Attachment";
  static constexpr std::string_view kReportName = "common.Attachment";
  static constexpr std::string_view kTable = "attachments";
  static constexpr std::array<Field<R>, 8> kFields{{
      {"Attachment_id", "attachment_id", JsonRule::kAlways, true, &R::Attachment_id},
      {"Wiki_id", "wiki_id", JsonRule::kAlways, true, &R::Wiki_id},
      {"Attachment", "attachment", JsonRule::kIfSet, false, &R::Attachment},
      {"Mime", "mime", JsonRule::kIfSet, false, &R::Mime},
      {"Filename", "filename", JsonRule::kIfSet, false, &R::Filename},
      {"Create_user", "create_user", JsonRule::kIfSet, false, &R::Create_user},
      {"Modified", "modified", JsonRule::kAlways, true, &R::Modified},
      {"Status", "status", JsonRule::kIfSet, false, &R::Status},
  }};
  static constexpr std::string_view kListQuery =
      "select attachment_id, wiki_id, modified from attachments";
  static constexpr std::string_view kIncrementalListQuery =
      "select attachment_id, wiki_id, modified from attachments where age(xmin) between 0 and $1";
  static constexpr std::string_view kItemQuery =
      "select attachment_id, wiki_id, attachment, mime, filename, create_user, modified, status "
      "from attachments where attachment_id=uuid_in($1) and wiki_id=uuid_in($2) and "
      "modified=$3";
  // The bytes come as they are (their values in binary), and the server
  // writes their base64 form, as encode(attachment, 'base64') would: a
  // large attachment costs its size, not its text's twice over.
  static constexpr bool kItemValuesInBinary = true;
  static constexpr std::string_view kBatchItemQuery =
      "select w.attachment_id, w.wiki_id, w.attachment, w.mime, w.filename, w.create_user, "
      "w.modified, w.status, count(*) over (partition by k.ord) as record_rows, k.ord from "
      "unnest($1::uuid[], "
      "$2::uuid[]) with ordinality as k(attachment_id, wiki_id, ord) join attachments w on "
      "w.attachment_id=k.attachment_id and w.wiki_id=k.wiki_id and w.modified=any($3) and "
      "w.modified=($3)[k.ord] order by k.ord, w.ctid";
  static constexpr std::string_view kItemPattern =
      "/repl/attachment/([0-9a-f-]+)/([0-9a-f-]+)/([0-9-+:.TZ ]+)";
  static constexpr std::string_view kTimeLabel = "Unable to parse attachment time";
  static constexpr std::string_view kExistsQuery =
      "select attachment_id, wiki_id, modified from attachments where "
      "attachment_id=uuid_in($1) and wiki_id=uuid_in($2) and modified=$3";
  static constexpr std::array<std::string_view, 3> kExistsParams{"Attachment_id", "Wiki_id",
                                                                 "Modified"};
  static constexpr std::string_view kInsertStatement =
      "insert into attachments (attachment_id, wiki_id, attachment, mime, filename, modified, "
      "status, create_user) values (:attachment_id, :wiki_id, decode(:attachment, 'base64'), "
      ":mime, :filename, :modified, :status, :create_user)";
  // The member whose text is the base64 form of bytes, and the insert that
  // takes those bytes themselves for it (a binary value), for a client that
  // decoded them as they arrived.
  static constexpr std::string_view kBytesMember = "Attachment";
  static constexpr std::string_view kBytesInsertStatement =
      "insert into attachments (attachment_id, wiki_id, attachment, mime, filename, modified, "
      "status, create_user) values (:attachment_id, :wiki_id, :attachment, :mime, :filename, "
      ":modified, :status, :create_user)";
  static constexpr std::string_view kProgressReport = "Syncing attachments...";
  static constexpr std::string_view kListPath = "/repl/attachments";
  static constexpr std::string_view kItemPathPrefix = "/repl/attachment/";
  static constexpr std::string_view kBatchItemsPath = "/repl/v2/items/attachment";
  static constexpr std::string_view kListsPath = "/repl/v2/lists/attachment";
  static constexpr std::array<std::string_view, 3> kItemPathFields{"Attachment_id", "Wiki_id",
                                                                   "Modified"};
};

template <>
struct RecordTraits<Activity> {
  using R = Activity;
  static constexpr std::string_view kName = "Activity";
  static constexpr std::string_view kReportName = "common.Activity";
  static constexpr std::string_view kTable = "activities";
  static constexpr std::array<Field<R>, 11> kFields{{
      {"Activity_id", "activity_id", JsonRule::kAlways, true, &R::Activity_id},
      {"Timestamp", "timestamp", JsonRule::kAlways, false, &R::Timestamp},
      {"User_id", "user_id", JsonRule::kIfSet, false, &R::User_id},
      {"User_name", "user_name", JsonRule::kIfSet, false, &R::User_name},
      {"Activity_type", "activity_type", JsonRule::kIfSet, false, &R::Activity_type},
      {"Target_type", "target_type", JsonRule::kIfSet, false, &R::Target_type},
      {"Target_title", "target_title", JsonRule::kIfSet, false, &R::Target_title},
      {"Target_id", "target_id", JsonRule::kIfSet, false, &R::Target_id},
      {"Readacl", "readacl", JsonRule::kIfSet, false, &R::Readacl},
      {"Writeacl", "writeacl", JsonRule::kIfSet, false, &R::Writeacl},
      {"Adminacl", "adminacl", JsonRule::kIfSet, false, &R::Adminacl},
  }};
  static constexpr std::string_view kListQuery = "select activity_id from activities";
  static constexpr std::string_view kIncrementalListQuery =
      "select activity_id from activities where age(xmin) between 0 and $1";
  static constexpr std::string_view kItemQuery =
      "select activity_id, timestamp, user_id, user_name, activity_type, target_type, "
      "target_title, target_id, readacl, writeacl, adminacl from activities where "
      "activity_id=uuid_in($1)";
  static constexpr bool kItemValuesInBinary = false;
  static constexpr std::string_view kBatchItemQuery =
      "select w.activity_id, w.timestamp, w.user_id, w.user_name, w.activity_type, "
      "w.target_type, w.target_title, w.target_id, w.readacl, w.writeacl, w.adminacl, count(*) "
      "over (partition by k.ord) as record_rows, k.ord "
      "from unnest($1::uuid[]) with ordinality as k(activity_id, ord) join activities w on "
      "w.activity_id=k.activity_id order by k.ord, w.ctid";
  static constexpr std::string_view kItemPattern = "/repl/activity/([0-9a-f-]+)";
  static constexpr std::string_view kTimeLabel = "";
  static constexpr std::string_view kExistsQuery =
      "select activity_id from activities where activity_id=uuid_in($1)";
  static constexpr std::array<std::string_view, 1> kExistsParams{"Activity_id"};
  static constexpr std::string_view kInsertStatement =
      "insert into activities (activity_id, timestamp, user_id, user_name, activity_type, "
      "target_type, target_title, target_id, readacl, writeacl, adminacl) values "
      "(:activity_id, :timestamp, :user_id, :user_name, :activity_type, :target_type, "
      ":target_title, :target_id, :readacl, :writeacl, :adminacl)";
  static constexpr std::string_view kProgressReport = "Syncing activities...";
  static constexpr std::string_view kListPath = "/repl/activities";
  static constexpr std::string_view kItemPathPrefix = "/repl/activity/";
  static constexpr std::string_view kBatchItemsPath = "/repl/v2/items/activity";
  static constexpr std::string_view kListsPath = "/repl/v2/lists/activity";
  static constexpr std::array<std::string_view, 1> kItemPathFields{"Activity_id"};
};

template <>
struct RecordTraits<FavoriteWiki> {
  using R = FavoriteWiki;
  static constexpr std::string_view kName = "FavoriteWiki";
  static constexpr std::string_view kReportName = "common.FavoriteWiki";
  static constexpr std::string_view kTable = "favoritewikis";
  static constexpr std::array<Field<R>, 4> kFields{{
      {"Username", "username", JsonRule::kAlways, true, &R::Username},
      {"Wiki_id", "wiki_id", JsonRule::kAlways, true, &R::Wiki_id},
      {"Modified", "modified", JsonRule::kAlways, true, &R::Modified},
      {"Status", "status", JsonRule::kIfSet, false, &R::Status},
  }};
  static constexpr std::string_view kListQuery =
      "select username, wiki_id, modified from favoritewikis";
  static constexpr std::string_view kIncrementalListQuery =
      "select username, wiki_id, modified from favoritewikis where age(xmin) between 0 and $1";
  static constexpr std::string_view kItemQuery =
      "select username, wiki_id, modified, status from favoritewikis where username=$1 and "
      "wiki_id=uuid_in($2) and modified=$3";
  static constexpr bool kItemValuesInBinary = false;
  static constexpr std::string_view kBatchItemQuery =
      "select w.username, w.wiki_id, w.modified, w.status, count(*) over (partition by k.ord) as "
      "record_rows, k.ord from unnest($1::text[], "
      "$2::uuid[]) with ordinality as k(username, wiki_id, ord) join favoritewikis w on "
      "w.username=k.username and w.wiki_id=k.wiki_id and w.modified=any($3) and "
      "w.modified=($3)[k.ord] order by k.ord, w.ctid";
  static constexpr std::string_view kItemPattern =
      "/repl/favoritewiki/([^/]+)/([0-9a-f-]+)/([0-9-+:.TZ ]+)";
  static constexpr std::string_view kTimeLabel = "Unable to parse favoritewiki time";
  static constexpr std::string_view kExistsQuery =
      "select username, wiki_id, modified from favoritewikis where username=$1 and "
      "wiki_id=uuid_in($2) and modified=$3";
  static constexpr std::array<std::string_view, 3> kExistsParams{"Username", "Wiki_id", "Modified"};
  static constexpr std::string_view kInsertStatement =
      "insert into favoritewikis (username, wiki_id, modified, status) values (:username, "
      ":wiki_id, :modified, :status)";
  static constexpr std::string_view kProgressReport = "Syncing favoritewikis...";
  static constexpr std::string_view kListPath = "/repl/favoritewikis";
  static constexpr std::string_view kItemPathPrefix = "/repl/favoritewiki/";
  static constexpr std::string_view kBatchItemsPath = "/repl/v2/items/favoritewiki";
  static constexpr std::string_view kListsPath = "/repl/v2/lists/favoritewiki";
  static constexpr std::array<std::string_view, 3> kItemPathFields{"Username", "Wiki_id",
                                                                   "Modified"};
};

template <>
struct RecordTraits<Lock> {
  using R = Lock;
  static constexpr std::string_view kName = "Lock";
  static constexpr std::string_view kReportName = "common.Lock";
  static constexpr std::string_view kTable = "locks";
  static constexpr std::array<Field<R>, 5> kFields{{
      {"Target_id", "target_id", JsonRule::kAlways, true, &R::Target_id},
      {"Wiki_id", "wiki_id", JsonRule::kAlways, true, &R::Wiki_id},
      {"Username", "username", JsonRule::kIfSet, false, &R::Username},
      {"Realname", "realname", JsonRule::kIfSet, false, &R::Realname},
      {"Modified", "modified", JsonRule::kAlways, false, &R::Modified},
  }};
  static constexpr std::string_view kListQuery = "select target_id, wiki_id from locks";
  static constexpr std::string_view kIncrementalListQuery =
      "select target_id, wiki_id from locks where age(xmin) between 0 and $1";
  // The wiki is the first capture and the target the second; the target is
  // compared as the database converts the text, without uuid_in.
  static constexpr std::string_view kItemQuery =
      "select target_id, wiki_id, username, realname, modified from locks where "
      "wiki_id=uuid_in($1) and target_id=($2)";
  static constexpr bool kItemValuesInBinary = false;
  static constexpr std::string_view kBatchItemQuery =
      "select w.target_id, w.wiki_id, w.username, w.realname, w.modified, count(*) over (partition "
      "by k.ord) as record_rows, k.ord from "
      "unnest($1::uuid[], $2::uuid[]) with ordinality as k(wiki_id, target_id, ord) join locks "
      "w on w.wiki_id=k.wiki_id and w.target_id=k.target_id order by k.ord, w.ctid";
  static constexpr std::string_view kItemPattern = "/repl/lock/([0-9a-f-]+)/([0-9a-f-]+)";
  static constexpr std::string_view kTimeLabel = "";
  static constexpr std::string_view kExistsQuery =
      "select target_id, wiki_id from locks where target_id=uuid_in($1) and wiki_id=uuid_in($2)";
  static constexpr std::array<std::string_view, 2> kExistsParams{"Target_id", "Wiki_id"};
  static constexpr std::string_view kInsertStatement =
      "insert into locks (target_id, wiki_id, username, realname, modified) values "
      "(:target_id, :wiki_id, :username, :realname, :modified)";
  static constexpr std::string_view kProgressReport = "Syncing page locks...";
  static constexpr std::string_view kListPath = "/repl/locks";
  static constexpr std::string_view kItemPathPrefix = "/repl/lock/";
  static constexpr std::string_view kBatchItemsPath = "/repl/v2/items/lock";
  static constexpr std::string_view kListsPath = "/repl/v2/lists/lock";
  static constexpr std::array<std::string_view, 2> kItemPathFields{"Wiki_id", "Target_id"};
};

// ---- Generic access -------------------------------------------------------

template <class R>
const Field<R>* findField(std::string_view name) {
  for (const auto& field : RecordTraits<R>::kFields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

template <class R>
FieldValue getField(const R& record, const Field<R>& field) {
  return std::visit([&](auto member) -> FieldValue { return record.*member; }, field.member);
}

// The value of the field named exactly `name`; nothing when the kind has none.
template <class R>
std::optional<FieldValue> getField(const R& record, std::string_view name) {
  const Field<R>* field = findField<R>(name);
  if (field == nullptr) return std::nullopt;
  return getField(record, *field);
}

// Sets the field named exactly `name`. False when the kind has no such field
// or the value is of another type than the field.
template <class R>
bool setField(R& record, std::string_view name, FieldValue value) {
  const Field<R>* field = findField<R>(name);
  if (field == nullptr || value.index() != field->member.index()) return false;
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(record.*member)>;
        record.*member = std::get<T>(std::move(value));
      },
      field->member);
  return true;
}

// True when the value is the empty value of its type (empty text, false, 0,
// the zero time).
bool isEmptyValue(const FieldValue& value);

// Calls `f(std::type_identity<R>{})` for every kind, in the order of the pass.
template <class F>
void forEachKind(F&& f) {
  f(std::type_identity<Wiki>{});
  f(std::type_identity<Page>{});
  f(std::type_identity<ContentField>{});
  f(std::type_identity<Attachment>{});
  f(std::type_identity<Activity>{});
  f(std::type_identity<FavoriteWiki>{});
  f(std::type_identity<Lock>{});
}

}  // namespace repl
