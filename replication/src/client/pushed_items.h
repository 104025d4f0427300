// The items a server pushed with an incremental list: an answer whose head
// carries "Repl-Pushed-Items: <k>" begins with a JSON array of k items (the
// item route's answers of the list's first k records, in list order), and
// the list's own array follows it. Set between the transport and the list's
// stream, this takes the items' array off the front and hands the rest, the
// list's answer as it would be without them, on to the stream, so that a
// list read with items is read as any other. An answer without the header
// goes on whole.
//
// Every item is whole before the list's first byte goes on, so a reader who
// has a list record may ask for its item at once. The items stay within
// the server's announced bounds (at most maxRecords of them and maxBytes of
// text): an answer past them, or whose items' array isn't whole, isn't of
// this form, or doesn't hold k elements, is no list (finish()).
//
// write(), header() and finish() come from the transport's thread; item()
// may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/body_sink.h"
#include "client/extensions.h"
#include "client/list_stream.h"
#include "common/status.h"
#include "common/thread_annotations.h"

namespace repl::client {

// The header of an answer whose items come first, in lower case.
inline constexpr std::string_view kPushedItemsHeader = "repl-pushed-items";

class PushedItems : public BodySink {
 public:
  // `list` takes the list's text; it must outlive this.
  PushedItems(ListStream& list, PushedItemsOffer limits) : list_(list), limits_(limits) {}

  void header(std::string_view value) override;
  void write(std::string_view part) override;
  bool abandoned() const override { return list_.abandoned(); }

  // Once the answer is in: whether its items, if it had any, were of the
  // form; the failure otherwise.
  Status finish();

  // The item of the list's record `index`, when one was pushed for it; it
  // stays valid while this lives.
  std::optional<std::string_view> item(std::size_t index) const;

 private:
  void fail(std::string why);
  // Takes the items' text from the front of `part`; how much of it was theirs.
  std::size_t takeItems(std::string_view part);

  ListStream& list_;
  const PushedItemsOffer limits_;

  // The transport thread's own.
  enum class Scan { kPlain, kBeforeItems, kBeforeItem, kInItem, kAfterItem, kDone };
  Scan scan_ = Scan::kPlain;
  std::optional<std::size_t> announced_;
  std::size_t bytes_ = 0;  // of the items' text so far
  int depth_ = 0;
  bool inString_ = false, escaped_ = false;
  std::string item_;  // the item under way
  std::optional<Error> failure_;
  std::vector<std::string> taking_;  // the items, until the last is in

  mutable Mutex mutex_;
  std::vector<std::string> items_ GUARDED_BY(mutex_);  // once all are in
};

}  // namespace repl::client
