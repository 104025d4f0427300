// Reading the keys of an item request from its decoded path. Each kind's item
// pattern is searched in the path (leftmost match, anchored at neither end;
// text before and after it is ignored); its captures are the statement's
// parameters in order. For the kinds with a time the last capture is the
// modification time: it must parse strictly (fraction of up to nine digits,
// "Z" or a numeric offset) and travels re-formatted with the offset it was
// written with.
// The item query of a path is the kind's item statement with those
// parameters: the item route runs it, and the quick path tries it first.
// The patterns are compiled once; an ItemPathReader is immutable afterwards
// and may be used from any number of threads at once.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/database.h"
#include "common/kind.h"
#include "common/status.h"

namespace repl::server {

// What an item request asks the database.
struct ItemQuery {
  std::string_view statement;  // the kind's item statement
  std::vector<TextParam> params;
};

class ItemPathReader {
 public:
  ItemPathReader();

  // The pattern's captures in order; nothing when the path doesn't match.
  std::optional<std::vector<std::string>> captures(Kind kind, std::string_view path) const;

  // What an unmatched path reports: the capture that the kind's request reads
  // first (the time, else the first key) is out of range.
  std::string outOfRangeText(Kind kind) const;

  // The statement parameters from the captures. The error is the time
  // parser's, to be reported under timeLabel(kind).
  StatusOr<std::vector<TextParam>> parameters(Kind kind,
                                              const std::vector<std::string>& captures) const;

  // The label of an unreadable time; empty for kinds whose path has no time.
  std::string_view timeLabel(Kind kind) const { return kindInfo(kind).timeLabel; }

  // The item query of a decoded path: nothing when the path doesn't match
  // the kind's pattern; otherwise the query, or the error of its time (for
  // timeLabel(kind)).
  std::optional<StatusOr<ItemQuery>> query(Kind kind, std::string_view path) const;

 private:
  PerKind<std::unique_ptr<RE2>> patterns_;
};

}  // namespace repl::server
