/*
 * Puts a closed-loop request load on a loopback port, over plain TCP or TLS, and reduces the
 * round-trip times to a rate and two percentiles. run_load deals the connections out to client
 * threads and runs two phases, connecting and measuring; on_each joins the threads after each
 * phase, so results and errors are read without locks. Within a phase a connection is a coroutine
 * that counts itself out when it ends, and the last one cancels the watch timer, which leaves the
 * io_context without work and lets the phase return.
 */
#include "load.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnsock_bench {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr auto CONNECT_LIMIT = std::chrono::seconds(10);
constexpr auto REPLY_LIMIT = std::chrono::seconds(5);

// One connection, plain or TLS.
struct Connection {
  Connection(asio::io_context& io, ssl::context* tls) {
    if (tls != nullptr) {
      secure = std::make_unique<ssl::stream<tcp::socket>>(io, *tls);
    } else {
      plain = std::make_unique<tcp::socket>(io);
    }
  }
  tcp::socket& socket() { return plain ? *plain : secure->next_layer(); }

  // Exactly one of these two is set, and socket() and the choice of loop depend on that.
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<ssl::stream<tcp::socket>> secure;
  std::string request;
  std::vector<double> latencies_us;
};

// The connections of one client thread, driven by its own io_context. A timer closes them all when
// the phase overruns its limit, which ends every operation that waits, so a dead or silent peer
// ends the run with an error instead of a hang.
class ClientThread {
 public:
  ClientThread(const Load& load, ssl::context* tls) : load_(load), tls_(tls), watch_(io_) {}

  void add(int index) {
    connections_.push_back(std::make_unique<Connection>(io_, tls_));
    connections_.back()->request = load_.request_of(index);
  }

  // Connects (and shakes hands) on every connection.
  void connect() {
    for (auto& c : connections_) asio::co_spawn(io_, open(*c), asio::detached);
    run_until(Clock::now() + CONNECT_LIMIT, "connecting");
  }

  void measure(Clock::time_point start, Clock::time_point end) {
    for (auto& c : connections_) {
      c->latencies_us.reserve(1 << 16);
      asio::co_spawn(io_, closed_loop(*c, start, end), asio::detached);
    }
    // The limit counts from the end of the window, not from a request, so a peer that falls silent
    // early is noticed only then.
    run_until(end + REPLY_LIMIT, "waiting for a reply");
  }

  void collect(std::vector<double>& all) const {
    for (const auto& c : connections_) {
      all.insert(all.end(), c->latencies_us.begin(), c->latencies_us.end());
    }
  }
  const std::string& error() const { return error_; }

 private:
  void run_until(Clock::time_point limit, const char* what) {
    watch_.expires_at(limit);
    watch_.async_wait([this, what](boost::system::error_code ec) {
      if (ec) return;
      // Recorded before the sockets close, because closing makes the waiting coroutines fail too
      // and only the first error is kept.
      fail(std::string("no progress within the time limit while ") + what);
      for (auto& c : connections_) {
        boost::system::error_code ignored;
        c->socket().close(ignored);
      }
    });
    // The coroutines spawned before this are merely queued until run(), so none can count down
    // before the count is set.
    pending_ = connections_.size();
    // The connecting phase leaves the io_context stopped; without a restart the measuring phase
    // would return at once.
    io_.restart();
    io_.run();
  }

  void done_one() {
    if (--pending_ == 0) watch_.cancel();
  }

  void fail(const std::string& why) {
    if (error_.empty()) error_ = why;
  }

  asio::awaitable<void> open(Connection& c) {
    try {
      const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), load_.port);
      co_await c.socket().async_connect(at, asio::use_awaitable);
      c.socket().set_option(tcp::no_delay(true));
      if (c.secure) {
        // Must be set before the handshake: besides the chain to the CA, the certificate has to
        // name this address.
        c.secure->set_verify_callback(ssl::host_name_verification("127.0.0.1"));
        co_await c.secure->async_handshake(ssl::stream_base::client, asio::use_awaitable);
      }
    } catch (const std::exception& e) {
      fail(std::string("connecting: ") + e.what());
    }
    // Outside the try, so a failed connection counts down too; otherwise the phase would last
    // until its time limit.
    done_one();
  }

  // A template because the plain socket and the TLS stream are unrelated types that share the
  // asynchronous read and write interface.
  template <class Stream>
  asio::awaitable<void> loop(Stream& stream, Connection& c, Clock::time_point start,
                             Clock::time_point end) {
    std::string buffer;
    for (;;) {
      const auto sent_at = Clock::now();
      // An error on one connection stops the others of this thread before their next request;
      // other threads run on to the end.
      if (sent_at >= end || !error_.empty()) co_return;
      co_await asio::async_write(stream, asio::buffer(c.request), asio::use_awaitable);
      // The read may take in bytes past the end byte; n counts up to and including it, so just
      // that part is checked and erased.
      const std::size_t n = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer),
                                                            load_.reply_end, asio::use_awaitable);
      const auto got_at = Clock::now();
      if (!load_.reply_ok(std::string_view(buffer).substr(0, n))) {
        fail("an unexpected reply");
        co_return;
      }
      buffer.erase(0, n);
      // The send time decides: with a 3000 ms window from 750 to 3750 ms, a request sent at 3749
      // and answered at 3752 counts, one sent at 749 does not.
      if (sent_at >= start) {
        c.latencies_us.push_back(
            std::chrono::duration<double, std::micro>(got_at - sent_at).count());
      }
    }
  }

  asio::awaitable<void> closed_loop(Connection& c, Clock::time_point start, Clock::time_point end) {
    try {
      if (c.secure) {
        co_await loop(*c.secure, c, start, end);
      } else {
        co_await loop(*c.plain, c, start, end);
      }
    } catch (const std::exception& e) {
      fail(std::string("requesting: ") + e.what());
    }
    done_one();
  }

  const Load& load_;
  ssl::context* tls_;
  // Declared before the timer and the connections, which are built on it and must be destroyed
  // first.
  asio::io_context io_{1};
  asio::steady_timer watch_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::size_t pending_ = 0;
  std::string error_;
};

// Runs `body(thread)` for every client thread on a thread of its own and waits for them all.
template <class F>
void on_each(std::vector<std::unique_ptr<ClientThread>>& threads, F body) {
  std::vector<std::thread> running;
  for (auto& t : threads) {
    running.emplace_back([&body, &t] {
      pthread_setname_np(pthread_self(), "load-client");
      body(*t);
    });
  }
  for (auto& r : running) r.join();
}

}  // namespace

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  // Ten values and p = 0.5 give index 5, the sixth smallest; p = 1 would give 10 and is held to 9.
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

Measured run_load(const Load& load) {
  ssl::context ctx(ssl::context::tls_client);
  if (load.ca_pem != nullptr) {
    ctx.add_certificate_authority(asio::buffer(*load.ca_pem));
    ctx.set_verify_mode(ssl::verify_peer);
  }
  // Four threads asked for one connection become one, so no thread is left without a connection.
  const int thread_count = std::clamp(load.threads, 1, std::max(1, load.connections));
  std::vector<std::unique_ptr<ClientThread>> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.push_back(std::make_unique<ClientThread>(load, load.ca_pem ? &ctx : nullptr));
  }
  for (int i = 0; i < load.connections; ++i)
    threads[static_cast<std::size_t>(i % thread_count)]->add(i);

  Measured m;
  const auto first_error = [&] {
    for (const auto& t : threads) {
      if (!t->error().empty()) return t->error();
    }
    return std::string();
  };
  on_each(threads, [](ClientThread& t) { t.connect(); });
  m.error = first_error();
  if (!m.error.empty()) return m;

  // Taken after every connection is up, so handshakes use up none of the warm-up, and shared by
  // all threads.
  const auto start = Clock::now() + load.measure / 4;  // a quarter of warm-up first
  const auto end = start + load.measure;
  on_each(threads, [&](ClientThread& t) { t.measure(start, end); });
  // No early return here: after an error the figures still cover the round trips recorded so far.
  m.error = first_error();
  std::vector<double> all;
  for (const auto& t : threads) t->collect(all);
  m.rps = static_cast<double>(all.size()) / std::chrono::duration<double>(load.measure).count();
  m.p50_us = percentile(all, 0.50);
  m.p99_us = percentile(all, 0.99);
  return m;
}

}  // namespace tarnsock_bench
