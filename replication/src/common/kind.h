// A record kind as a value: `Kind` names one of the seven, in the order of
// the client's pass (AnyRecord's order). Code that holds a kind at run time
// carries a Kind, reaches the kind's type with visitKind, and reads what the
// kind's traits give at run time (its table, routes and statements) from
// kindInfo; a record's kind is kindOf(record).
//
// Constants and plain values: safe to use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/records.h"

namespace repl {

enum class Kind : std::uint8_t {
  kWiki,
  kPage,
  kContentField,
  kAttachment,
  kActivity,
  kFavoriteWiki,
  kLock,
};

// Every kind, in the order of the pass.
inline constexpr std::array<Kind, kKindCount> kKinds{
    Kind::kWiki,     Kind::kPage,         Kind::kContentField, Kind::kAttachment,
    Kind::kActivity, Kind::kFavoriteWiki, Kind::kLock,
};

namespace detail {

template <class R, std::size_t... I>
constexpr std::size_t alternativeOf(std::index_sequence<I...>) {
  std::size_t index = 0;
  (void)((std::is_same_v<R, std::variant_alternative_t<I, AnyRecord>> ? (index = I, true)
                                                                      : false) ||
         ...);
  return index;
}

}  // namespace detail

// The kind of the record type R.
template <class R>
inline constexpr Kind kKindOf =
    static_cast<Kind>(detail::alternativeOf<R>(std::make_index_sequence<kKindCount>{}));

// The kind of a record.
inline Kind kindOf(const AnyRecord& record) { return static_cast<Kind>(record.index()); }

// A table with one entry per kind.
template <class T>
class PerKind {
 public:
  T& operator[](Kind kind) { return entries_[static_cast<std::size_t>(kind)]; }
  const T& operator[](Kind kind) const { return entries_[static_cast<std::size_t>(kind)]; }
  bool operator==(const PerKind&) const = default;

 private:
  std::array<T, kKindCount> entries_{};
};

// Calls `f(std::type_identity<R>{})` with the record type of `kind`.
template <class F>
constexpr decltype(auto) visitKind(Kind kind, F&& f) {
  switch (kind) {
    case Kind::kWiki:
      return f(std::type_identity<Wiki>{});
    case Kind::kPage:
      return f(std::type_identity<Page>{});
    case Kind::kContentField:
      return f(std::type_identity<ContentField>{});
    case Kind::kAttachment:
      return f(std::type_identity<Attachment>{});
    case Kind::kActivity:
      return f(std::type_identity<Activity>{});
    case Kind::kFavoriteWiki:
      return f(std::type_identity<FavoriteWiki>{});
    case Kind::kLock:
      break;
  }
  return f(std::type_identity<Lock>{});
}

// The record of `kind` with every field empty.
AnyRecord emptyRecord(Kind kind);

// What a kind's traits entry (common/records.h) gives at run time.
struct KindInfo {
  std::string_view name;        // "Wiki"
  std::string_view reportName;  // "common.Wiki"
  std::string_view table;
  std::string_view listQuery;
  std::string_view incrementalListQuery;
  std::string_view itemQuery;
  bool itemValuesInBinary;  // whether the item statements' values are asked for in binary
  std::string_view batchItemQuery;
  std::string_view itemPattern;
  std::string_view timeLabel;  // empty for a kind whose item path has no time
  std::string_view existsQuery;
  std::size_t existsParamCount;
  std::string_view insertStatement;
  // The member whose text is bytes in base64 and the insert that takes the
  // bytes themselves; both empty for a kind without one.
  std::string_view bytesMember;
  std::string_view bytesInsertStatement;
  std::string_view progressReport;
  std::string_view listPath;
  std::string_view itemPathPrefix;
  std::string_view batchItemsPath;
  std::string_view listsPath;
};

const KindInfo& kindInfo(Kind kind);

}  // namespace repl
