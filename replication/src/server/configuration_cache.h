// "server.json" as each request reads it, without reading and decoding the
// file again while it stays the same file with the same contents. The file is
// looked at (stat) on every call: a new file, size, change time or
// modification time reads it afresh, so a changed file reaches the very next
// request. A file changed within the last few seconds is read
// afresh every time, since a second change within one tick of the file
// system's clock would leave its times as they were. A file that can't be
// read or decoded fails the call and is read again by the next.
//
// Thread-safe: any number of requests may ask at once.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/config.h"
#include "common/status.h"
#include "common/thread_annotations.h"

namespace repl::server {

class ConfigurationCache {
 public:
  // A file changed less than `unsettled` ago is read afresh every time; the
  // default is well above the coarsest clock of a common file system (2 s).
  explicit ConfigurationCache(std::string path,
                              std::chrono::seconds unsettled = std::chrono::seconds(3))
      : path_(std::move(path)), unsettled_(unsettled) {}

  // The file's settings now; the error is loadConfiguration's.
  StatusOr<std::shared_ptr<const ServiceConfiguration>> current() const;

 private:
  // What tells one state of the file from another.
  struct Signature {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
    bool operator==(const Signature& other) const;
  };
  // The file's signature, when its last change is old enough to be told
  // from the next one by its times.
  std::optional<Signature> settledSignature() const;

  const std::string path_;
  const std::chrono::seconds unsettled_;
  mutable Mutex mutex_;
  mutable std::optional<Signature> signature_ GUARDED_BY(mutex_);
  mutable std::shared_ptr<const ServiceConfiguration> settings_ GUARDED_BY(mutex_);
};

}  // namespace repl::server
