/*
 * Reads a file into memory piece by piece, and replaces one by writing a temporary file beside it
 * and renaming that over the path. Open descriptors are held by a handle that closes them on each
 * way out. A system call that fails becomes an error built from errno, while reads, writes and the
 * first open are tried again when a signal interrupts them.
 */
#include "common/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace repl {

namespace {

// A file descriptor closed when it goes out of scope.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and by then the number could belong to another
  // file.
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string systemErrorText(int code) { return std::generic_category().message(code); }

}  // namespace

StatusOr<std::string> readWholeFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error{"open " + path + ": " + systemErrorText(errno)};
  FileHandle file(fd);
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error{"read " + path + ": " + systemErrorText(errno)};
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

Status replaceWholeFile(const std::string& path, std::string_view content) {
  const std::size_t slash = path.rfind('/');
  // The slash is kept so that "/a" gives "/" and not an empty name; "a" alone gives ".".
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string temporary = path + ".XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable buffer that ends in a
  // null.
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Error{"create " + temporary + ": " + systemErrorText(errno)};
  temporary.assign(name.data());
  auto failed = [&](const char* step) {
    // The text is built before the unlink, which could change errno.
    Error error{std::string(step) + " " + temporary + ": " + systemErrorText(errno)};
    ::unlink(temporary.c_str());
    return error;
  };
  {
    FileHandle file(fd);
    for (std::size_t written = 0; written < content.size();) {
      ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed("write");
      // A write may take fewer bytes than asked, so the next one starts where this one stopped.
      written += static_cast<std::size_t>(n);
    }
    // The content must be on the disk before the rename, or a crash could leave the path naming a
    // file with missing data.
    if (::fsync(file.get()) != 0) return failed("sync");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed("rename");
  // The rename itself reaches the disk once the directory is flushed.
  int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return Error{"open " + directory + ": " + systemErrorText(errno)};
  FileHandle dir(dirFd);
  if (::fsync(dir.get()) != 0) return Error{"sync " + directory + ": " + systemErrorText(errno)};
  return okStatus();
}

}  // namespace repl
