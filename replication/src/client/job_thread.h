// A thread of its own that runs one job at a time for its owner: start()
// hands a job over and returns at once, wait() returns the job's outcome
// once it has run. What the job uses belongs to it from start() until
// wait() returns. A job that raises has that failure as its outcome.
//
// The owner's thread calls every member. The destructor waits for the job
// under way.
#pragma once

#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>

#include "common/status.h"
#include "common/thread_annotations.h"

namespace repl::client {

class JobThread {
 public:
  JobThread();
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Runs `job` on the thread; none may be under way.
  void start(std::function<Status()> job);
  // The outcome of the job started last, once it has run; okStatus() when
  // none was started since the last wait.
  Status wait();

 private:
  void work();

  Mutex mutex_;
  std::condition_variable changed_;
  std::function<Status()> job_ GUARDED_BY(mutex_);
  std::optional<Status> outcome_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;  // and not waited for
  bool done_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace repl::client
