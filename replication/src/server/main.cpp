// The `server` program: reads "server.json" from its working directory, loads
// its key pair and the authorities of its clients, and serves "/" and the
// replication routes over mutual TLS on the configured address until it is
// killed.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/config.h"
#include "common/failure.h"
#include "common/memory.h"
#include "common/metrics_endpoint.h"
#include "server/established_connections.h"
#include "server/handler.h"
#include "server/labels.h"
#include "server/listener.h"
#include "server/network_threads.h"
#include "server/pending_handshakes.h"
#include "server/report_and_raise.h"
#include "server/route_table.h"
#include "server/server_limits.h"
#include "server/server_metrics.h"
#include "server/session.h"
#include "server/spool_budget.h"
#include "server/stream_slots.h"
#include "server/tls.h"

namespace {

using namespace repl;
using namespace repl::server;

constexpr const char* kConfigurationFile = "server.json";
// Replication requests wait on the database; this many run at once.
constexpr std::size_t kWorkerThreads = 64;
// The heaps malloc keeps, shared by the network threads and the workers.
constexpr int kHeaps = 8;

// One network thread per processor the server may run on (a CPU set given
// by taskset or a container counts, not the machine's), from 2 to 8.
std::size_t networkThreads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  long cores = sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                   ? CPU_COUNT(&allowed)
                   : static_cast<long>(std::thread::hardware_concurrency());
  return static_cast<std::size_t>(std::clamp(cores, 2L, 8L));
}

// Raises the soft limit on open descriptors to the hard one, and returns the
// limit in force.
rlim_t raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

// Connections still in their handshake may hold half the descriptors; the
// rest is for clients that got in, the database and the files. Each also
// holds its TLS buffers (tens of KiB), so their number is bounded outright
// too: a crowd of them costs at most a few hundred MiB.
std::size_t pendingHandshakeCapacity(rlim_t descriptors) {
  constexpr std::size_t kMostPendingHandshakes = 4096;
  return std::min(static_cast<std::size_t>(descriptors / 2), kMostPendingHandshakes);
}

// The limits server.json sets; a value out of its range ends the process
// here, as a file that can't be read does, with exit status 1.
ServerLimits limitsOrExit(const ServiceConfiguration& settings) {
  StatusOr<ServerLimits> limits = serverLimitsOf(settings);
  if (limits) return limits.value();
  std::cerr << localLogLinePrefix() << kConfigurationFile << ": " << limits.error().text
            << std::endl;
  std::_Exit(1);
}

// Ends the process at once: threads blocked on the database or on a client
// are not waited for.
[[noreturn]] void endProcess(const std::string& message) {
  std::cerr << message << std::endl;
  std::_Exit(2);
}

void serve() {
  // 1. The configuration; a file that can't be read or parsed ends the
  // process here with exit status 1.
  ServiceConfiguration settings;
  ConfigFrom(settings, kConfigurationFile);
  const ServerLimits limits = limitsOrExit(settings);

  // 2-6. The key pair, the pool of client authorities, the TLS settings.
  KeyPair keyPair = reportAndRaise(loadX509KeyPair(settings.MyCertificateFile, settings.MyKeyFile),
                                   server::labels::kLoadKeyPair);
  std::string authorities =
      reportAndRaise(readWholeFile(settings.CAKeyFile), server::labels::kLoadAuthorities);
  ServerTls tls(keyPair, certificatesFromPem(authorities));

  // 7-8. The HTTP layer and its routes; nothing listens yet.
  RouteTable routes;
  ConnectionPool::Limits sources;
  sources.maxOpen = limits.sourceConnections;
  sources.wait = limits.sourceWait;

  NetworkThreads network(networkThreads());
  boost::asio::thread_pool workers(kWorkerThreads);
  // Streamed lists are read apart from the other routes, one thread a slot.
  boost::asio::thread_pool listReaders(std::max<std::size_t>(limits.maxStreams, 1));
  PendingHandshakes handshakes(pendingHandshakeCapacity(raiseDescriptorLimit()));
  EstablishedConnections established(limits.maxConnections);
  SpoolBudget spoolBudget(limits.spoolTotalBytes);
  StreamSlots streams(limits.maxStreams, spoolBudget);
  ReplicationHandler handler(tls.anchors(), kConfigurationFile, sources,
                             AnswerSpooling{limits.spoolDirectory, &spoolBudget});
  serverMetrics().setPoolCounts([&handler] {
    ConnectionPool::Stats pool = handler.poolStats();
    return ServerMetrics::PoolCounts{pool.open, pool.idle, pool.made};
  });
  serverMetrics().setLimitCounts([&] {
    return ServerMetrics::LimitCounts{streams.running(), spoolBudget.inMemory(),
                                      spoolBudget.inFiles(), established.size()};
  });
  SessionServices services{tls.context(),
                           routes,
                           handler,
                           workers.get_executor(),
                           listReaders.get_executor(),
                           handshakes,
                           established,
                           streams,
                           spoolBudget,
                           limits};

  // 9-10. The listener; every accepted connection becomes a TLS connection.
  boost::asio::ip::tcp::acceptor acceptor = reportAndRaise(
      openListener(network.first(), settings.ServiceAddress), server::labels::kListen);
  Status ended;
  auto listener = std::make_shared<Listener>(
      network.first(), std::move(acceptor), services,
      [&]() -> boost::asio::io_context& { return network.nextContext(); },
      [&](Error error) {
        ended = std::move(error);
        network.stop();
      });
  listener->run();

  // The metrics, where server.json asks for them, on a thread of their own.
  std::unique_ptr<MetricsEndpoint> metrics;
  if (!settings.MetricsAddress.empty()) {
    metrics = reportAndRaise(
        MetricsEndpoint::start(settings.MetricsAddress, [] { return serverMetrics().render(); }),
        server::labels::kMetricsListen);
  }

  // 11. Serve until an accept failure that doesn't pass.
  network.run();
  // Ends the process from here: unwinding would wait for requests still
  // blocked on the database.
  try {
    reportAndRaise(!ended.ok() ? ended : Status(Error{std::string(server::labels::kServingEnded)}),
                   server::labels::kServe);
  } catch (const std::exception& failure) {
    endProcess(failure.what());
  }
}

}  // namespace

int main() {
  // A client that goes away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A list's rows are freed on the worker thread that read them, into that
  // thread's heap, whose top only a free gives back: without a small bound
  // every worker that ever served a large list would keep its rows' room.
  keepLargeBlocksMapped(std::size_t{1} << 20);
  // Each of the many workers would otherwise keep a heap of its own, with
  // what the answers it coded (about 1 MiB each, and a compressor's room)
  // left free in it.
  limitHeaps(kHeaps);
  try {
    serve();
  } catch (const std::exception& failure) {
    // reportAndRaise has already reported it to the system log.
    endProcess(failure.what());
  }
  return 0;
}
