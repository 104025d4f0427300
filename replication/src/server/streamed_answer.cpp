/*
 * Passes a head, body pieces and an end mark between two threads under one mutex. The worker's
 * begin, write and end call wake_ only after releasing it, so that wake_ may take other locks or
 * call back in; written and cancel free a worker waiting in write.
 */
#include "server/streamed_answer.h"

#include <algorithm>
#include <utility>

namespace repl::server {

void StreamedAnswer::begin(Head head) {
  {
    MutexLock lock(mutex_);
    head_ = std::move(head);
    begun_ = true;
  }
  wake_();
}

bool StreamedAnswer::begun() const {
  MutexLock lock(mutex_);
  return begun_;
}

bool StreamedAnswer::write(std::string bytes) {
  if (bytes.empty()) return true;
  {
    MutexLock lock(mutex_);
    while (!cancelled_ && queued_ > kQueuedBytesBound) lock.wait(room_);
    if (cancelled_) return false;
    // The bound was tested before adding, so the queue can exceed it by one piece.
    queued_ += bytes.size();
    pieces_.push_back(std::move(bytes));
  }
  wake_();
  return true;
}

void StreamedAnswer::end(End how) {
  {
    MutexLock lock(mutex_);
    // The first end counts; later ones are ignored.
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
    head_.reset();
    return taken;
  }
  taken.pieces = std::move(pieces_);
  pieces_.clear();
  if (taken.pieces.empty() && end_ != End::kNone && !endTaken_) {
    taken.end = end_;
    endTaken_ = true;
  }
  return taken;
}

void StreamedAnswer::written(std::size_t bytes) {
  {
    MutexLock lock(mutex_);
    // The min keeps the unsigned count from wrapping below zero.
    queued_ -= std::min(bytes, queued_);
  }
  room_.notify_all();
}

void StreamedAnswer::cancel() {
  {
    MutexLock lock(mutex_);
    cancelled_ = true;
  }
  room_.notify_all();
}

}  // namespace repl::server
