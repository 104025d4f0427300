// The `client` program: reads "client.json", loads its key pair and the
// server's authorities once, builds the one HTTPS transport, and runs a pass
// every Interval seconds on a thread of its own, for as long as it runs.
#include <curl/curl.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <thread>

#include "client/check_error.h"
#include "client/client_metrics.h"
#include "client/kept_positions.h"
#include "client/labels.h"
#include "client/list_positions.h"
#include "client/memory_settings.h"
#include "client/sync_loop.h"
#include "client/ticker.h"
#include "client/tls_material.h"
#include "client/transport.h"
#include "common/config.h"
#include "common/failure.h"
#include "common/metrics_endpoint.h"

namespace {

using namespace repl;
using namespace repl::client;

struct Started {
  ServiceConfiguration settings;
  std::unique_ptr<Transport> transport;
  std::chrono::nanoseconds period{0};
  std::chrono::seconds fullPassEvery{0};
  std::unique_ptr<MetricsEndpoint> metrics;  // where client.json asks for them
};

// Start-up up to the schedule; a failure here ends the process.
Started startUp() {
  Started started;
  ConfigFrom(started.settings, "client.json");
  const ServiceConfiguration& settings = started.settings;

  KeyPair keyPair = checkError(loadX509KeyPair(settings.MyCertificateFile, settings.MyKeyFile),
                               client::labels::kLoadKeyPair);
  std::string caPem =
      checkError(readWholeFile(settings.CAKeyFile), client::labels::kLoadAuthorities);
  X509StorePtr pool = certPoolFromPem(caPem);
  if (!pool) raiseFailure(std::string(client::labels::kNoCertificatePool));

  started.transport =
      checkError(Transport::create(TlsSettings{std::move(keyPair), std::move(pool)}),
                 client::labels::kTransport);
  started.period = checkError(periodFromInterval(settings.Interval), client::labels::kTicker);
  started.fullPassEvery =
      checkError(fullPassPeriod(settings.FullPassEvery), client::labels::kTicker);
  clientMetrics().setInterval(settings.Interval);
  if (!settings.MetricsAddress.empty()) {
    started.metrics = checkError(
        MetricsEndpoint::start(settings.MetricsAddress, [] { return clientMetrics().render(); }),
        client::labels::kMetricsListen);
  }
  return started;
}

}  // namespace

int main() {
  // A peer (the server, the log daemon) that hangs up mid-write fails that
  // write; it must not end the process.
  signal(SIGPIPE, SIG_IGN);
  setUpClientMemory();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Started started;
  try {
    started = startUp();
  } catch (const std::exception& failure) {
    std::cerr << failureText(failure) << std::endl;
    return 2;
  }

  Ticker ticker(started.period, steadyClock());
  std::thread schedule([&] {
    syncLoop(ticker, *started.transport, started.settings, started.fullPassEvery,
             std::string(kStateFileName));
  });
  // The main thread takes no further part; the schedule never ends.
  schedule.join();
  return 0;
}
