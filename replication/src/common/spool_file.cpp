/*
 * Keeps spooled bytes in a nameless temporary file and tracks two offsets: size_, where the next
 * append lands, and givenBack_, below which the room has been released. Reads and writes pass
 * explicit offsets, so they share no file position.
 */
#include "common/spool_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace repl {
namespace {

std::string cause() { return std::strerror(errno); }

int openUnnamed(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only these three causes lead to the named file; another, such as ENOENT for a missing
  // directory, returns at once with errno left for open() to report.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string path = directory + "/replication-spool-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

}  // namespace

std::string temporaryDirectory() {
  const char* temporary = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return temporary && *temporary ? temporary : "/var/tmp";
}

StatusOr<SpoolFile> SpoolFile::open(const std::string& directory) {
  const int fd = openUnnamed(directory);
  if (fd < 0) return Error{"spool file in " + directory + ": " + cause()};
  return SpoolFile(fd);
}

SpoolFile::SpoolFile(SpoolFile&& other) noexcept
    : fd_(other.fd_), size_(other.size_), givenBack_(other.givenBack_) {
  // Ownership moves: the destructor skips -1, so the descriptor is closed once.
  other.fd_ = -1;
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status SpoolFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error{"spool file write: " + (n < 0 ? cause() : "nothing written")};
    // A short write goes on from where it stopped: with size_ 100 and 10 bytes to write, 4 taken
    // make size_ 104 and leave 6.
    size_ += static_cast<std::size_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return okStatus();
}

StatusOr<std::string> SpoolFile::read(std::size_t offset, std::size_t length) const {
  std::string bytes(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n =
        ::pread(fd_, bytes.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error{"spool file read: " + (n < 0 ? cause() : "short file")};
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

bool SpoolFile::giveBack(std::size_t end) {
  if (end <= givenBack_) return true;
  // Only the new part is punched: givenBack_ 4096 and end 12288 release 8192 bytes. Keeping the
  // file's size leaves later offsets valid.
  const int done =
      ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(givenBack_),
                  static_cast<off_t>(end - givenBack_));
  if (done != 0) return false;
  givenBack_ = end;
  return true;
}

}  // namespace repl
