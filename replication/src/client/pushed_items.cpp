/*
 * Splits an answer that arrives in parts into a leading JSON array of pushed items and the list
 * text after it. header() takes the announced count and switches the scan on; write() then runs
 * each part through takeItems() until the array closes, and passes the remaining bytes to list_.
 * The first failure is kept and comes out at finish(), which belongs after the last part.
 */
#include "client/pushed_items.h"

#include <charconv>
#include <utility>

namespace repl::client {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void PushedItems::header(std::string_view value) {
  std::size_t count = 0;
  auto [end, errc] = std::from_chars(value.data(), value.data() + value.size(), count);
  // Set even when the count is bad, so that the item bytes are still kept out of list_.
  scan_ = Scan::kBeforeItems;
  if (errc != std::errc() || end != value.data() + value.size()) {
    fail("its count of pushed items reads \"" + std::string(value) + "\"");
  } else if (count > limits_.maxRecords) {
    fail("it pushes " + std::to_string(count) + " items, more than the server's " +
         std::to_string(limits_.maxRecords));
  }
  announced_ = count;
}

void PushedItems::fail(std::string why) {
  if (!failure_) failure_ = Error{"the list's answer is of no form: " + std::move(why)};
}

void PushedItems::write(std::string_view part) {
  if (scan_ != Scan::kPlain && scan_ != Scan::kDone) part.remove_prefix(takeItems(part));
  if (!part.empty()) list_.write(part);
}

std::size_t PushedItems::takeItems(std::string_view part) {
  std::size_t at = 0;
  for (; at < part.size() && scan_ != Scan::kDone; ++at) {
    const char c = part[at];
    if (++bytes_ > limits_.maxBytes) {
      fail("its pushed items take more than the server's " + std::to_string(limits_.maxBytes) +
           " bytes");
      item_.clear();
    }
    switch (scan_) {
      case Scan::kBeforeItems:
        if (isBlank(c)) break;
        if (c != '[') fail("its pushed items are no array");
        scan_ = Scan::kBeforeItem;
        break;
      case Scan::kBeforeItem:
      case Scan::kAfterItem:
        if (isBlank(c)) break;
        if (c == ']') {
          scan_ = Scan::kDone;
          break;
        }
        if (scan_ == Scan::kAfterItem) {
          if (c != ',') fail("its pushed items are no array");
          scan_ = Scan::kBeforeItem;
          break;
        }
        if (c != '{') fail("a pushed item is no object");
        scan_ = Scan::kInItem;
        depth_ = 0;
        // The opening brace is also the item's first byte: below it is stored and takes depth_
        // from 0 to 1.
        [[fallthrough]];
      case Scan::kInItem:
        if (!failure_) item_.push_back(c);
        // Brackets inside a string don't count, so {"a":"}"} ends at its second closing brace.
        if (inString_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            inString_ = false;
          }
          break;
        }
        if (c == '"') inString_ = true;
        if (c == '{' || c == '[') ++depth_;
        // Both kinds of bracket share one depth: {"a":[1]} goes 1, 2, 1, 0 and is complete at 0.
        if ((c == '}' || c == ']') && --depth_ == 0) {
          taking_.push_back(std::move(item_));
          item_.clear();
          scan_ = Scan::kAfterItem;
        }
        break;
      case Scan::kPlain:
      case Scan::kDone:
        break;
    }
  }
  if (scan_ == Scan::kDone) {
    if (taking_.size() != announced_) {
      fail("it announced " + std::to_string(announced_.value_or(0)) + " pushed items and sent " +
           std::to_string(taking_.size()));
    }
    // Readers get the items of a whole array or, after a failure, none.
    if (failure_) taking_.clear();
    MutexLock lock(mutex_);
    items_ = std::move(taking_);
  }
  // Counts the closing bracket too: for "[{}][]" this is 4, and "[]" is left for list_.
  return at;
}

Status PushedItems::finish() {
  if (scan_ != Scan::kPlain && scan_ != Scan::kDone) fail("its pushed items broke off");
  if (failure_) return *failure_;
  return okStatus();
}

std::optional<std::string_view> PushedItems::item(std::size_t index) const {
  MutexLock lock(mutex_);
  // Until the array has closed, items_ is still empty and every index gives nullopt.
  if (index >= items_.size()) return std::nullopt;
  return std::string_view(items_[index]);
}

}  // namespace repl::client
