/*
 * Passes jobs from the owner to one worker thread and outcomes back, with a single mutex and
 * condition variable for both directions. start() fills job_, work() empties it and fills
 * outcome_, and wait() empties that again.
 */
#include "client/job_thread.h"

#include <utility>

#include "common/failure.h"

namespace repl::client {

JobThread::JobThread() : thread_([this] { work(); }) {}

JobThread::~JobThread() {
  (void)wait();
  {
    MutexLock lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void JobThread::start(std::function<Status()> job) {
  {
    MutexLock lock(mutex_);
    job_ = std::move(job);
    outcome_.reset();
    started_ = true;
  }
  changed_.notify_all();
}

Status JobThread::wait() {
  MutexLock lock(mutex_);
  if (!started_) return okStatus();
  while (!outcome_) lock.wait(changed_);
  started_ = false;
  Status outcome = std::move(*outcome_);
  outcome_.reset();
  return outcome;
}

void JobThread::work() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!done_ && !job_) lock.wait(changed_);
    if (!job_) return;  // done
    std::function<Status()> job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    // The thread's edge: what the job raises is its outcome.
    Status outcome = statusOf([&] { return job(); });
    // Destroys what the job captured before its outcome is published, so the worker holds none of
    // it once wait() returns.
    job = nullptr;
    lock.lock();
    outcome_ = std::move(outcome);
    changed_.notify_all();
  }
}

}  // namespace repl::client
