// Reading the keys of an item request from its decoded path. Each kind's item
// pattern is searched in the path (leftmost match, anchored at neither end;
// text before and after it is ignored); its captures are the statement's
// parameters in order. For the kinds with a time the last capture is the
// modification time: it must parse strictly (fraction of up to nine digits,
// "Z" or a numeric offset) and travels re-formatted with the offset it was
// written with.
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
#include "common/error.h"
#include "common/records.h"

namespace repl::server {

class ItemPathReader {
 public:
  ItemPathReader();

  // The pattern's captures in order; nothing when the path doesn't match.
  std::optional<std::vector<std::string>> captures(std::size_t kind, std::string_view path) const;

  // What an unmatched path reports: the capture that the kind's request reads
  // first (the time, else the first key) is out of range.
  std::string outOfRangeText(std::size_t kind) const;

  // The statement parameters from the captures. The error is the time
  // parser's, to be reported under timeLabel(kind).
  Result<std::vector<TextParam>> parameters(std::size_t kind,
                                            const std::vector<std::string>& captures) const;

  // The label of an unreadable time; empty for kinds whose path has no time.
  std::string_view timeLabel(std::size_t kind) const { return timeLabels_[kind]; }

 private:
  std::array<std::unique_ptr<RE2>, kKindCount> patterns_;
  std::array<std::string_view, kKindCount> timeLabels_;
};

}  // namespace repl::server
