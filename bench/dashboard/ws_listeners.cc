// Idle dashboard listeners: opens N WebSocket connections to one stream, reads every frame on
// all of them and stamps its arrival, and at the end reports how far apart the listeners received
// each broadcast: for the k-th non-heartbeat message (the same message on every connection, since
// every listener was registered before the broadcasts began), the time from the first listener
// receiving it to the last one receiving it.
//
// Usage: ws_listeners <port> <path> <count> <max seconds> [stall | stamps <file> [messages]]
// Prints "connected <count> ..." once every handshake is done, then reads until SIGINT/SIGTERM
// or the time limit, and prints the summary. With "stall" the listeners never read after the
// handshake (each socket's receive buffer shrunk to 4 KB first), the way a stuck client behaves;
// the summary then says how many the service closed (seen as a failed peek at the end). One
// thread, so arrivals are stamped in the order the kernel hands them over; the stamp is taken
// before anything else is done with a frame.
//
// With "stamps" every arrival of a non-heartbeat message is also written to <file>, one line
// "<listener> <k> <steady_clock ns> <text hash> <bytes>", so that the listeners of one broadcast
// can be split over several processes and their stamps merged (spread.py): steady_clock is the
// system's monotonic clock, the same in every process. With <messages> the process ends by itself
// once each of its listeners has received that many messages.
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/quantile.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

using trawlmate::bench::Ms;
using trawlmate::bench::Quantile;

namespace {

constexpr std::string_view kHeart = R"({"heart":"heart"})";
constexpr int kHandshakesInFlight = 32;

struct Arrival {
  Clock::time_point at;
  size_t hash;
  size_t size;
};

struct Listener {
  explicit Listener(asio::io_context& ioc) : ws(ioc) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  std::vector<Arrival> messages;
  int heartbeats = 0;
  bool open = false;
  std::string error;
};

class Bench {
 public:
  Bench(asio::io_context& ioc, asio::ip::tcp::endpoint ep, std::string path, int count, bool stall,
        size_t expect)
      : ioc_(ioc),
        ep_(ep),
        path_(std::move(path)),
        count_(count),
        stall_(stall),
        expect_(expect) {}

  void Start() {
    start_ = Clock::now();
    for (int i = 0; i < count_; ++i) listeners_.push_back(std::make_unique<Listener>(ioc_));
    for (int i = 0; i < std::min(count_, kHandshakesInFlight); ++i) ConnectNext();
  }

  void Report() const;
  // Every arrival of a non-heartbeat message, one line each (see the top of the file).
  bool WriteStamps(const std::string& file) const;

 private:
  void ConnectNext() {
    if (next_ >= count_) return;
    Listener& l = *listeners_[next_++];
    if (stall_) {
      auto& sock = beast::get_lowest_layer(l.ws).socket();
      sock.open(asio::ip::tcp::v4());
      sock.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    beast::get_lowest_layer(l.ws).async_connect(ep_, [this, &l](beast::error_code ec) {
      if (ec) return Failed(l, "connect: " + ec.message());
      l.ws.async_handshake("127.0.0.1", path_, [this, &l](beast::error_code ec) {
        if (ec) return Failed(l, "handshake: " + ec.message());
        l.open = true;
        if (!stall_) Read(l);
        Settled();
      });
    });
  }

  void Failed(Listener& l, std::string what) {
    l.error = std::move(what);
    Settled();
  }

  void Settled() {
    if (++settled_ == count_) {
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
      int ok = 0;
      for (const auto& l : listeners_) ok += l->open;
      std::printf("connected %d of %d in %.0f ms\n", ok, count_, ms);
      std::fflush(stdout);
    }
    ConnectNext();
  }

  void Read(Listener& l) {
    l.ws.async_read(l.buf, [this, &l](beast::error_code ec, size_t) {
      Clock::time_point now = Clock::now();
      if (ec) {
        l.open = false;
        l.error = "read: " + ec.message();
        return;
      }
      auto data = l.buf.cdata();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (text == kHeart) {
        ++l.heartbeats;
      } else {
        l.messages.push_back({now, std::hash<std::string_view>{}(text), text.size()});
        // Every listener of this process has all the messages asked for: the run is over.
        if (expect_ > 0 && l.messages.size() == expect_ && ++complete_ == count_) ioc_.stop();
      }
      l.buf.clear();
      Read(l);
    });
  }

  asio::io_context& ioc_;
  asio::ip::tcp::endpoint ep_;
  std::string path_;
  int count_;
  bool stall_;
  size_t expect_;
  int complete_ = 0;
  int next_ = 0;
  int settled_ = 0;
  Clock::time_point start_;
  std::vector<std::unique_ptr<Listener>> listeners_;
};

bool Bench::WriteStamps(const std::string& file) const {
  std::ofstream out(file);
  for (size_t i = 0; i < listeners_.size(); ++i) {
    const auto& messages = listeners_[i]->messages;
    for (size_t k = 0; k < messages.size(); ++k) {
      const Arrival& a = messages[k];
      out << i << ' ' << k << ' '
          << std::chrono::duration_cast<std::chrono::nanoseconds>(a.at.time_since_epoch()).count()
          << ' ' << a.hash << ' ' << a.size << '\n';
    }
  }
  return static_cast<bool>(out.flush());
}

void Bench::Report() const {
  if (stall_) {
    // A connection the service closed reads as end of stream once its queued bytes are drained.
    int closed = 0;
    for (const auto& l : listeners_) {
      auto& sock = const_cast<Listener&>(*l).ws.next_layer().socket();
      if (!sock.is_open()) continue;
      sock.non_blocking(true);
      std::vector<char> buf(1 << 16);
      beast::error_code ec;
      for (;;) {
        sock.read_some(asio::buffer(buf), ec);
        if (ec) break;
      }
      closed += ec == asio::error::eof || ec == asio::error::connection_reset;
    }
    std::printf("stalled listeners %d, closed by the service %d\n", count_, closed);
    return;
  }
  size_t most = 0;
  int open = 0, heartbeats = 0;
  for (const auto& l : listeners_) {
    most = std::max(most, l->messages.size());
    open += l->open;
    heartbeats += l->heartbeats;
  }
  std::vector<double> spreads;
  int incomplete = 0, mismatched = 0;
  size_t bytes = 0;
  for (size_t k = 0; k < most; ++k) {
    Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
    int got = 0;
    size_t hash = 0;
    bool same = true;
    for (const auto& l : listeners_) {
      if (l->messages.size() <= k) continue;
      const Arrival& a = l->messages[k];
      if (got == 0) {
        hash = a.hash;
        bytes = std::max(bytes, a.size);
      } else if (a.hash != hash) {
        same = false;
      }
      ++got;
      first = std::min(first, a.at);
      last = std::max(last, a.at);
    }
    if (!same) ++mismatched;
    if (got < count_) {
      ++incomplete;
      continue;
    }
    spreads.push_back(Ms(last - first));
  }
  int over50 = static_cast<int>(
      std::count_if(spreads.begin(), spreads.end(), [](double s) { return s > 50; }));
  std::printf("listeners open at the end %d of %d, heartbeats received %d\n", open, count_,
              heartbeats);
  for (const auto& l : listeners_) {
    if (!l->error.empty()) {
      std::printf("first listener error: %s\n", l->error.c_str());
      break;
    }
  }
  std::printf(
      "broadcasts seen %zu (largest %zu bytes); received by every listener %zu, by fewer %d; "
      "differing texts at one index %d\n",
      most, bytes, spreads.size(), incomplete, mismatched);
  if (spreads.empty()) return;
  std::printf(
      "first to last listener, ms: median %.1f, p90 %.1f, max %.1f; over 50 ms: %d of %zu\n",
      Quantile(spreads, 0.5), Quantile(spreads, 0.9), Quantile(spreads, 1.0), over50,
      spreads.size());
}

}  // namespace

int main(int argc, char** argv) {
  const bool stall = argc == 6 && std::string_view(argv[5]) == "stall";
  const bool stamps = (argc == 7 || argc == 8) && std::string_view(argv[5]) == "stamps";
  if (argc != 5 && !stall && !stamps) {
    std::fprintf(stderr,
                 "usage: %s <port> <path> <count> <max seconds> [stall | stamps <file> [messages]]\n",
                 argv[0]);
    return 2;
  }
  const size_t expect = argc == 8 ? std::strtoul(argv[7], nullptr, 10) : 0;
  int port = std::atoi(argv[1]);
  int count = std::atoi(argv[3]);
  int seconds = std::atoi(argv[4]);
  // One descriptor per listener.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  asio::io_context ioc(1);
  Bench bench(ioc, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
              argv[2], count, stall, expect);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { ioc.stop(); });
  asio::steady_timer limit(ioc, std::chrono::seconds(seconds));
  limit.async_wait([&](beast::error_code ec) {
    if (!ec) ioc.stop();
  });
  bench.Start();
  ioc.run();
  bench.Report();
  if (stamps && !bench.WriteStamps(argv[6])) {
    std::fprintf(stderr, "could not write %s\n", argv[6]);
    return 1;
  }
  // The connections are dropped with the process; the service notices at its next write.
  std::fflush(stdout);
  std::_Exit(0);
}
