/*
 * Compiles one pattern per record kind at construction, then reads a decoded path in two steps:
 * captures() copies out the matched pieces, and parameters() takes them, for the same kind, and
 * normalises a trailing time. When captures() finds nothing, outOfRangeText() words the report
 * instead.
 */
#include "server/item_path.h"

#include <fmt/format.h>

#include <utility>

#include "common/time.h"

namespace repl::server {

ItemPathReader::ItemPathReader() {
  std::size_t index = 0;
  // The index follows forEachKind's visiting order, so the kind numbers that callers pass must
  // count the same way.
  forEachKind([&]<class R>(std::type_identity<R>) {
    RE2::Options options;
    options.set_log_errors(false);
    // The patterns are matched against bytes, like the paths they read.
    options.set_encoding(RE2::Options::EncodingLatin1);
    std::string_view pattern = RecordTraits<R>::kItemPattern;
    patterns_[index] =
        std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    timeLabels_[index] = RecordTraits<R>::kTimeLabel;
    ++index;
  });
}

std::optional<std::vector<std::string>> ItemPathReader::captures(std::size_t kind,
                                                                 std::string_view path) const {
  const RE2& pattern = *patterns_[kind];
  int groups = pattern.NumberOfCapturingGroups();
  // Slot 0 receives the whole match, so two groups need three slots and the copying below starts
  // at 1.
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

std::string ItemPathReader::outOfRangeText(std::size_t kind) const {
  // A timed kind with three groups reports [3]; a kind without a time reports [1], however many
  // groups it has.
  int firstRead = timeLabels_[kind].empty() ? 1 : patterns_[kind]->NumberOfCapturingGroups();
  return fmt::format("runtime error: index out of range [{}] with length 0", firstRead);
}

Result<std::vector<TextParam>> ItemPathReader::parameters(
    std::size_t kind, const std::vector<std::string>& captures) const {
  std::vector<TextParam> params(captures.begin(), captures.end());
  // The emptiness test also protects the back() calls below.
  if (timeLabels_[kind].empty() || params.empty()) return params;
  Result<Time> modified = parseRfc3339(captures.back());
  if (!modified) return modified.error();
  // Formatting can fail as well as parsing, and both errors leave the same way.
  Result<std::string> text = formatRfc3339(modified.value());
  if (!text) return text.error();
  params.back() = std::move(text).value();
  return params;
}

}  // namespace repl::server
