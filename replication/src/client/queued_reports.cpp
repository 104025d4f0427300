/*
 * Callers append to `queued_` under the mutex, and the sender thread swaps the whole vector out
 * and writes it with the lock released, so queueing never waits for the socket. `sending_` marks a
 * group that has left the queue but isn't written yet.
 */
#include "client/queued_reports.h"

namespace repl::client {

QueuedReports::QueuedReports(std::string tag, std::vector<std::string> socketPaths)
    : writer_(std::move(tag), std::move(socketPaths)), sender_([this] { work(); }) {}

// The thread looks at `done_` only after the queue is empty, so join() returns once the rest is
// written.
QueuedReports::~QueuedReports() {
  {
    MutexLock lock(mutex_);
    done_ = true;
  }
  queuedOrDone_.notify_one();
  sender_.join();
}

void QueuedReports::send(Severity severity, std::string_view message) {
  bool wasEmpty = false;
  {
    MutexLock lock(mutex_);
    wasEmpty = queued_.empty();
    queued_.push_back(Report{severity, std::string(message)});
  }
  // The sender sleeps only when nothing is queued.
  if (wasEmpty) queuedOrDone_.notify_one();
}

void QueuedReports::sendAll(std::span<const Report> reports) {
  if (reports.empty()) return;
  bool wasEmpty = false;
  {
    MutexLock lock(mutex_);
    wasEmpty = queued_.empty();
    queued_.insert(queued_.end(), reports.begin(), reports.end());
  }
  if (wasEmpty) queuedOrDone_.notify_one();
}

void QueuedReports::waitUntilSent() {
  MutexLock lock(mutex_);
  while (!queued_.empty() || sending_) lock.wait(sent_);
}

void QueuedReports::work() {
  std::vector<Report> sending;  // its room goes back to the queue at the next swap
  MutexLock lock(mutex_);
  for (;;) {
    while (!done_ && queued_.empty()) lock.wait(queuedOrDone_);
    if (queued_.empty()) return;  // done, and everything sent
    sending.swap(queued_);
    sending_ = true;
    lock.unlock();
    writer_.sendAll(sending);
    sending.clear();
    lock.lock();
    sending_ = false;
    // With more queued meanwhile, waitUntilSent() would just go back to sleep.
    if (queued_.empty()) sent_.notify_all();
  }
}

}  // namespace repl::client
