// A throwaway Prometheus server for tests (Debian's prometheus package): it
// scrapes the given targets every second, keeps its data in a temporary
// directory, serves its HTTP API on a free loopback port, and is killed with
// the object. Queries go through that API.
//
// Not thread-safe: one owner.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace repl::testing {

// Where prometheus is; empty when it isn't installed.
std::string prometheusBinary();

class PrometheusServer {
 public:
  struct Job {
    std::string name;
    int port;  // scraped at 127.0.0.1:port/metrics
  };

  // Starts it and waits (bounded) until it is ready; throws
  // std::runtime_error (with its standard error) when it isn't.
  explicit PrometheusServer(const std::vector<Job>& jobs);
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  // One series of an instant query's result.
  struct Series {
    std::map<std::string, std::string> labels;
    double value;
  };
  // The instant vector `expression` evaluates to now; nothing when the query
  // failed (its text, with Prometheus's error, in `why`).
  std::optional<std::vector<Series>> query(const std::string& expression,
                                           std::string* why = nullptr) const;
  // The value of the only series of `expression`; nothing when it has none or several.
  std::optional<double> value(const std::string& expression) const;

  int port() const { return port_; }
  std::string stderrText() const { return process_->stderrText(); }

 private:
  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace repl::testing
