// An answer written while it is made: the worker that reads a streamed list
// hands its head and its body's pieces to the connection's network thread
// through one StreamedAnswer, whose spool keeps what the network hasn't sent
// yet (see Spool): the first pieces in memory, the rest in a spool file. The worker never waits for
// the network, so the list's transaction lasts as long as its reading; what the spool holds counts
// against the SpoolBudget shared by every list, and a list whose spool would pass its own bound or
// the budget, or whose file fails, is stopped (write() is false, and spoolRefused() or
// spoolFailure() says why), to be broken off. `wake` is called (from the worker's thread) whenever
// there is something new to take; it posts to the network thread, which then calls take().
// Thread-safe: one worker writes, one network thread takes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "common/thread_annotations.h"
#include "server/spool.h"
#include "server/spool_budget.h"

namespace repl::server {

class StreamedAnswer {
 public:
  StreamedAnswer(std::function<void()> wake, Spool::Limits spooling, SpoolBudget& budget)
      : wake_(std::move(wake)), spool_(std::move(spooling), budget) {}
  StreamedAnswer(const StreamedAnswer&) = delete;
  StreamedAnswer& operator=(const StreamedAnswer&) = delete;

  // ---- The worker's side.
  struct Head {
    std::string position;  // the Repl-Position header
    std::string coding;    // the Content-Encoding header; empty for none
    // The Repl-Pushed-Items header: the body begins with this many pushed
    // items (see pushed_items.h). None: a plain list.
    std::optional<std::size_t> pushedItems;
  };
  void begin(Head head);
  // Spools a piece of the body. False when the connection is gone or the
  // spool can't take it: the worker stops.
  bool write(std::string bytes);
  // The body is whole (the final chunk is due), or broke off (the
  // connection is to be closed without it).
  enum class End { kNone, kWhole, kBrokenOff };
  void end(End how);
  bool begun() const;
  // Why write() was false, when the spool was: it would have passed its
  // bound or the budget; or its file failed.
  bool spoolRefused() const;
  Status spoolFailure() const;

  // ---- The network thread's side.
  struct Taken {
    std::optional<Head> head;         // once, alone, before anything else
    std::vector<std::string> pieces;  // then the body's pieces, in order
    End end = End::kNone;             // once every piece was taken
    Status failure;                   // the spool file couldn't be read: kBrokenOff
  };
  // What there is to send. A piece that the spool file can't give back ends
  // the body broken off.
  Taken take();
  // The pieces taken last have been written: their room goes back.
  void written();
  // The connection is gone: write() returns false from now on.
  void cancel();
  // Bytes of body spooled so far (sent or not).
  std::size_t spooled() const;

 private:
  const std::function<void()> wake_;
  mutable Mutex mutex_;
  // Its file is written and read under the lock: a piece at a time, each
  // within the page cache's time.
  Spool spool_ GUARDED_BY(mutex_);
  std::optional<Head> head_ GUARDED_BY(mutex_);
  bool begun_ GUARDED_BY(mutex_) = false;
  End end_ GUARDED_BY(mutex_) = End::kNone;
  bool endTaken_ GUARDED_BY(mutex_) = false;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  bool refused_ GUARDED_BY(mutex_) = false;
};

}  // namespace repl::server
