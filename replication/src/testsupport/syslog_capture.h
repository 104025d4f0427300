// A stand-in for the system log: a Unix datagram socket (world-writable) that
// collects what the programs send. A receiving thread keeps every datagram.
//
// Thread-safe: drain and waitFor may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "testsupport/temp_dir.h"

namespace repl::testing {

class SyslogCapture {
 public:
  // Binds at `socketPath`, or at "log" in a directory of its own when empty.
  // Throws std::runtime_error when it cannot bind.
  explicit SyslogCapture(std::string socketPath = "");
  ~SyslogCapture();
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;

  const std::string& path() const { return path_; }

  // Every datagram received so far (and keeps them).
  std::vector<std::string> drain() const;
  // Forgets what has been received.
  void clear();

  // Waits until `done` holds for the datagrams received so far or `timeout`
  // passes; returns the datagrams at that moment either way.
  std::vector<std::string> waitFor(std::function<bool(const std::vector<std::string>&)> done,
                                   std::chrono::milliseconds timeout) const;

 private:
  void receiveLoop();

  std::unique_ptr<TempDir> dir_;
  std::string path_;
  int fd_ = -1;
  int wakePipe_[2] = {-1, -1};
  mutable Mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> datagrams_ GUARDED_BY(mutex_);
  std::thread receiver_;
};

// The parts of "<PRI>Mmm dd hh:mm:ss TAG[pid]: message".
struct SyslogDatagram {
  int priority = -1;
  std::string timestamp;  // "Mar  7 09:05:02"
  std::string tag;
  int pid = -1;
  std::string message;  // everything after ": ", line end included
};

// Nothing when the datagram does not have that form.
std::optional<SyslogDatagram> parseSyslogDatagram(const std::string& datagram);

}  // namespace repl::testing
