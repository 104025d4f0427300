#include "client/queued_reports.h"

namespace repl::client {

QueuedReports::QueuedReports(std::string tag, std::vector<std::string> socketPaths)
    : writer_(std::move(tag), std::move(socketPaths)), sender_([this] { work(); }) {}

QueuedReports::~QueuedReports() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  queuedOrDone_.notify_one();
  sender_.join();
}

void QueuedReports::send(Severity severity, std::string_view message) {
  bool wasEmpty = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wasEmpty = queued_.empty();
    queued_.emplace_back(severity, std::string(message));
  }
  // The sender sleeps only when nothing is queued.
  if (wasEmpty) queuedOrDone_.notify_one();
}

void QueuedReports::waitUntilSent() {
  std::unique_lock<std::mutex> lock(mutex_);
  sent_.wait(lock, [&] { return queued_.empty() && !sending_; });
}

void QueuedReports::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queuedOrDone_.wait(lock, [&] { return done_ || !queued_.empty(); });
    if (queued_.empty()) return;  // done, and everything sent
    std::deque<std::pair<Severity, std::string>> sending;
    sending.swap(queued_);
    sending_ = true;
    lock.unlock();
    for (const auto& [severity, message] : sending) writer_.send(severity, message);
    lock.lock();
    sending_ = false;
    if (queued_.empty()) sent_.notify_all();
  }
}

}  // namespace repl::client
