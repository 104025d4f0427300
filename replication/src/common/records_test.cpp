/*
 * These tests hold the per-kind field tables, SQL texts and route strings in RecordTraits against
 * the record structs and against each other. Small text readers first lower-case a statement and
 * cut it into table, columns and parameters, and the statement tests compare those pieces with the
 * columns derived from kFields. forEachKind calls a templated lambda with a std::type_identity for
 * each kind, so one test body covers them, and SCOPED_TRACE names the kind in a failure. The later
 * tests set and read fields by name, then check which values count as empty and that kind order,
 * variant index and kind lookups agree.
 */
#include "common/records.h"
#include "common/kind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace repl {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, and plain char may be signed, so
  // each character passes through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips plain spaces only; tabs and line breaks stay part of the text.
std::string trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

// Splits at `separator` outside parentheses.
std::vector<std::string> splitTopLevel(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')') --depth;
    // The depth is updated before this check, so a comma inside "f(a, b)" is passed over, while
    // one right after the closing parenthesis splits. The separator must not be empty, or the scan
    // would stay at the same position.
    if (depth == 0 && text.substr(i).starts_with(separator)) {
      parts.push_back(trim(text.substr(start, i - start)));
      start = i + separator.size();
      // The loop's ++i then lands on start, the first character after the separator. At the end
      // the remainder is added too, so a text without separators gives one part and an empty text
      // gives one empty part.
      i = start - 1;
    }
  }
  parts.push_back(trim(text.substr(start)));
  return parts;
}

// ---- What a statement names --------------------------------------------------
// A light reading of the statement texts, enough to compare them with the
// fields: the columns a select yields, its table, and which column each
// positional parameter is compared with.

struct SelectStatement {
  std::vector<std::string> columns;  // result names, aliases resolved
  std::string table;
  std::map<int, std::string> parameterColumns;  // $n -> column compared with it
};

// Reads "select a, max(b) as c from t where a = $1" as columns a and c, table t, and parameter 1
// on column a. The checks are EXPECT because the ASSERT macros need a function that returns void;
// a failed one is recorded and reading goes on. The keywords are found with single spaces around
// them, so the statement has to be written that way.
SelectStatement readSelect(std::string_view statement) {
  const std::string text = lower(statement);
  SelectStatement select;
  EXPECT_TRUE(text.starts_with("select ")) << statement;
  const std::size_t from = text.find(" from ");
  EXPECT_NE(from, std::string::npos) << statement;
  for (const std::string& item : splitTopLevel(text.substr(7, from - 7), ",")) {
    // The last " as " counts, so "cast(a as text) as b" yields b. An item without an alias is its
    // own result name.
    const std::size_t as = item.rfind(" as ");
    select.columns.push_back(as == std::string::npos ? item : trim(item.substr(as + 4)));
  }
  std::string rest = text.substr(from + 6);
  const std::size_t where = rest.find(" where ");
  // Without a where clause the position is npos, and substr then takes the whole rest as the
  // table.
  select.table = trim(rest.substr(0, where));
  if (where != std::string::npos) {
    for (const std::string& condition : splitTopLevel(rest.substr(where + 7), " and ")) {
      const std::size_t equals = condition.find('=');
      const std::size_t dollar = condition.find('$');
      EXPECT_TRUE(equals != std::string::npos && dollar != std::string::npos) << condition;
      if (equals == std::string::npos || dollar == std::string::npos) continue;
      // stoi stops at the first character that is not a digit, so "$2" followed by a cast still
      // reads as 2. It throws when no number follows the dollar sign.
      const int position = std::stoi(condition.substr(dollar + 1));
      // Each position may be compared once per statement, since the map holds a single column for
      // it.
      EXPECT_FALSE(select.parameterColumns.contains(position)) << statement;
      select.parameterColumns[position] = trim(condition.substr(0, equals));
    }
  }
  return select;
}

// Gives a placeholder instead of failing, so the caller's EXPECT_EQ shows the missing parameter
// next to the column it expected. Positions count from 1, as in the statement.
std::string parameterColumn(const SelectStatement& select, std::size_t position) {
  const auto found = select.parameterColumns.find(static_cast<int>(position));
  return found == select.parameterColumns.end() ? "(no parameter)" : found->second;
}

// columns[i] is written from values[i]; the two lists are only paired up after a check that their
// sizes match.
struct InsertStatement {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::string> values;
};

// Reads "insert into t (a, b) values (:a, f(:b))" as table t, columns a and b, and values ":a" and
// "f(:b)". Each search starts where the previous one ended, so the parentheses of the values are
// not taken for the column list. The statement must end with the parenthesis that closes the
// values.
InsertStatement readInsert(std::string_view statement) {
  const std::string text = lower(statement);
  InsertStatement insert;
  EXPECT_TRUE(text.starts_with("insert into ")) << statement;
  const std::size_t open = text.find('(');
  const std::size_t close = text.find(')', open);
  const std::size_t values = text.find(" values (", close);
  EXPECT_TRUE(open != std::string::npos && close != std::string::npos &&
              values != std::string::npos && text.ends_with(")"))
      << statement;
  insert.table = trim(text.substr(12, open - 12));
  insert.columns = splitTopLevel(text.substr(open + 1, close - open - 1), ",");
  const std::size_t valuesStart = values + 9;
  // The length leaves out the final ")". Splitting at top level keeps a call with several
  // arguments together as one value.
  insert.values = splitTopLevel(text.substr(valuesStart, text.size() - 1 - valuesStart), ",");
  return insert;
}

// Every ":name" in an insert's value expression.
std::vector<std::string> namedParameters(std::string_view expression) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < expression.size(); ++i) {
    if (expression[i] != ':') continue;
    std::size_t end = i + 1;
    while (end < expression.size() &&
           (std::isalnum(static_cast<unsigned char>(expression[end])) || expression[end] == '_')) {
      ++end;
    }
    // For "f(:b, 1)" this adds "b". A colon with no name after it adds an empty string, which
    // makes the comparison with the column name fail.
    names.emplace_back(expression.substr(i + 1, end - i - 1));
    i = end - 1;
  }
  return names;
}

// ---- Per-kind reading ----------------------------------------------------------------

// Counts the members of an aggregate: the most initializers it accepts.
struct AnyValue {
  template <class T>
  operator T() const;  // NOLINT: only named in unevaluated contexts
};
// Tries one more initializer at a time until R no longer accepts it: a struct of three members
// takes one, two and three values, refuses the fourth, and the result is 3. AnyValue converts to
// whatever type the member has, so a member that is itself a struct takes one initializer and
// counts once.
template <class R, class... Values>
constexpr std::size_t memberCount() {
  if constexpr (requires { R{Values{}..., AnyValue{}}; }) {
    return memberCount<R, Values..., AnyValue>();
  } else {
    return sizeof...(Values);
  }
}

// Gives the expected column list in table order, which the statement tests compare with the order
// in the SQL. A field with an empty column name has no place in the database and is left out.
template <class R>
std::vector<std::string> columnsOf(bool keysOnly) {
  std::vector<std::string> columns;
  for (const auto& field : RecordTraits<R>::kFields) {
    if (!field.column.empty() && (field.key || !keysOnly)) columns.emplace_back(field.column);
  }
  return columns;
}

template <class R>
std::string columnOfField(std::string_view name) {
  // An unknown name is recorded as a failure and gives an empty string, so the pointer is not
  // followed when it is null.
  const Field<R>* field = findField<R>(name);
  EXPECT_NE(field, nullptr) << name;
  return field == nullptr ? std::string() : std::string(field->column);
}

// A value of the field's type that differs from the empty one and from the
// values of the other fields.
FieldValue distinctValue(FieldType type, int seed) {
  switch (type) {
    case FieldType::kText:
      return "text " + std::to_string(seed);
    case FieldType::kTime:
      return Time{1'400'000'000 + seed, seed, 3600};
    case FieldType::kBoolean:
      // Only true differs from the empty value here, so every boolean field gets the same value
      // whatever the seed.
      return true;
    case FieldType::kInteger:
      // Seed 1 gives -1001 and seed 2 gives -1002, so the integers stay away from zero and also
      // exercise the sign.
      return int64_t{-1000 - seed};
  }
  return false;
}

// ---- The field tables -------------------------------------------------------------

TEST(RecordFields, TablesMatchTheStructs) {
  forEachKind([]<class R>(std::type_identity<R>) {
    using Traits = RecordTraits<R>;
    SCOPED_TRACE(Traits::kName);
    // One entry per member, in declared order, each member once.
    EXPECT_EQ(Traits::kFields.size(), memberCount<R>());
    R record;
    std::uintptr_t previous = 0;
    std::set<std::string_view> names;
    for (const auto& field : Traits::kFields) {
      const auto address = std::visit(
          [&](auto member) { return reinterpret_cast<std::uintptr_t>(&(record.*member)); },
          field.member);
      // Members of a struct lie at rising addresses in declared order. A strictly rising sequence
      // therefore also rules out two entries for the same member, and with the size check above it
      // means that each member has exactly one entry.
      EXPECT_LT(previous, address) << field.name << " is out of declared order";
      previous = address;
      EXPECT_TRUE(names.insert(field.name).second) << field.name << " twice";
      // The column is the name in lower case, the one field without a column aside.
      if (field.name == "Contentwithmacros") {
        EXPECT_EQ(field.column, "");
      } else {
        EXPECT_EQ(field.column, lower(field.name));
      }
      // Keys and times are always written, everything else only when set.
      const bool always = field.key || field.type() == FieldType::kTime;
      // Compared as an equivalence, so a key or time without kAlways fails, and so does any other
      // field that has it.
      EXPECT_EQ(field.json == JsonRule::kAlways, always) << field.name;
    }
  });
}

TEST(RecordFields, KeysAreTheIdentityOfEachKind) {
  const std::map<std::string_view, std::vector<std::string_view>> expectedKeys = {
      {"Wiki", {"Wiki_id", "Modified"}},
      {"Page", {"Page_id", "Wiki_id", "Modified"}},
      {"ContentField", {"Contentfield_id", "Wiki_id", "Modified"}},
      {"Attachment", {"Attachment_id", "Wiki_id", "Modified"}},
      {"Activity", {"Activity_id"}},
      {"FavoriteWiki", {"Username", "Wiki_id", "Modified"}},
      {"Lock", {"Target_id", "Wiki_id"}},
  };
  forEachKind([&]<class R>(std::type_identity<R>) {
    using Traits = RecordTraits<R>;
    SCOPED_TRACE(Traits::kName);
    std::vector<std::string_view> keys;
    for (const auto& field : Traits::kFields) {
      if (field.key) keys.push_back(field.name);
    }
    // Guards the at() below, which would throw for a kind missing from the map. In a lambda,
    // ASSERT returns from that lambda only, so it ends the check of this kind and not the whole
    // test.
    ASSERT_TRUE(expectedKeys.contains(Traits::kName));
    EXPECT_EQ(keys, expectedKeys.at(Traits::kName));
    // The client looks a record up by its keys, in declared order.
    EXPECT_EQ(
        std::vector<std::string_view>(Traits::kExistsParams.begin(), Traits::kExistsParams.end()),
        keys);
    // The item path names the same keys, in the order of the pattern's captures.
    std::vector<std::string_view> pathFields(Traits::kItemPathFields.begin(),
                                             Traits::kItemPathFields.end());
    std::vector<std::string_view> sortedPath = pathFields;
    std::vector<std::string_view> sortedKeys = keys;
    std::ranges::sort(sortedPath);
    std::ranges::sort(sortedKeys);
    // Compared sorted because the path may name the keys in another order than the struct declares
    // them.
    EXPECT_EQ(sortedPath, sortedKeys);
    // A time capture, when there is one, comes last and has its label.
    const bool pathHasTime = findField<R>(pathFields.back())->type() == FieldType::kTime;
    EXPECT_EQ(!Traits::kTimeLabel.empty(), pathHasTime);
  });
}

// ---- The statements against the fields ----------------------------------------------

TEST(RecordStatements, NameTheColumnsOfTheFields) {
  forEachKind([]<class R>(std::type_identity<R>) {
    using Traits = RecordTraits<R>;
    SCOPED_TRACE(Traits::kName);

    const SelectStatement list = readSelect(Traits::kListQuery);
    EXPECT_EQ(list.table, Traits::kTable);
    EXPECT_EQ(list.columns, columnsOf<R>(/*keysOnly=*/true));
    // The list statement takes no parameters; it yields the keys of whatever the table holds.
    EXPECT_TRUE(list.parameterColumns.empty());

    // The item statement reads every column, in declared order; its
    // parameters are the item path's captures in order.
    const SelectStatement item = readSelect(Traits::kItemQuery);
    EXPECT_EQ(item.table, Traits::kTable);
    EXPECT_EQ(item.columns, columnsOf<R>(/*keysOnly=*/false));
    // The loop below walks the path fields only, so equal sizes are needed to catch a parameter
    // beyond them. Path field 0 belongs to $1, hence the i + 1.
    ASSERT_EQ(item.parameterColumns.size(), Traits::kItemPathFields.size());
    for (std::size_t i = 0; i < Traits::kItemPathFields.size(); ++i) {
      EXPECT_EQ(parameterColumn(item, i + 1), columnOfField<R>(Traits::kItemPathFields[i]))
          << "$" << i + 1;
    }

    // Same reading as the item statement, but it yields the key columns only and its parameters
    // follow kExistsParams instead of the path.
    const SelectStatement exists = readSelect(Traits::kExistsQuery);
    EXPECT_EQ(exists.table, Traits::kTable);
    EXPECT_EQ(exists.columns, columnsOf<R>(/*keysOnly=*/true));
    ASSERT_EQ(exists.parameterColumns.size(), Traits::kExistsParams.size());
    for (std::size_t i = 0; i < Traits::kExistsParams.size(); ++i) {
      EXPECT_EQ(parameterColumn(exists, i + 1), columnOfField<R>(Traits::kExistsParams[i]))
          << "$" << i + 1;
    }

    // The insert writes what the item statement reads, each column from the
    // named parameter of the same name.
    const InsertStatement insert = readInsert(Traits::kInsertStatement);
    EXPECT_EQ(insert.table, Traits::kTable);
    ASSERT_EQ(insert.columns.size(), insert.values.size());
    // Sorts copies, since insert.columns must keep its order to stay paired with insert.values in
    // the loop below. The insert may thus list its columns in any order.
    std::vector<std::string> inserted = insert.columns;
    std::vector<std::string> mapped = columnsOf<R>(/*keysOnly=*/false);
    std::ranges::sort(inserted);
    std::ranges::sort(mapped);
    EXPECT_EQ(inserted, mapped);
    for (std::size_t i = 0; i < insert.columns.size(); ++i) {
      // Each value must use exactly one named parameter, though it may wrap it in a function.
      // readInsert has lowered the whole text, so the case of the parameter names is not checked
      // here.
      EXPECT_EQ(namedParameters(insert.values[i]), std::vector<std::string>{insert.columns[i]})
          << insert.values[i];
    }
  });
}

TEST(RecordRoutes, FollowTheKindsNames) {
  forEachKind([]<class R>(std::type_identity<R>) {
    using Traits = RecordTraits<R>;
    SCOPED_TRACE(Traits::kName);
    EXPECT_EQ(Traits::kReportName, "common." + std::string(Traits::kName));
    EXPECT_EQ(Traits::kListPath, "/repl/" + std::string(Traits::kTable));
    EXPECT_EQ(Traits::kItemPathPrefix, "/repl/" + lower(Traits::kName) + "/");
    EXPECT_TRUE(Traits::kItemPattern.starts_with(Traits::kItemPathPrefix));
    // Counts every opening parenthesis as a capture, so the check holds only for patterns that use
    // parentheses for nothing else.
    const auto captures = std::ranges::count(Traits::kItemPattern, '(');
    EXPECT_EQ(static_cast<std::size_t>(captures), Traits::kItemPathFields.size());
  });
}

// ---- Access by name ------------------------------------------------------------------

TEST(RecordAccess, SetsAndReadsEveryFieldByItsExactName) {
  forEachKind([]<class R>(std::type_identity<R>) {
    SCOPED_TRACE(RecordTraits<R>::kName);
    R record;
    int seed = 0;
    // All fields are set before any is read, so a write that landed in another field shows up in
    // the second loop.
    for (const auto& field : RecordTraits<R>::kFields) {
      EXPECT_TRUE(setField(record, field.name, distinctValue(field.type(), ++seed))) << field.name;
    }
    // Restarting the seed gives each field the same expected value that the first loop stored.
    seed = 0;
    for (const auto& field : RecordTraits<R>::kFields) {
      const FieldValue expected = distinctValue(field.type(), ++seed);
      // Lookup by name returns an optional, as the name may be unknown; lookup by field entry
      // returns the value itself.
      EXPECT_EQ(getField(record, field.name), std::optional<FieldValue>(expected)) << field.name;
      EXPECT_EQ(getField(record, field), expected) << field.name;
      EXPECT_FALSE(isEmptyValue(expected));
    }
  });
  Page page;
  ASSERT_TRUE(setField(page, "Index", int64_t{7}));
  EXPECT_EQ(page.Index, 7);
  // Index and Depth hold the same type, so a mix-up between them would not be caught by the type
  // check.
  EXPECT_EQ(page.Depth, 0);
}

TEST(RecordAccess, RefusesUnknownNamesAndOtherTypes) {
  Wiki wiki;
  wiki.Title = "kept";
  EXPECT_FALSE(setField(wiki, "title", std::string("lower case")));
  EXPECT_FALSE(setField(wiki, "TITLE", std::string("upper case")));
  EXPECT_FALSE(setField(wiki, "Title ", std::string("trailing blank")));
  EXPECT_FALSE(setField(wiki, "Index", int64_t{3}));  // a Page field
  EXPECT_FALSE(setField(wiki, "", std::string("empty name")));
  // The name is right here and only the type differs. No value is converted to fit, and a refused
  // call leaves the record as it was, which the checks of Title and Modified below confirm.
  EXPECT_FALSE(setField(wiki, "Title", true));
  EXPECT_FALSE(setField(wiki, "Title", int64_t{1}));
  EXPECT_FALSE(setField(wiki, "Title", Time{}));
  EXPECT_FALSE(setField(wiki, "Modified", std::string("2014-03-07T09:05:02Z")));
  EXPECT_EQ(wiki.Title, "kept");
  EXPECT_TRUE(wiki.Modified.isZero());

  Page page;
  // Texts that could be parsed as a boolean or a number are refused as well, and so is a boolean
  // for an integer field.
  EXPECT_FALSE(setField(page, "Stopinheritation", std::string("true")));
  EXPECT_FALSE(setField(page, "Index", std::string("3")));
  EXPECT_FALSE(setField(page, "Depth", false));
  EXPECT_FALSE(page.Stopinheritation);
  EXPECT_EQ(page.Index, 0);

  EXPECT_EQ(findField<Wiki>("wiki_id"), nullptr);
  EXPECT_EQ(getField(wiki, "wiki_id"), std::nullopt);
  // Activity has no Modified field, so a name known to other kinds is still unknown for this one.
  EXPECT_EQ(getField(Activity{}, "Modified"), std::nullopt);
  EXPECT_NE(findField<Wiki>("Wiki_id"), nullptr);
}

// ---- Empty values and records -------------------------------------------------------

TEST(RecordEmpty, EmptyValueOfEachType) {
  struct Case {
    FieldValue value;
    bool empty;
  };
  // Text is empty only at length zero: a blank or a single NUL counts as content, and the explicit
  // length keeps that NUL in the string. For times, one step in the second part is enough to be
  // non-empty, and the Unix epoch is an ordinary time, not the zero one.
  const std::vector<Case> cases = {
      {std::string(), true},
      {std::string(" "), false},
      {std::string("\0", 1), false},
      {false, true},
      {true, false},
      {int64_t{0}, true},
      {int64_t{1}, false},
      {int64_t{-1}, false},
      {Time{}, true},
      // The zero instant shown at another offset is still the zero time.
      {Time{Time::kZeroUnixSeconds, 0, 3600}, true},
      {Time{Time::kZeroUnixSeconds, 1, 0}, false},
      {Time{0, 0, 0}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(isEmptyValue(cases[i].value), cases[i].empty) << "case " << i;
  }
}

TEST(RecordEmpty, EmptyRecordsComeInThePassOrder) {
  const std::vector<std::string_view> passOrder = {
      "Wiki", "Page", "ContentField", "Attachment", "Activity", "FavoriteWiki", "Lock"};
  // The loop below indexes passOrder and kKinds up to kKindCount, so both sizes are asserted
  // before it runs.
  ASSERT_EQ(passOrder.size(), kKindCount);
  std::vector<std::string_view> visited;
  forEachKind([&]<class R>(std::type_identity<R>) { visited.push_back(RecordTraits<R>::kName); });
  EXPECT_EQ(visited, passOrder);

  ASSERT_EQ(kKinds.size(), kKindCount);
  for (std::size_t index = 0; index < kKindCount; ++index) {
    const Kind kind = kKinds[index];
    EXPECT_EQ(kindInfo(kind).name, passOrder[index]);
    const AnyRecord record = emptyRecord(kind);
    // The position in kKinds must equal the variant's alternative index. Reordering one list
    // without the other breaks this check.
    EXPECT_EQ(record.index(), index);
    EXPECT_EQ(kindOf(record), kind);
    std::visit(
        [&]<class R>(const R& r) {
          EXPECT_EQ(RecordTraits<R>::kName, passOrder[index]);
          EXPECT_EQ(kKindOf<R>, kind);
          for (const auto& field : RecordTraits<R>::kFields) {
            EXPECT_TRUE(isEmptyValue(getField(r, field))) << field.name;
          }
        },
        record);
    // Covers the lookup from a runtime Kind to its record type without a record at hand; it must
    // reach the same type as visiting the variant did.
    visitKind(kind, [&]<class R>(std::type_identity<R>) {
      EXPECT_EQ(RecordTraits<R>::kName, passOrder[index]);
    });
  }
}

}  // namespace
}  // namespace repl
