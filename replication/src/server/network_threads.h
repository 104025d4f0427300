// The server's network side: one io_context per thread, each run by exactly
// one thread. A connection lives on one context for its whole life, so its
// handlers never meet another thread and no scheduler is shared, so a short
// request's steps aren't handed from thread to thread. Accepted connections
// are spread over the contexts in turn.
// nextContext() and stop() may be called from any thread; run() once.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace repl::server {

class NetworkThreads {
 public:
  explicit NetworkThreads(std::size_t threads);
  NetworkThreads(const NetworkThreads&) = delete;
  NetworkThreads& operator=(const NetworkThreads&) = delete;

  // The context of the listening socket (also a connection's context in turn).
  boost::asio::io_context& first() { return *contexts_.front(); }
  // The context for the next accepted connection.
  boost::asio::io_context& nextContext();

  // Runs every context, the first on the calling thread, until stop(). An
  // exception that escapes one connection's handler is written to standard
  // error and that context runs on: nothing one connection does ends the
  // others.
  void run();
  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  // Keeps a context without connections waiting for its next one.
  std::vector<WorkGuard> idleGuards_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace repl::server
