// link_relay: a wide-area link between two programs on one machine. It
// listens on a loopback port, and for every connection it accepts opens one to
// the target and moves the bytes both ways, each byte delayed by half the
// round trip and each direction carrying at most the link's rate, shared by
// every connection through the relay (one link, not one per connection).
//
//   link_relay --link 50ms/100mbit --to 127.0.0.1:5432 [--listen PORT]
//   link_relay --link 50ms/100mbit --self-check [--check-seconds S]
//
// The model: each direction is one line of the given rate; a chunk read from
// a connection leaves once the line has sent every chunk read before it (of
// any connection), and arrives half a round trip after its last byte left.
// The line's queue holds at most one round trip of sending (a router's buffer
// of one bandwidth-delay product); while it is fuller, nothing more is read,
// and the senders' own sockets hold the rest, as TCP's window would. A
// connection's first bytes towards the target arrive no sooner than a whole
// round trip plus half of one after it was accepted: they leave only once the
// handshake a real link costs (one round trip) is over. Not modelled: loss,
// jitter, slow start; a connection's window is --window (4 MiB) whatever
// its receiver's.
//
// It prints one JSON line with the port it listens on once it accepts, its
// totals (connections, bytes each way) on SIGUSR1, and again when SIGINT or
// SIGTERM ends it.
//
// --self-check measures the relay itself and exits 0 only when it holds to
// its link: the round trip of one connection, the rate of one bulk transfer,
// two connections sharing one direction, and the two directions at once.
//
// Single-threaded: every session runs on one io_context; the self-check runs
// the relay on a thread of its own and its endpoints on others.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct LinkShape {
  Clock::duration roundTrip{};
  double bytesPerSecond = 0;  // 0: no bound
  Clock::duration queue{};    // how much sending the line's queue holds
  size_t window = 4 << 20;    // bytes one connection direction may hold in the relay
  size_t chunk = 16 << 10;    // largest read: one TLS record
};

// Parses "50ms/100mbit" (also "0.05s", "20mbit", "1gbit", "500kbit").
std::optional<LinkShape> parseLink(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto number = [](const std::string& s, size_t& used) {
    try {
      return std::stod(s, &used);
    } catch (const std::exception&) {
      used = 0;
      return 0.0;
    }
  };
  std::string delay = text.substr(0, slash), rate = text.substr(slash + 1);
  size_t used = 0;
  double d = number(delay, used);
  if (used == 0 || d < 0) return std::nullopt;
  std::string unit = delay.substr(used);
  double seconds = unit == "ms" ? d / 1000 : unit == "s" ? d : unit == "us" ? d / 1e6 : -1;
  if (seconds < 0) return std::nullopt;
  double r = number(rate, used);
  unit = rate.substr(used);
  double bits = unit == "gbit" ? r * 1e9 : unit == "mbit" ? r * 1e6 : unit == "kbit" ? r * 1e3 : -1;
  if (used == 0 || bits <= 0) return std::nullopt;
  LinkShape shape;
  shape.roundTrip =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  shape.bytesPerSecond = bits / 8;
  shape.queue = std::max<Clock::duration>(shape.roundTrip, std::chrono::milliseconds(5));
  return shape;
}

// One direction of the link: a line of a given rate and a delay. Turns to
// send go to the connections first come first served, one chunk a turn,
// whenever the line's queue has room.
class Line {
 public:
  Line(asio::any_io_executor executor, const LinkShape& shape)
      : shape_(shape), dispatcher_(executor) {}

  // Waits for a turn on `wake` (a timer of the caller's own, cancelled to
  // wake it); false when woken for another reason (the session ending).
  asio::awaitable<bool> turn(asio::steady_timer& wake) {
    if (waiting_.empty() && roomAt() <= Clock::now()) co_return true;
    waiting_.push_back(&wake);
    arm();
    wake.expires_at(Clock::time_point::max());
    co_await wake.async_wait(kNoThrow);
    auto still = std::find(waiting_.begin(), waiting_.end(), &wake);
    if (still == waiting_.end()) co_return true;
    waiting_.erase(still);
    arm();
    co_return false;
  }

  // Sends `bytes` now (the caller has the turn); returns when their last
  // byte arrives at the far end.
  Clock::time_point send(size_t bytes) {
    auto now = Clock::now();
    busyUntil_ = std::max(now, busyUntil_);
    if (shape_.bytesPerSecond > 0)
      busyUntil_ += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(bytes / shape_.bytesPerSecond));
    arm();
    return busyUntil_ + shape_.roundTrip / 2;
  }

  // A turn given up without sending.
  void pass() { arm(); }

 private:
  // While more than the queue's worth waits to be sent, nothing more joins it.
  Clock::time_point roomAt() const { return busyUntil_ - shape_.queue; }

  void arm() {
    if (waiting_.empty()) return;
    dispatcher_.expires_at(roomAt());
    dispatcher_.async_wait([this](const boost::system::error_code& error) {
      if (error || waiting_.empty() || roomAt() > Clock::now()) return;
      asio::steady_timer* next = waiting_.front();
      waiting_.pop_front();
      next->cancel();  // its send (or pass) arms the next turn
    });
  }

  const LinkShape& shape_;
  Clock::time_point busyUntil_ = Clock::now();
  std::deque<asio::steady_timer*> waiting_;
  asio::steady_timer dispatcher_;
};

struct Totals {
  uint64_t connections = 0, toTarget = 0, fromTarget = 0;
};

// One accepted connection and its twin towards the target: one pump per
// direction, each a reader and a writer around a queue of timed chunks.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket near, tcp::endpoint target, const LinkShape& shape, Line& up, Line& down,
          Totals& totals)
      : near_(std::move(near)),
        far_(near_.get_executor()),
        target_(target),
        shape_(shape),
        totals_(totals),
        // The handshake's round trip comes before the first byte can leave.
        toTarget_(near_, far_, up, totals.toTarget, Clock::now() + shape.roundTrip),
        fromTarget_(far_, near_, down, totals.fromTarget, Clock::now()) {}

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    auto [error] = co_await far_.async_connect(target_, kNoThrow);
    if (error) co_return;
    near_.set_option(tcp::no_delay(true));
    far_.set_option(tcp::no_delay(true));
    ++totals_.connections;
    co_await (pump(toTarget_) && pump(fromTarget_));
  }

 private:
  struct Chunk {
    Clock::time_point arrives;
    std::vector<char> bytes;
  };
  struct Flow {
    Flow(tcp::socket& from, tcp::socket& to, Line& line, uint64_t& total,
         Clock::time_point notBefore)
        : from(from),
          to(to),
          line(line),
          total(total),
          notBefore(notBefore),
          windowTimer(from.get_executor()),
          turnTimer(from.get_executor()),
          writerTimer(from.get_executor()) {}
    tcp::socket &from, &to;
    Line& line;
    uint64_t& total;
    Clock::time_point notBefore;
    std::deque<Chunk> queued;
    size_t queuedBytes = 0;
    bool ended = false;
    // Waits, each cut short by the other side (or the session's end).
    asio::steady_timer windowTimer, turnTimer, writerTimer;
  };

  asio::awaitable<void> pump(Flow& flow) { co_await (read(flow) && write(flow)); }

  static asio::awaitable<void> sleepUntil(asio::steady_timer& timer, Clock::time_point when) {
    timer.expires_at(when);
    co_await timer.async_wait(kNoThrow);
  }

  asio::awaitable<void> read(Flow& flow) {
    std::vector<char> buffer(shape_.chunk);
    while (!aborted_) {
      if (flow.queuedBytes >= shape_.window) {
        co_await sleepUntil(flow.windowTimer, Clock::time_point::max());
        continue;
      }
      auto [error, n] = co_await flow.from.async_read_some(asio::buffer(buffer), kNoThrow);
      if (error) {
        if (error != asio::error::eof) abort();
        break;
      }
      if (Clock::now() < flow.notBefore) co_await sleepUntil(flow.turnTimer, flow.notBefore);
      while (!aborted_ && !co_await flow.line.turn(flow.turnTimer)) {
      }
      if (aborted_) {
        flow.line.pass();
        break;
      }
      flow.queued.push_back({flow.line.send(n), {buffer.begin(), buffer.begin() + n}});
      flow.queuedBytes += n;
      flow.total += n;
      flow.writerTimer.cancel();
    }
    flow.ended = true;
    flow.writerTimer.cancel();
  }

  asio::awaitable<void> write(Flow& flow) {
    while (!aborted_) {
      if (flow.queued.empty()) {
        if (flow.ended) break;
        co_await sleepUntil(flow.writerTimer, Clock::time_point::max());
        continue;
      }
      Chunk& next = flow.queued.front();
      if (next.arrives > Clock::now()) {
        co_await sleepUntil(flow.writerTimer, next.arrives);
        continue;
      }
      auto [error, n] = co_await asio::async_write(flow.to, asio::buffer(next.bytes), kNoThrow);
      if (error) {
        abort();
        co_return;
      }
      flow.queuedBytes -= n;
      flow.queued.pop_front();
      flow.windowTimer.cancel();
    }
    if (aborted_) co_return;
    // The sender closed its side and everything it sent has arrived.
    boost::system::error_code ignored;
    flow.to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // A reset or a failed write ends both directions at once.
  void abort() {
    aborted_ = true;
    boost::system::error_code ignored;
    near_.close(ignored);
    far_.close(ignored);
    for (Flow* flow : {&toTarget_, &fromTarget_}) {
      flow->windowTimer.cancel();
      flow->turnTimer.cancel();
      flow->writerTimer.cancel();
    }
  }

  tcp::socket near_, far_;
  tcp::endpoint target_;
  const LinkShape& shape_;
  Totals& totals_;
  Flow toTarget_, fromTarget_;
  bool aborted_ = false;
};

// Accepts on `acceptor` and relays every connection to `target` through one
// link (both directions' lines shared by all sessions).
class Relay {
 public:
  Relay(asio::io_context& io, tcp::endpoint listen, tcp::endpoint target, LinkShape shape)
      : acceptor_(io, listen),
        target_(target),
        shape_(shape),
        up_(io.get_executor(), shape_),
        down_(io.get_executor(), shape_) {}

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  const Totals& totals() const { return totals_; }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (error == asio::error::operation_aborted) co_return;
      if (error) continue;
      auto session =
          std::make_shared<Session>(std::move(socket), target_, shape_, up_, down_, totals_);
      asio::co_spawn(acceptor_.get_executor(), session->run(), asio::detached);
    }
  }

  void close() { acceptor_.close(); }

 private:
  tcp::acceptor acceptor_;
  tcp::endpoint target_;
  LinkShape shape_;
  Line up_, down_;
  Totals totals_;
};

// ---------------------------------------------------------------- self-check

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The far end of the check: echoes one byte per byte (mode 'e'), swallows a
// bulk upload and answers with the seconds between its first and last byte as
// text once the uploader closes (mode 'u'), or sends N bytes and closes (mode
// 'd'); the first byte a connection sends chooses the mode.
// Serves one connection of the check's far end.
void serveCheckConnection(tcp::socket socket, size_t downloadBytes) {
  boost::system::error_code e;
  char mode = 0;
  asio::read(socket, asio::buffer(&mode, 1), e);
  if (e) return;
  std::vector<char> buffer(1 << 16);
  if (mode == 'e') {
    char byte;
    while (asio::read(socket, asio::buffer(&byte, 1), e) == 1)
      asio::write(socket, asio::buffer(&byte, 1), e);
  } else if (mode == 'u') {
    std::optional<Clock::time_point> first;
    Clock::time_point last;
    for (;;) {
      socket.read_some(asio::buffer(buffer), e);
      if (e) break;
      if (!first) first = Clock::now();
      last = Clock::now();
    }
    auto at = [](Clock::time_point t) {
      return std::to_string(std::chrono::duration<double>(t.time_since_epoch()).count());
    };
    std::string answer = first ? at(*first) + " " + at(last) : "0 0";
    asio::write(socket, asio::buffer(answer), e);
  } else if (mode == 'd') {
    for (size_t sent = 0; sent < downloadBytes && !e;) {
      size_t n = std::min(buffer.size(), downloadBytes - sent);
      sent += asio::write(socket, asio::buffer(buffer.data(), n), e);
    }
  }
  socket.shutdown(tcp::socket::shutdown_send, e);
}

// The far end of the check, until `stop` is set and one more connection
// arrives: echoes byte for byte (mode 'e'), swallows an upload and answers
// with the times its first and last bytes arrived (mode 'u'), or
// sends `downloadBytes` and closes (mode 'd'); a connection's first byte
// chooses the mode.
void serveCheckEnd(tcp::acceptor& acceptor, size_t downloadBytes, const std::atomic<bool>& stop) {
  std::vector<std::thread> connections;
  while (!stop) {
    tcp::socket socket(acceptor.get_executor());
    boost::system::error_code error;
    acceptor.accept(socket, error);
    if (error || stop) break;
    connections.emplace_back(serveCheckConnection, std::move(socket), downloadBytes);
  }
  for (auto& c : connections) c.join();
}

struct CheckResult {
  std::vector<double> roundTrips;  // seconds, one connection, one byte each way
  double firstExchange = 0;        // connect to the first echo: handshake and one round trip
  double uploadRate = 0;           // bytes per second, one connection
  double sharedRates[2] = {0, 0};  // two connections uploading at once, each
  double sharedRate = 0;           // the two together, first byte to last
  double duplexRates[2] = {0, 0};  // one uploading while another downloads
};

struct Upload {
  double first = 0, last = 0;  // when the far end got the first and last byte
  double rate() const { return last > first ? bytes / (last - first) : 0; }
  size_t bytes = 0;
};

// Uploads `bytes` through the relay, timed as the far end saw them arrive.
Upload upload(unsigned short port, size_t bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  std::vector<char> buffer(1 << 16, 'x');
  buffer[0] = 'u';
  for (size_t sent = 0; sent < bytes;) {
    size_t n = std::min(buffer.size(), bytes - sent);
    sent += asio::write(socket, asio::buffer(buffer.data(), n));
  }
  socket.shutdown(tcp::socket::shutdown_send);
  boost::system::error_code e;
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), e);
  Upload got;
  got.bytes = bytes;
  std::sscanf(answer.c_str(), "%lf %lf", &got.first, &got.last);
  return got;
}

// Downloads `bytes`; the rate from the first byte's arrival to the last's.
double download(unsigned short port, size_t bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  char mode = 'd';
  asio::write(socket, asio::buffer(&mode, 1));
  std::vector<char> buffer(1 << 16);
  boost::system::error_code e;
  size_t got = 0;
  std::optional<Clock::time_point> first;
  while (got < bytes) {
    size_t n = socket.read_some(asio::buffer(buffer), e);
    if (e) break;
    if (!first) first = Clock::now();
    got += n;
  }
  double seconds = first ? secondsSince(*first) : 0;
  return seconds > 0 ? got / seconds : 0;
}

CheckResult measure(unsigned short port, const LinkShape& shape, double checkSeconds) {
  CheckResult out;
  size_t bulk = static_cast<size_t>(shape.bytesPerSecond * checkSeconds);
  {
    asio::io_context io;
    tcp::socket socket(io);
    auto start = Clock::now();
    socket.connect({asio::ip::address_v4::loopback(), port});
    char byte = 'e';
    asio::write(socket, asio::buffer(&byte, 1));
    asio::write(socket, asio::buffer(&byte, 1));
    asio::read(socket, asio::buffer(&byte, 1));
    out.firstExchange = secondsSince(start);
    for (int i = 0; i < 5; ++i) {
      auto sent = Clock::now();
      asio::write(socket, asio::buffer(&byte, 1));
      asio::read(socket, asio::buffer(&byte, 1));
      out.roundTrips.push_back(secondsSince(sent));
    }
  }
  out.uploadRate = upload(port, bulk).rate();
  {
    Upload a, b;
    std::thread other([&] { b = upload(port, bulk / 2); });
    a = upload(port, bulk / 2);
    other.join();
    out.sharedRates[0] = a.rate();
    out.sharedRates[1] = b.rate();
    out.sharedRate = (a.bytes + b.bytes) / (std::max(a.last, b.last) - std::min(a.first, b.first));
  }
  {
    std::thread other([&] { out.duplexRates[1] = download(port, bulk); });
    out.duplexRates[0] = upload(port, bulk).rate();
    other.join();
  }
  return out;
}

int selfCheck(const LinkShape& shape, double checkSeconds) {
  asio::io_context endIo;
  tcp::acceptor end(endIo, {asio::ip::address_v4::loopback(), 0});
  size_t bulk = static_cast<size_t>(shape.bytesPerSecond * checkSeconds);
  std::atomic<bool> stopEnd = false;
  std::thread endThread([&] { serveCheckEnd(end, bulk, stopEnd); });

  asio::io_context relayIo;
  Relay relay(relayIo, {asio::ip::address_v4::loopback(), 0}, end.local_endpoint(), shape);
  asio::co_spawn(relayIo, relay.accept(), asio::detached);
  std::thread relayThread([&] { relayIo.run(); });

  CheckResult got = measure(relay.port(), shape, checkSeconds);

  asio::post(relayIo, [&] { relay.close(); });
  relayIo.stop();
  relayThread.join();
  stopEnd = true;
  {
    tcp::socket wake(endIo);
    wake.connect(end.local_endpoint());
  }
  endThread.join();

  // Nothing may be faster than the link; slower only by what a busy machine
  // adds (timers, wake-ups) and, for a rate, the first chunk's wait.
  double rtt = std::chrono::duration<double>(shape.roundTrip).count();
  double rate = shape.bytesPerSecond;
  auto sorted = got.roundTrips;
  std::sort(sorted.begin(), sorted.end());
  double medianRtt = sorted[sorted.size() / 2];
  double slack = std::max(0.010, rtt * 0.2);
  std::vector<std::string> faults;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) faults.push_back(what);
  };
  expect(sorted.front() >= rtt * 0.98, "a round trip shorter than the link's");
  expect(medianRtt <= rtt + slack, "round trips much longer than the link's");
  expect(got.firstExchange >= 2 * rtt * 0.98, "a connection's first exchange without a handshake");
  expect(got.firstExchange <= 2 * rtt + 2 * slack, "a connection's first exchange too slow");
  auto near = [&](double measured, double want) {
    return measured <= want * 1.05 && measured >= want * 0.8;
  };
  expect(near(got.uploadRate, rate), "one connection's rate not the link's");
  expect(near(got.sharedRate, rate), "two connections together not at the link's rate");
  expect(got.sharedRates[0] <= rate * 0.65 && got.sharedRates[1] <= rate * 0.65,
         "two connections not sharing one link");
  expect(near(got.duplexRates[0], rate) && near(got.duplexRates[1], rate),
         "the two directions not each at the link's rate");

  std::printf(
      "{\"round_trip\":%.6f,\"rate\":%.0f,\"measured_round_trips\":[%.6f,%.6f,%.6f,%.6f,%.6f],"
      "\"first_exchange\":%.6f,\"upload_rate\":%.0f,\"shared_rates\":[%.0f,%.0f],"
      "\"shared_rate\":%.0f,"
      "\"duplex_rates\":[%.0f,%.0f],\"ok\":%s}\n",
      rtt, rate, got.roundTrips[0], got.roundTrips[1], got.roundTrips[2], got.roundTrips[3],
      got.roundTrips[4], got.firstExchange, got.uploadRate, got.sharedRates[0], got.sharedRates[1],
      got.sharedRate, got.duplexRates[0], got.duplexRates[1], faults.empty() ? "true" : "false");
  for (const auto& f : faults) std::fprintf(stderr, "link_relay self-check: %s\n", f.c_str());
  return faults.empty() ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: link_relay --link RTT/RATE (e.g. 50ms/100mbit) --to HOST:PORT "
               "[--listen PORT] [--window BYTES]\n"
               "       link_relay --link RTT/RATE --self-check [--check-seconds S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<LinkShape> shape;
  std::string to;
  unsigned short listen = 0;
  bool check = false;
  double checkSeconds = 1;
  size_t window = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--link") {
      shape = parseLink(value());
    } else if (arg == "--to") {
      to = value();
    } else if (arg == "--listen") {
      listen = static_cast<unsigned short>(std::atoi(value().c_str()));
    } else if (arg == "--window") {
      window = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--self-check") {
      check = true;
    } else if (arg == "--check-seconds") {
      checkSeconds = std::atof(value().c_str());
    } else {
      return usage();
    }
  }
  if (!shape) return usage();
  if (window) shape->window = window;
  if (check) return selfCheck(*shape, checkSeconds > 0 ? checkSeconds : 1);

  auto colon = to.rfind(':');
  if (colon == std::string::npos) return usage();
  boost::system::error_code error;
  auto host = asio::ip::make_address(to.substr(0, colon), error);
  if (error) return usage();
  tcp::endpoint target(host, static_cast<unsigned short>(std::atoi(to.c_str() + colon + 1)));

  asio::io_context io;
  Relay relay(io, {asio::ip::address_v4::loopback(), listen}, target, *shape);
  asio::co_spawn(io, relay.accept(), asio::detached);
  auto printTotals = [&relay] {
    const Totals& t = relay.totals();
    std::printf("{\"connections\":%llu,\"to_target\":%llu,\"from_target\":%llu}\n",
                static_cast<unsigned long long>(t.connections),
                static_cast<unsigned long long>(t.toTarget),
                static_cast<unsigned long long>(t.fromTarget));
    std::fflush(stdout);
  };
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](const boost::system::error_code&, int) {
    relay.close();
    io.stop();
  });
  // SIGUSR1 prints the totals so far, and the relay goes on.
  asio::signal_set ask(io, SIGUSR1);
  std::function<void(const boost::system::error_code&, int)> onAsk =
      [&](const boost::system::error_code& error, int) {
        if (error) return;
        printTotals();
        ask.async_wait(onAsk);
      };
  ask.async_wait(onAsk);
  std::printf("{\"port\":%u}\n", relay.port());
  std::fflush(stdout);
  io.run();
  printTotals();
  return 0;
}
