#include "sdk_lockouts.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "crowd.h"
#include "icd/tarnsock.h"
#include "probe.h"

namespace hostile {

namespace {

namespace tsi = tarnwick_api_icd::tarnsock;
using namespace std::chrono_literals;
using tarnwick::api::tarnsock::testing::TestClient;

double seconds_since(Clock::time_point from, Clock::time_point t) {
  return std::chrono::duration<double>(t - from).count();
}

// What a newcomer meets while an attack holds the socket API: every 100 ms a ping on a new
// connection, allowed 1 s, from the start of the attack. The longest run of failures is the time
// newcomers were locked out; it ends at the first ping answered after it.
class Newcomers {
 public:
  explicit Newcomers(std::uint16_t port)
      : started_(Clock::now()), thread_([this, port] {
          for (auto next = started_; !stopping_; next += 100ms) {
            std::this_thread::sleep_until(next);
            const auto at = Clock::now();
            const bool ok = ping_once(port, nullptr, at + 1s);
            tries_.push_back({seconds_since(started_, at), ok});
          }
        }) {}
  ~Newcomers() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Clock::time_point started() const { return started_; }

  // "newcomers: 300 of 402 pings failed, longest run from 0.1 s to 30.1 s (30.0 s)" (or "until
  // the end"), or that all were answered.
  std::string outage() {
    stop();
    if (tries_.empty()) return "newcomers: no ping tried";
    double from = -1, longest_from = -1, longest = 0;
    bool recovered = true;
    for (std::size_t i = 0; i <= tries_.size(); ++i) {
      const bool ok = i == tries_.size() || tries_[i].ok;
      const double at = i == tries_.size() ? tries_.back().at_s : tries_[i].at_s;
      if (!ok && from < 0) from = at;
      if (ok && from >= 0) {
        if (at - from >= longest) {
          longest = at - from;
          longest_from = from;
          recovered = i < tries_.size();
        }
        from = -1;
      }
    }
    const std::size_t failed = static_cast<std::size_t>(
        std::count_if(tries_.begin(), tries_.end(), [](const Try& t) { return !t.ok; }));
    if (failed == 0) return fmt::format("newcomers: {} pings, all answered", tries_.size());
    return fmt::format("newcomers: {} of {} pings failed, longest run from {:.1f} s {} ({:.1f} s)",
                       failed, tries_.size(), longest_from,
                       recovered ? fmt::format("to {:.1f} s", longest_from + longest)
                                 : std::string("until the end"),
                       longest);
  }

 private:
  struct Try {
    double at_s;
    bool ok;
  };
  const Clock::time_point started_;
  std::atomic<bool> stopping_{false};
  std::vector<Try> tries_;  // by the thread, read once it has ended
  std::thread thread_;
};

// `count` connections that each sent the first byte of a frame (05) and stay. While they are being
// placed (the first 3 s), one the server closes (refused while a probe held a place, or evicted
// before its byte was read) is replaced; from then on none is: the attacker stays, it does not
// come back. One thread watches them for the server's closes.
class PartialFrames {
 public:
  PartialFrames(std::uint16_t port, int count, Clock::time_point started) : started_(started) {
    const auto placing_ends = Clock::now() + 3s;
    std::vector<int> fds;
    while (Clock::now() < placing_ends) {
      while (static_cast<int>(fds.size()) < count) {
        const int fd = connect_and_send(port);
        if (fd < 0) break;
        fds.push_back(fd);
      }
      std::this_thread::sleep_for(200ms);
      std::erase_if(fds, [](int fd) {
        if (!closed(fd)) return false;
        ::close(fd);
        return true;
      });
    }
    held_ = static_cast<int>(fds.size());
    watcher_ = std::thread([this, fds = std::move(fds)]() mutable { watch(std::move(fds)); });
  }
  ~PartialFrames() {
    stopping_ = true;
    if (watcher_.joinable()) watcher_.join();
  }

  // Stops watching and closes the connections left; what was seen.
  std::string end() {
    stopping_ = true;
    if (watcher_.joinable()) watcher_.join();
    std::string note = fmt::format("{} held", held_);
    if (cut_ > 0) {
      note += fmt::format(", {} closed by the server (first at {:.1f} s, last at {:.1f} s)", cut_,
                          first_cut_s_, last_cut_s_);
    }
    return note;
  }

 private:
  static int connect_and_send(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char first = 0x05;
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, &first, 1, MSG_NOSIGNAL) != 1) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }
  static bool closed(int fd) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  void watch(std::vector<int> fds) {
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN | POLLRDHUP, 0});
    while (!stopping_ && !polled.empty()) {
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      std::erase_if(polled, [this](const pollfd& p) {
        if (p.revents == 0 || !closed(p.fd)) return false;
        const double at = seconds_since(started_, Clock::now());
        if (cut_++ == 0) first_cut_s_ = at;
        last_cut_s_ = at;
        ::close(p.fd);
        return true;
      });
    }
    for (const pollfd& p : polled) ::close(p.fd);
  }

  const Clock::time_point started_;
  int held_ = 0;
  std::atomic<bool> stopping_{false};
  int cut_ = 0;  // by the watcher, read once it has ended
  double first_cut_s_ = 0, last_cut_s_ = 0;
  std::thread watcher_;
};

// A client following a topic: the readings it got, and when the server closed it (if it did).
struct Follow {
  int readings = 0;
  double closed_s = -1;
  std::string failed;  // why it could not start
};

void follow(std::uint16_t port, const tsi::StreamStartRequest& topic, bool half_close,
            const Window& w, Clock::time_point started, Follow& out) {
  try {
    TestClient c = TestClient::plain(port);
    const auto reply = c.call<tsi::StartStreamEndpoint>(topic);
    if (reply.index() != 0) {
      out.failed = fmt::format("start answered with tag {}", reply.index());
      return;
    }
    if (half_close) c.shutdown_write();
    std::string buffer;
    while (!w.over()) {
      const bool closed = c.read_to_close(buffer, 200ms);
      while (const auto frame = take_sdk_frame(buffer)) {
        out.readings += frame->header.key == velloc_rpc::header::VarKey(tsi::STREAM_KEY);
      }
      if (closed) {
        out.closed_s = seconds_since(started, Clock::now());
        return;
      }
    }
  } catch (const std::exception& e) {
    out.failed = e.what();
  }
}

std::string follow_text(const char* who, const Follow& f) {
  if (!f.failed.empty()) return fmt::format("{}: {}", who, f.failed);
  const std::string end = f.closed_s < 0
                              ? std::string("open at the end")
                              : fmt::format("closed by the server at {:.1f} s", f.closed_s);
  return fmt::format("{}: {} readings, {}", who, f.readings, end);
}

}  // namespace

std::string sdk_partial_frames(const Service& s, const Window& w, int connections) {
  Newcomers newcomers(s.sdk_port());
  PartialFrames attackers(s.sdk_port(), connections, newcomers.started());
  const Window held{std::max(w.end, newcomers.started() + 40s), w.abort};
  held.wait();
  return attackers.end() + "; " + newcomers.outage();
}

std::string sdk_stream_crowd(const Service& s, const Target& t, const Window& w, int connections) {
  Newcomers newcomers(s.sdk_port());
  const tsi::StreamStartRequest topic{t.serial, t.temperature.path, t.temperature.key};
  Follow plain, half;
  std::thread a([&] { follow(s.sdk_port(), topic, false, w, newcomers.started(), plain); });
  std::thread b([&] { follow(s.sdk_port(), topic, true, w, newcomers.started(), half); });
  // Both streams under way before the crowd comes.
  std::this_thread::sleep_for(1s);
  Crowd crowd({s.sdk_port(), connections});
  w.wait();
  a.join();
  b.join();
  crowd.close();
  return follow_text("follower", plain) + "; " + follow_text("half-closed follower", half) +
         "; crowd " + describe(crowd.counts()) + "; " + newcomers.outage();
}

}  // namespace hostile
