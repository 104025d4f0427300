// An answer written while it is made: the worker that reads a streamed list
// hands its head and its body's pieces to the connection's network thread
// through one StreamedAnswer, which also holds the worker back while more
// than kQueuedBytesBound of the body wait for the network (so a list of any
// length costs a bounded amount of memory), and tells the worker when the
// connection is gone.
// `wake` is called (from the worker's thread) whenever there is something
// new to take; it posts to the network thread, which then calls take().
// Thread-safe: one worker writes, one network thread takes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/thread_annotations.h"

namespace repl::server {

class StreamedAnswer {
 public:
  // The body waiting for the network (taken or not), beyond which the
  // worker waits.
  static constexpr std::size_t kQueuedBytesBound = std::size_t{256} << 10;

  explicit StreamedAnswer(std::function<void()> wake) : wake_(std::move(wake)) {}

  // ---- The worker's side.
  struct Head {
    std::string position;  // the Repl-Position header
    std::string coding;    // the Content-Encoding header; empty for none
  };
  void begin(Head head);
  // Queues a piece of the body, first waiting while too much is queued.
  // False when the connection is gone: the worker stops.
  bool write(std::string bytes);
  // The body is whole (the final chunk is due), or broke off (the
  // connection is to be closed without it).
  enum class End { kNone, kWhole, kBrokenOff };
  void end(End how);
  bool begun() const;

  // ---- The network thread's side.
  struct Taken {
    std::optional<Head> head;         // once, alone, before anything else
    std::vector<std::string> pieces;  // then the body's pieces, in order
    End end = End::kNone;             // once every piece was taken
  };
  Taken take();
  // `bytes` of the pieces taken have been written: the worker may go on.
  void written(std::size_t bytes);
  // The connection is gone: write() returns false from now on.
  void cancel();

 private:
  const std::function<void()> wake_;
  mutable Mutex mutex_;
  std::condition_variable room_;
  std::optional<Head> head_ GUARDED_BY(mutex_);
  bool begun_ GUARDED_BY(mutex_) = false;
  std::vector<std::string> pieces_ GUARDED_BY(mutex_);
  std::size_t queued_ GUARDED_BY(mutex_) = 0;  // queued or being written
  End end_ GUARDED_BY(mutex_) = End::kNone;
  bool endTaken_ GUARDED_BY(mutex_) = false;
  bool cancelled_ GUARDED_BY(mutex_) = false;
};

}  // namespace repl::server
