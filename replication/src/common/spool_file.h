// A spool's file: a temporary file with no name (made unlinked at once, so
// nothing is left behind whatever ends the process) that only its owner may
// read, written at its end by one thread and read back, in what has been
// written, by others. Room already read back can be given back to the file
// system (a hole punched), where it supports that.
// One writer at a time; read() may be called from any number of threads at
// once, on ranges the writer no longer touches; giveBack() from one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/status.h"

namespace repl {

// Where spool files go unless a setting says otherwise: $TMPDIR, else
// /var/tmp (a disk, where /tmp may be memory).
std::string temporaryDirectory();

class SpoolFile {
 public:
  // A file in `directory`; the error names the directory and the cause.
  static StatusOr<SpoolFile> open(const std::string& directory);
  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&&) = delete;
  ~SpoolFile();

  // Writes `bytes` at the end.
  [[nodiscard]] Status append(std::string_view bytes);
  std::size_t size() const { return size_; }
  // The `length` bytes at `offset`, all of them written before.
  StatusOr<std::string> read(std::size_t offset, std::size_t length) const;
  // The bytes before `end` won't be read again: their room goes back.
  // False where the file system can't give it back before the file closes.
  bool giveBack(std::size_t end);

 private:
  explicit SpoolFile(int fd) : fd_(fd) {}

  int fd_;
  std::size_t size_ = 0;
  std::size_t givenBack_ = 0;
};

}  // namespace repl
