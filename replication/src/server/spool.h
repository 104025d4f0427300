// Bytes on their way to a client that the client hasn't taken yet: the first
// ones in memory (up to Limits::memoryBytes waiting), the rest in a spool
// file (see SpoolFile), taken back in the order they were put, and their room
// given back as they are sent (memory freed, the file's room punched out).
// What a spool holds counts against the SpoolBudget shared by every spool; a
// spool refuses bytes that would pass its own bound or the budget.
// Not thread-safe: one owner at a time (see StreamedAnswer for one shared by
// a worker and a network thread).
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/spool_file.h"
#include "common/status.h"
#include "server/spool_budget.h"

namespace repl::server {

class Spool {
 public:
  struct Limits {
    std::string directory;                           // of the spool file
    std::size_t memoryBytes = std::size_t{4} << 20;  // waiting in memory, at most
    std::size_t mostBytes = std::size_t{1} << 30;    // waiting in all, at most
    // Bytes that the file can't take (past the budget, or the file failed)
    // wait in memory instead of being refused.
    bool overflowToMemory = false;
  };
  // Bytes read back from the file at a time.
  static constexpr std::size_t kFileReadBytes = std::size_t{256} << 10;

  Spool(Limits limits, SpoolBudget& budget) : limits_(std::move(limits)), budget_(budget) {}
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  enum class Put { kSpooled, kRefused, kFailed };
  // Spools `bytes` after those before. kRefused: they would pass the bound
  // or the budget; kFailed: the file couldn't be made or written (failure()).
  // Overflowing to memory, neither: once the file can't take them, bytes
  // wait in memory.
  Put put(std::string bytes);
  const Status& failure() const { return failure_; }

  // The next bytes to send, in order: the pieces waiting in memory before
  // the next range of the file, or up to kFileReadBytes of the file; none
  // when nothing waits. The error is the file's.
  StatusOr<std::vector<std::string>> take();
  // What the last take() gave has been sent: its room goes back.
  void sent();

  std::size_t size() const { return size_; }  // bytes put in all
  bool waiting() const { return !segments_.empty(); }

 private:
  // A run of the bytes: pieces in memory, or a range of the file.
  struct Segment {
    std::string bytes;  // in memory; empty for a range of the file
    std::size_t fileOffset = 0;
    std::size_t fileLength = 0;
  };
  Put putInFile(const std::string& bytes);
  void keepInMemory(std::string bytes);

  const Limits limits_;
  SpoolBudget& budget_;
  std::deque<Segment> segments_;
  std::size_t size_ = 0;
  std::size_t waiting_ = 0;   // not yet sent, memory and file
  std::size_t inMemory_ = 0;  // not yet sent, memory
  std::optional<SpoolFile> file_;
  std::size_t fileReserved_ = 0;   // the budget's, for the file
  std::size_t fileSent_ = 0;       // offset read back and sent
  std::size_t fileGivenBack_ = 0;  // offset whose room went back
  bool fileGivesBack_ = true;
  bool overflowing_ = false;
  // The last take's, until sent().
  std::size_t takenMemory_ = 0;
  std::size_t takenFileEnd_ = 0;
  Status failure_;
};

}  // namespace repl::server
