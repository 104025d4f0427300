/*
 * Turns a decoded path into a statement with its parameters in two steps: captures() runs the
 * kind's compiled pattern over the path, and parameters() rewrites the last capture for kinds that
 * have a time. query() chains the two and keeps a path that doesn't match apart from one whose
 * time can't be read.
 */
#include "server/item_path.h"

#include <fmt/format.h>

#include <utility>

#include "common/time.h"

namespace repl::server {

ItemPathReader::ItemPathReader() {
  for (Kind kind : kKinds) {
    RE2::Options options;
    options.set_log_errors(false);
    // The patterns are matched against bytes, like the paths they read.
    options.set_encoding(RE2::Options::EncodingLatin1);
    std::string_view pattern = kindInfo(kind).itemPattern;
    // The length is passed along because a string_view need not end in a null byte.
    patterns_[kind] =
        std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  }
}

std::optional<std::vector<std::string>> ItemPathReader::captures(Kind kind,
                                                                 std::string_view path) const {
  const RE2& pattern = *patterns_[kind];
  int groups = pattern.NumberOfCapturingGroups();
  // RE2 puts the whole match in slot 0 and doesn't count it as a group, hence one slot more; the
  // copy below starts at 1.
  std::vector<re2::StringPiece> submatches(static_cast<std::size_t>(groups) + 1);
  if (!pattern.Match(re2::StringPiece(path.data(), path.size()), 0, path.size(), RE2::UNANCHORED,
                     submatches.data(), static_cast<int>(submatches.size()))) {
    return std::nullopt;
  }
  std::vector<std::string> result;
  for (std::size_t i = 1; i < submatches.size(); ++i) {
    result.emplace_back(submatches[i].data(), submatches[i].size());
  }
  return result;
}

std::string ItemPathReader::outOfRangeText(Kind kind) const {
  // The time is the last group, so its index equals the group count: 2 for a wiki's id and time. A
  // lock has two groups but no time, so it reports 1.
  int firstRead = timeLabel(kind).empty() ? 1 : patterns_[kind]->NumberOfCapturingGroups();
  return fmt::format("runtime error: index out of range [{}] with length 0", firstRead);
}

StatusOr<std::vector<TextParam>> ItemPathReader::parameters(
    Kind kind, const std::vector<std::string>& captures) const {
  std::vector<TextParam> params(captures.begin(), captures.end());
  // The empty check also guards the back() calls below.
  if (timeLabel(kind).empty() || params.empty()) return params;
  StatusOr<Time> modified = parseRfc3339(captures.back());
  if (!modified) return modified.error();
  StatusOr<std::string> text = formatRfc3339(modified.value());
  if (!text) return text.error();
  params.back() = std::move(text).value();
  return params;
}

std::optional<StatusOr<ItemQuery>> ItemPathReader::query(Kind kind, std::string_view path) const {
  std::optional<std::vector<std::string>> keys = captures(kind, path);
  if (!keys) return std::nullopt;
  StatusOr<std::vector<TextParam>> params = parameters(kind, *keys);
  if (!params) return StatusOr<ItemQuery>(std::move(params).error());
  return StatusOr<ItemQuery>(ItemQuery{kindInfo(kind).itemQuery, std::move(params).value()});
}

}  // namespace repl::server
