/*
 * Guards one spool and a few flags with a mutex, so that a worker can fill the answer while the
 * network thread empties it. begin(), write() and end() change state under the lock, then wake the
 * other side, which alternates take() and written(). A refused piece, a failed read or cancel()
 * makes later writes return false.
 */
#include "server/streamed_answer.h"

#include <utility>

namespace repl::server {

void StreamedAnswer::begin(Head head) {
  {
    MutexLock lock(mutex_);
    head_ = std::move(head);
    begun_ = true;
  }
  // Called with the lock released, so that a wake leading straight to take() doesn't block on
  // mutex_.
  wake_();
}

bool StreamedAnswer::begun() const {
  MutexLock lock(mutex_);
  return begun_;
}

bool StreamedAnswer::spoolRefused() const {
  MutexLock lock(mutex_);
  return refused_;
}

Status StreamedAnswer::spoolFailure() const {
  MutexLock lock(mutex_);
  return spool_.failure();
}

std::size_t StreamedAnswer::spooled() const {
  MutexLock lock(mutex_);
  return spool_.size();
}

bool StreamedAnswer::write(std::string bytes) {
  if (bytes.empty()) return true;
  {
    MutexLock lock(mutex_);
    if (cancelled_ || refused_) return false;
    const Spool::Put put = spool_.put(std::move(bytes));
    if (put == Spool::Put::kRefused) refused_ = true;
    if (put != Spool::Put::kSpooled) return false;
  }
  wake_();
  return true;
}

void StreamedAnswer::end(End how) {
  {
    MutexLock lock(mutex_);
    if (end_ != End::kNone) return;
    end_ = how;
  }
  wake_();
}

StreamedAnswer::Taken StreamedAnswer::take() {
  MutexLock lock(mutex_);
  Taken taken;
  if (head_) {
    taken.head = std::move(head_);
    // A moved-from optional still holds a value; without the reset every take would return a head.
    head_.reset();
    return taken;
  }
  StatusOr<std::vector<std::string>> pieces = spool_.take();
  if (!pieces) {
    cancelled_ = true;
    endTaken_ = true;
    taken.end = End::kBrokenOff;
    taken.failure = pieces.error();
    return taken;
  }
  taken.pieces = std::move(pieces).value();
  // The end needs a take that finds no pieces, so one more must follow the last.
  if (taken.pieces.empty() && end_ != End::kNone && !endTaken_) {
    taken.end = end_;
    endTaken_ = true;
  }
  return taken;
}

void StreamedAnswer::written() {
  MutexLock lock(mutex_);
  spool_.sent();
}

void StreamedAnswer::cancel() {
  MutexLock lock(mutex_);
  cancelled_ = true;
}

}  // namespace repl::server
