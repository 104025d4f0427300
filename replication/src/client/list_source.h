// A kind's list as the pass takes it: runs of its listed records' texts, in
// list order, and the list judged where its form says, its failure raised
// under the base list's labels ("syncItems Get", "syncItems ReadAll",
// "syncItems Unmarshal"). The pass knows no form, only this interface:
// - the whole list of the base route is in and judged before its first run
//   (open()); its texts are read a run at a time (past a bound, back from
//   the list's file), each run's done with at the one after the next;
// - the streamed list of the extension is taken run by run as it arrives,
//   each run's texts released at the one after the next, and judged only once its last run
//   is taken (close()) or a record of it can't be made (recordUnmade()): a
//   list that fails as a whole fails so before any record of it can. Its
//   position is kept once it has been read whole.
//
// Used by the pass's thread; the download it reads is its ListPrefetch's,
// which must outlive it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/held_lookup.h"
#include "client/list_prefetch.h"
#include "client/list_stream.h"
#include "client/pushed_items.h"
#include "common/kind.h"

namespace repl::client {

class ListSource {
 public:
  virtual ~ListSource() = default;

  // The records as they are published, for whoever asks about them ahead.
  virtual ListStream& stream() = 0;
  virtual ListShape shape() const = 0;

  // Waits for whatever the list needs before its first run.
  virtual void open() = 0;
  // The texts of up to `count` listed records from `begin` (where the run
  // before ended); fewer only at the list's end. The texts before the run
  // before are done with (the pass may take a run while it still works on
  // the one before).
  virtual std::vector<std::string_view> run(std::size_t begin, std::size_t count) = 0;
  // Whether run(begin, count) would answer without waiting for the server.
  virtual bool runReady(std::size_t begin, std::size_t count) const = 0;
  // Whether the last run has been taken.
  virtual bool ended() const = 0;
  // Every run up to `end` is done with: the list is judged where it wasn't.
  virtual void close(std::size_t end) = 0;
  // A record of the list can't be made: the list's own failure, if it has
  // one, is raised first, and nothing more of it is kept.
  virtual void recordUnmade() = 0;
  // The items the server pushed with the list, if it was asked for them
  // (client/pushed_items.h); each is whole once its record is published.
  virtual const PushedItems* pushedItems() const { return nullptr; }
};

// The base route's whole list of `kind`.
std::unique_ptr<ListSource> wholeList(Kind kind, ListPrefetch::Download& download);
// The extension's streamed list of `kind`, full or since a position; the
// position it names, once read whole, goes to `position`.
std::unique_ptr<ListSource> streamedList(Kind kind, ListPrefetch::Download& download,
                                         bool sincePosition, std::optional<std::string>& position);

}  // namespace repl::client
