// An answer written while it is made: the worker that reads a streamed list
// hands its head and its body's pieces to the connection's network thread
// through one StreamedAnswer, whose spool keeps what the network hasn't sent
// yet: the first pieces in memory (up to Spooling::memoryBytes waiting), the
// rest in a spool file (see SpoolFile). The worker never waits for the
// network, so the list's transaction lasts as long as its reading; what the
// spool holds counts against the SpoolBudget shared by every list, and a
// list whose spool would pass its own bound or the budget, or whose file
// fails, is stopped (write() is false, and spoolRefused() or spoolFailure()
// says why), to be broken off.
// `wake` is called (from the worker's thread) whenever there is something
// new to take; it posts to the network thread, which then calls take().
// Thread-safe: one worker writes, one network thread takes.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "common/thread_annotations.h"
#include "server/spool_budget.h"
#include "server/spool_file.h"

namespace repl::server {

class StreamedAnswer {
 public:
  struct Spooling {
    std::string directory;                           // of the spool file
    std::size_t memoryBytes = std::size_t{4} << 20;  // waiting in memory, at most
    std::size_t streamBytes = std::size_t{1} << 30;  // waiting in all, at most
  };
  // Pieces read back from the file at a time.
  static constexpr std::size_t kFileReadBytes = std::size_t{256} << 10;

  StreamedAnswer(std::function<void()> wake, Spooling spooling, SpoolBudget& budget);
  ~StreamedAnswer();
  StreamedAnswer(const StreamedAnswer&) = delete;
  StreamedAnswer& operator=(const StreamedAnswer&) = delete;

  // ---- The worker's side.
  struct Head {
    std::string position;  // the Repl-Position header
    std::string coding;    // the Content-Encoding header; empty for none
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
  // A run of the body: pieces in memory, or a range of the file.
  struct Segment {
    std::string bytes;  // in memory; empty for a range of the file
    std::size_t fileOffset = 0;
    std::size_t fileLength = 0;
  };
  bool spoolInMemory(std::string& bytes) REQUIRES(mutex_);
  bool spoolInFile(std::string& bytes) EXCLUDES(mutex_);
  void giveBackFile(std::size_t end) REQUIRES(mutex_);

  const std::function<void()> wake_;
  const Spooling spooling_;
  SpoolBudget& budget_;
  mutable Mutex mutex_;
  std::optional<Head> head_ GUARDED_BY(mutex_);
  bool begun_ GUARDED_BY(mutex_) = false;
  std::deque<Segment> segments_ GUARDED_BY(mutex_);
  std::size_t spooled_ GUARDED_BY(mutex_) = 0;   // every byte written
  std::size_t waiting_ GUARDED_BY(mutex_) = 0;   // not yet sent, memory and file
  std::size_t inMemory_ GUARDED_BY(mutex_) = 0;  // not yet sent, memory
  // The file, made at its first byte; the worker alone appends, outside the
  // lock, and publishes the range it wrote as a segment.
  std::optional<SpoolFile> file_;
  std::size_t fileReserved_ GUARDED_BY(mutex_) = 0;   // the budget's, for the file
  std::size_t fileSent_ GUARDED_BY(mutex_) = 0;       // offset read back so far
  std::size_t fileGivenBack_ GUARDED_BY(mutex_) = 0;  // offset whose room went back
  bool fileGivesBack_ GUARDED_BY(mutex_) = true;
  // The last take's, until written().
  std::size_t takenMemory_ GUARDED_BY(mutex_) = 0;
  std::size_t takenFileEnd_ GUARDED_BY(mutex_) = 0;
  End end_ GUARDED_BY(mutex_) = End::kNone;
  bool endTaken_ GUARDED_BY(mutex_) = false;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  bool refused_ GUARDED_BY(mutex_) = false;
  Status failure_ GUARDED_BY(mutex_);
};

}  // namespace repl::server
