/*
 * Runs a Prometheus child process on a generated configuration and reads it back through its HTTP
 * API. The constructor writes the configuration, picks a port, starts the process and polls until
 * it is ready, so a constructed object can be queried at once. query turns the JSON answer into
 * series, and value narrows that to a single number.
 */
#include "testsupport/prometheus.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <stdexcept>
#include <thread>

#include "testsupport/plain_http.h"
#include "testsupport/ports.h"

namespace repl::testing {
namespace json = boost::json;
using namespace std::chrono_literals;

std::string prometheusBinary() {
  for (const char* path : {"/usr/bin/prometheus", "/usr/local/bin/prometheus"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

PrometheusServer::PrometheusServer(const std::vector<Job>& jobs) {
  const std::string binary = prometheusBinary();
  if (binary.empty()) {
    throw std::runtime_error("prometheus is not installed (scripts/install-deps installs it)");
  }
  dir_ = std::make_unique<TempDir>("prometheus");
  // The timeout is given with the interval because Prometheus rejects a scrape timeout longer than
  // the interval.
  std::string config =
      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
      "scrape_configs:\n";
  for (const Job& job : jobs) {
    // The name goes into the YAML unquoted, so it has to be a valid plain scalar there.
    config += "  - job_name: " + job.name +
              "\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(job.port) +
              "']\n";
  }
  const std::string configPath = dir_->write("prometheus.yml", config);
  port_ = freeLoopbackPort();
  process_ = std::make_unique<ChildProcess>(
      binary,
      ChildProcess::Options{
          .args = {"--config.file=" + configPath,
                   "--storage.tsdb.path=" + (dir_->path() / "data").string(),
                   "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
          .workingDirectory = dir_->path().string()});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Ends early when the process exits, for instance over a rejected configuration, instead of
  // waiting out the 60 seconds.
  while (std::chrono::steady_clock::now() < deadline && process_->running()) {
    std::optional<PlainAnswer> ready = plainGet(port_, "/-/ready");
    if (ready && ready->status == 200) return;
    std::this_thread::sleep_for(200ms);
  }
  throw std::runtime_error("prometheus did not become ready: " + process_->stderrText());
}

// Members are destroyed in reverse order of declaration, so process_ goes before dir_, where the
// server keeps its data.
PrometheusServer::~PrometheusServer() = default;

std::optional<std::vector<PrometheusServer::Series>> PrometheusServer::query(
    const std::string& expression, std::string* why) const {
  std::optional<PlainAnswer> answer =
      plainGet(port_, "/api/v1/query?query=" + queryEscape(expression));
  if (!answer) {
    if (why != nullptr) *why = "no answer";
    return std::nullopt;
  }
  boost::system::error_code error;
  json::value document = json::parse(answer->body, error);
  // The HTTP status isn't looked at: Prometheus reports a bad expression as JSON with another
  // "status", and that body goes to `why`.
  if (error || !document.is_object() || document.at("status") != "success") {
    if (why != nullptr) *why = answer->body;
    return std::nullopt;
  }
  const json::object& data = document.at("data").as_object();
  // A scalar expression such as "1+1" ends here. A vector without series passes and gives an empty
  // list, not nothing.
  if (data.at("resultType") != "vector") {
    if (why != nullptr) *why = "not a vector: " + answer->body;
    return std::nullopt;
  }
  std::vector<Series> result;
  for (const json::value& element : data.at("result").as_array()) {
    Series series;
    for (const auto& [name, value] : element.at("metric").as_object()) {
      series.labels[std::string(name)] = std::string(value.as_string());
    }
    // "value" is a pair of timestamp and sample; the sample is a string, since JSON has no NaN or
    // infinity, and stod reads those too.
    series.value = std::stod(std::string(element.at("value").as_array().at(1).as_string()));
    result.push_back(std::move(series));
  }
  return result;
}

std::optional<double> PrometheusServer::value(const std::string& expression) const {
  std::optional<std::vector<Series>> result = query(expression);
  // With two jobs, "up" has two series and gives nothing; a label matcher has to pick one.
  if (!result || result->size() != 1) return std::nullopt;
  return result->front().value;
}

}  // namespace repl::testing
