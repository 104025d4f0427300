/*
 * Each context has a work guard, so run() blocks until stop() even with no connections. A shared
 * counter picks contexts in turn, and contexts_ keeps its size after construction, so
 * nextContext() can read it without a lock.
 */
#include "server/network_threads.h"

#include <exception>
#include <iostream>
#include <thread>

namespace repl::server {
namespace {

void runContext(boost::asio::io_context& io) {
  // A throwing handler doesn't stop the context, so run() can simply be entered again; a normal
  // return ends the loop.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& escaped) {
      std::cerr << "http: connection failed: " << escaped.what() << std::endl;
    }
  }
}

}  // namespace

NetworkThreads::NetworkThreads(std::size_t threads) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    // One thread runs each context; answers still arrive from the workers.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    idleGuards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

boost::asio::io_context& NetworkThreads::nextContext() {
  return *contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void NetworkThreads::run() {
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread runs context 0.
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([io = contexts_[i].get()] { runContext(*io); });
  }
  runContext(*contexts_.front());
  for (std::thread& thread : threads) thread.join();
}

void NetworkThreads::stop() {
  for (auto& io : contexts_) io->stop();
}

}  // namespace repl::server
