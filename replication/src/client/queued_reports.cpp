/*
 * Callers append reports to a queue under a mutex, while one background thread takes whole batches
 * and writes them in order with the lock released, so a slow write doesn't hold up callers.
 */
#include "client/queued_reports.h"

namespace repl::client {

QueuedReports::QueuedReports(std::string tag, std::vector<std::string> socketPaths)
    : writer_(std::move(tag), std::move(socketPaths)), sender_([this] { work(); }) {}

// Blocks until reports still queued are written, since work() returns only on an empty queue.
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
    queued_.emplace_back(severity, std::string(message));
  }
  // The sender sleeps only when nothing is queued.
  if (wasEmpty) queuedOrDone_.notify_one();
}

void QueuedReports::waitUntilSent() {
  // An empty queue isn't enough: sending_ covers the batch already swapped out but still being
  // written.
  MutexLock lock(mutex_);
  while (!queued_.empty() || sending_) lock.wait(sent_);
}

void QueuedReports::work() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!done_ && queued_.empty()) lock.wait(queuedOrDone_);
    if (queued_.empty()) return;  // done, and everything sent
    std::deque<std::pair<Severity, std::string>> sending;
    sending.swap(queued_);
    sending_ = true;
    lock.unlock();
    for (const auto& [severity, message] : sending) writer_.send(severity, message);
    lock.lock();
    sending_ = false;
    // Reports queued during the write keep waiters asleep until a later batch.
    if (queued_.empty()) sent_.notify_all();
  }
}

}  // namespace repl::client
