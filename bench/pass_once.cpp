// pass_once: runs exactly one synchronisation pass the way `client` runs each
// of its passes (settings from "client.json" in the working directory, the
// key pair and the server's authorities loaded once, one transport), and
// prints one JSON line: the pass's wall time, the process's peak resident
// size, and how many reports and error reports the pass sent. With
// `--passes N` it runs N passes one after another, keeping between them what
// `client` keeps (the incremental lists' positions, where the tree has them),
// and prints each pass's wall time too ("pass_seconds"); "seconds" is the
// first pass's. With `--heap` it adds malloc's own figures at their peaks
// ("heap": bytes in use, bytes held, and both at the largest resident size).
//
// The reports go to a socket of this process's own, which a thread drains
// without pause as a log daemon would; nothing reaches the system log.
// Single pass, single thread apart from that drain.
#include <curl/curl.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "client/check_error.h"
#if __has_include("client/list_positions.h")
#include "client/list_positions.h"
#include "client/ticker.h"
#define PASS_ONCE_KEEPS_POSITIONS 1
#endif
#if __has_include("client/memory_settings.h")
#include "client/memory_settings.h"
#define PASS_ONCE_SETS_UP_MEMORY 1
#endif
#if __has_include("client/known_offer.h")
#include "client/known_offer.h"
#define PASS_ONCE_KEEPS_THE_OFFER 1
#endif
#include "client/labels.h"
#include "client/pass.h"
#include "client/tls_material.h"
#include "client/transport.h"
#include "common/config.h"
#include "common/failure.h"
#include "common/memory.h"

namespace {

using namespace repl;
using namespace repl::client;

// A datagram socket bound in a fresh temporary directory, read by a thread
// until stop() once nothing more is queued.
class ReportDrain {
 public:
  ReportDrain() {
    std::string dir = (std::filesystem::temp_directory_path() / "pass-once-XXXXXX").string();
    if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    path_ = dir_ + "/log";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind the report socket");
    timeval wait{0, 100 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    reader_ = std::thread([this] { read(); });
  }
  ~ReportDrain() {
    stop();
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  ReportDrain(const ReportDrain&) = delete;
  ReportDrain& operator=(const ReportDrain&) = delete;

  const std::string& path() const { return path_; }
  void stop() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
  }
  long reports() const { return reports_; }
  long errors() const { return errors_; }
  const std::string& firstError() const { return firstError_; }

 private:
  void read() {
    std::string buffer(1 << 20, '\0');
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0) {
        if (stopping_) return;  // nothing queued any more
        continue;
      }
      std::string_view datagram(buffer.data(), static_cast<size_t>(n));
      ++reports_;
      size_t close = datagram.find('>');
      if (datagram.starts_with('<') && close != std::string_view::npos &&
          std::atoi(std::string(datagram.substr(1, close - 1)).c_str()) % 8 == 3) {
        if (errors_++ == 0) {
          size_t text = datagram.find(": ");
          firstError_ =
              std::string(text == std::string_view::npos ? datagram : datagram.substr(text + 2));
        }
      }
    }
  }

  std::string dir_, path_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  long reports_ = 0, errors_ = 0;
  std::string firstError_;
  std::thread reader_;
};

// With `--heap`: malloc's own count of the bytes it holds, sampled every 20 ms
// on a thread of its own, to tell what the pass uses at its peak from what
// malloc keeps free beside it. The resident size at each sample goes with it,
// so that the sample at the largest resident size says what that peak was.
class HeapSampler {
 public:
  HeapSampler() : sampler_([this] { sample(); }) {}
  ~HeapSampler() { stop(); }
  HeapSampler(const HeapSampler&) = delete;
  HeapSampler& operator=(const HeapSampler&) = delete;
  void stop() {
    stopping_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  boost::json::object figures() const {
    return {{"in_use_kib", peakInUse_ >> 10},
            {"held_kib", peakHeld_ >> 10},
            {"mapped_alone_kib", peakMapped_ >> 10},
            {"at_peak_rss_kib", atPeakRss_ >> 10},
            {"in_use_at_peak_rss_kib", inUseAtPeakRss_ >> 10},
            {"held_at_peak_rss_kib", heldAtPeakRss_ >> 10}};
  }

 private:
  void sample() {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    while (!stopping_) {
      struct mallinfo2 info = mallinfo2();
      const std::size_t inUse = info.uordblks + info.hblkhd, held = info.arena + info.hblkhd;
      std::size_t rss = 0;
      if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        unsigned long total = 0, resident = 0;
        if (std::fscanf(statm, "%lu %lu", &total, &resident) == 2) rss = resident * page;
        std::fclose(statm);
      }
      peakInUse_ = std::max(peakInUse_, inUse);
      peakHeld_ = std::max(peakHeld_, held);
      peakMapped_ = std::max(peakMapped_, info.hblkhd);
      if (rss > atPeakRss_) {
        atPeakRss_ = rss;
        inUseAtPeakRss_ = inUse;
        heldAtPeakRss_ = held;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::atomic<bool> stopping_{false};
  std::size_t peakInUse_ = 0, peakHeld_ = 0, peakMapped_ = 0;
  std::size_t atPeakRss_ = 0, inUseAtPeakRss_ = 0, heldAtPeakRss_ = 0;
  std::thread sampler_;
};

std::unique_ptr<Transport> transportFor(const ServiceConfiguration& settings) {
  KeyPair keyPair = checkError(loadX509KeyPair(settings.MyCertificateFile, settings.MyKeyFile),
                               client::labels::kLoadKeyPair);
  std::string caPem =
      checkError(readWholeFile(settings.CAKeyFile), client::labels::kLoadAuthorities);
  X509StorePtr pool = certPoolFromPem(caPem);
  if (!pool) raiseFailure(std::string(client::labels::kNoCertificatePool));
  return checkError(Transport::create(TlsSettings{std::move(keyPair), std::move(pool)}),
                    client::labels::kTransport);
}

// One pass through the client's public entry point.
template <class Tr, class Settings, class Sink>
void onePass(Tr& transport, const Settings& settings, const Sink& sink) {
  if constexpr (requires { syncAll(transport, settings, sink); }) {
    syncAll(transport, settings, sink);
  } else {
    syncAll(transport, settings);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int passes = 1;
  bool sampleHeap = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--passes" && i + 1 < argc) passes = std::max(1, std::atoi(argv[++i]));
    if (arg == "--heap") sampleHeap = true;
  }
  signal(SIGPIPE, SIG_IGN);
#ifdef PASS_ONCE_SETS_UP_MEMORY
  repl::client::setUpClientMemory();  // as `client` does
#else
  repl::keepLargeBlocksMapped(std::size_t{8} << 20);  // as `client` did
#endif
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    ServiceConfiguration settings;
    ConfigFrom(settings, "client.json");
    std::unique_ptr<Transport> transport = transportFor(settings);
    ReportDrain drain;
    ReportSink sink;
    sink.socketPaths = {drain.path()};

#ifdef PASS_ONCE_KEEPS_POSITIONS
    ListPositions positions(std::chrono::seconds(settings.FullPassEvery), steadyClock());
#endif
#ifdef PASS_ONCE_KEEPS_THE_OFFER
    KnownOffer known;  // the server's offer, kept from pass to pass as `client` keeps it
#endif
    std::optional<HeapSampler> heap;
    if (sampleHeap) heap.emplace();
    boost::json::array passSeconds;
    for (int i = 0; i < passes; ++i) {
      auto started = std::chrono::steady_clock::now();
#if defined(PASS_ONCE_KEEPS_THE_OFFER)
      syncAll(*transport, settings, positions, known, sink);
#elif defined(PASS_ONCE_KEEPS_POSITIONS)
      syncAll(*transport, settings, positions, sink);
#else
      onePass(*transport, settings, sink);
#endif
      passSeconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    drain.stop();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    boost::json::object line{{"seconds", passSeconds.front()}, {"pass_seconds", passSeconds},
                             {"maxrss_kib", usage.ru_maxrss},  {"reports", drain.reports()},
                             {"errors", drain.errors()},       {"first_error", drain.firstError()}};
    if (heap) {
      heap->stop();
      line["heap"] = heap->figures();
    }
    std::cout << boost::json::serialize(line) << std::endl;
  } catch (const std::exception& failure) {
    std::cerr << "pass_once: " << failureText(failure) << std::endl;
    return 2;
  }
  return 0;
}
