// Reports sent to the system log on a thread of their own, in the order they
// are handed over, so that the pass doesn't wait for each datagram to go
// out: what queued up while the thread sent goes out next as one group. The destructor sends what
// is still queued and waits for it, so every report handed over has been sent once the object is
// gone: whatever is reported after that (the pass's failure, say) comes after them.
//
// send(), sendAll() and waitUntilSent() are called from one thread at a time.
#pragma once

#include <condition_variable>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/syslog.h"
#include "common/thread_annotations.h"

namespace repl::client {

class QueuedReports : public ReportWriter {
 public:
  QueuedReports(std::string tag, std::vector<std::string> socketPaths);
  ~QueuedReports() override;
  QueuedReports(const QueuedReports&) = delete;
  QueuedReports& operator=(const QueuedReports&) = delete;

  void send(Severity severity, std::string_view message) override;
  void sendAll(std::span<const Report> reports) override;
  // Returns once every report handed over has been sent.
  void waitUntilSent();

 private:
  void work();

  SyslogWriter writer_;  // used by the thread only
  Mutex mutex_;
  std::condition_variable queuedOrDone_;
  std::condition_variable sent_;
  bool sending_ GUARDED_BY(mutex_) = false;
  std::vector<Report> queued_ GUARDED_BY(mutex_);
  bool done_ GUARDED_BY(mutex_) = false;
  std::thread sender_;
};

}  // namespace repl::client
