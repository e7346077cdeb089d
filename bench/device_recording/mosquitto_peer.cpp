#include "mosquitto_peer.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "testkit/files.h"
#include "testkit/ports.h"

namespace device_recording_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int NOT_RUN = 127;

// Starts `argv` with `in` and `out` as its standard input and output (-1: /dev/null); it is
// killed when the benchmark ends.
pid_t start(const std::vector<std::string>& argv, int in, int out) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) std::_Exit(1);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(in >= 0 ? in : null, 0);
  ::dup2(out >= 0 ? out : null, 1);
  ::dup2(null, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  std::_Exit(NOT_RUN);
}

// A child that is killed and waited for when this goes.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { end(); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Its exit status once it has ended; none while it runs.
  std::optional<int> ended() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_;
};

std::uint64_t lines_in(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  std::uint64_t lines = 0;
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    lines +=
        static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + in.gcount(), '\n'));
  }
  return lines;
}

// A QoS 1 publisher of a counter on "bench/count", as fast as the broker acknowledges: at most
// IN_FLIGHT messages unacknowledged (libmosquitto's own window), so none waits in the client.
class Publisher {
 public:
  static constexpr std::uint64_t IN_FLIGHT = 20;

  explicit Publisher(std::uint16_t port) : client_(mosquitto_new(nullptr, true, this)) {
    if (client_ == nullptr) return;
    mosquitto_publish_callback_set(client_, [](mosquitto*, void* self, int) {
      auto& p = *static_cast<Publisher*>(self);
      {
        std::lock_guard lock(p.mutex_);
        ++p.acked_;
      }
      p.room_.notify_one();
    });
    connected_ = mosquitto_connect(client_, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS &&
                 mosquitto_loop_start(client_) == MOSQ_ERR_SUCCESS;
  }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  ~Publisher() {
    if (client_ == nullptr) return;
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
  }

  bool connected() const { return connected_; }
  // Publishes until `stop`.
  void run(const std::atomic<bool>& stop) {
    std::uint64_t sent = 0;
    for (std::uint32_t n = 0; !stop; ++n) {
      {
        std::unique_lock lock(mutex_);
        if (!room_.wait_for(lock, 1s, [&] { return sent - acked_ < IN_FLIGHT; })) return;
      }
      const std::string payload = std::to_string(n);
      if (mosquitto_publish(client_, nullptr, "bench/count", static_cast<int>(payload.size()),
                            payload.data(), 1, false) != MOSQ_ERR_SUCCESS) {
        return;
      }
      ++sent;
    }
  }
  std::uint64_t acked() const {
    std::lock_guard lock(mutex_);
    return acked_;
  }

 private:
  mosquitto* client_;
  bool connected_ = false;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::uint64_t acked_ = 0;
};

}  // namespace

std::expected<PeerRates, std::string> measure_mosquitto(const fs::path& dir,
                                                        std::chrono::seconds length) {
  const std::uint16_t port = testkit::free_port();
  const std::string p = std::to_string(port);
  const fs::path config = dir / "mosquitto.conf";
  testkit::write_file(config,
                      "listener " + p + " 127.0.0.1\nallow_anonymous true\npersistence false\n");
  Child broker(start({"mosquitto", "-c", config.string()}, -1, -1));
  for (const auto deadline = Clock::now() + 5s;;) {
    if (const auto status = broker.ended()) {
      return std::unexpected(*status == NOT_RUN ? "mosquitto could not be run (is it installed?)"
                                                : "mosquitto ended at start on port " + p);
    }
    if (testkit::accepts(port)) break;
    if (Clock::now() >= deadline) return std::unexpected("mosquitto did not answer within 5 s");
    std::this_thread::sleep_for(20ms);
  }

  const fs::path received = dir / "mosquitto-received";
  const int file = ::open(received.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) return std::unexpected("could not create " + received.string());
  Child subscriber(start(
      {"mosquitto_sub", "-h", "127.0.0.1", "-p", p, "-q", "1", "-t", "bench/count"}, -1, file));
  ::close(file);
  std::this_thread::sleep_for(300ms);  // subscribed before the first message

  mosquitto_lib_init();
  std::optional<PeerRates> rates;
  {
    Publisher publisher(port);
    if (!publisher.connected()) {
      mosquitto_lib_cleanup();
      return std::unexpected("the publisher could not connect to mosquitto");
    }
    std::atomic<bool> stop{false};
    std::thread publishing([&] { publisher.run(stop); });
    std::this_thread::sleep_for(200ms);
    const auto started = Clock::now();
    const std::uint64_t acked_before = publisher.acked(), received_before = lines_in(received);
    std::this_thread::sleep_for(length);
    const std::uint64_t acked_after = publisher.acked(), received_after = lines_in(received);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    stop = true;
    publishing.join();
    rates = PeerRates{static_cast<double>(acked_after - acked_before) / seconds,
                      static_cast<double>(received_after - received_before) / seconds};
  }
  mosquitto_lib_cleanup();

  if (rates->recorded == 0) {
    return std::unexpected(subscriber.ended() == NOT_RUN ? "mosquitto_sub could not be run"
                                                         : "no message reached the subscriber");
  }
  return *rates;
}

}  // namespace device_recording_bench
