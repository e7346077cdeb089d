/*
 * Starts redis-server as a child process and hands it out only once the server answering on the
 * chosen port reports that child's process id. For each port it tries, start() forks the server,
 * then alternates between a waitpid that notices an early end and an INFO query through ask(). A
 * child that is turned down is killed and reaped before the next try, while an accepted one
 * belongs to the RedisPeer, whose destructor ends it.
 */
#include "redis_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "testkit/ports.h"

namespace tarnsock_bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Owns a descriptor, so that every early return in ask() closes the socket.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// True also when poll reports an error or hang-up, so callers check the socket afterwards. Less
// than a whole millisecond left counts as expired, and a negative rest must not reach poll, which
// would wait without limit.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) == 1;
}

// Sends an inline command to 127.0.0.1:`port` and returns the body of the bulk-string reply;
// nothing when no such reply came by `deadline`.
std::optional<std::string> ask(std::uint16_t port, std::string_view command,
                               Clock::time_point deadline) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !wait_for(fd.get(), POLLOUT, deadline)) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    // A failed connect makes the socket writable as well; only SO_ERROR tells the two apart.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return std::nullopt;
    }
  }
  const std::string line = std::string(command) + "\r\n";
  // MSG_NOSIGNAL keeps a peer that has already closed from ending the benchmark with SIGPIPE. A
  // partial send counts as failure.
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    return std::nullopt;
  }
  std::string in;
  for (;;) {
    // "$<length>\r\n<body>\r\n"
    if (const std::size_t eol = in.find("\r\n"); eol != std::string::npos) {
      // For "$5\r\nhello\r\n", eol is 2 and length 5, so 11 bytes are needed and the body starts
      // at 4. An error reply or the null reply "$-1" does not parse and gives nothing.
      std::size_t length = 0;
      const auto [end, ec] = std::from_chars(in.data() + 1, in.data() + eol, length);
      if (in[0] != '$' || ec != std::errc() || end != in.data() + eol) return std::nullopt;
      if (in.size() >= eol + 2 + length + 2) return in.substr(eol + 2, length);
    }
    if (!wait_for(fd.get(), POLLIN, deadline)) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

// The process id a redis INFO reply names.
std::optional<pid_t> reported_pid(const std::string& info) {
  constexpr std::string_view FIELD = "process_id:";
  const std::size_t at = info.find(FIELD);
  if (at == std::string::npos) return std::nullopt;
  pid_t pid = 0;
  const char* from = info.data() + at + FIELD.size();
  if (std::from_chars(from, info.data() + info.size(), pid).ec != std::errc()) return std::nullopt;
  return pid;
}

// Returns the child's id, or -1 when fork fails; the child itself never returns from here. Linux
// sends the death signal when the thread that forked ends, so that thread has to outlive the
// server.
pid_t spawn_server(std::uint16_t port) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Ends with the benchmark, however the benchmark ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no signal would ever come; a changed parent id
  // reveals that.
  if (::getppid() != parent) std::_Exit(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::dup2(null, 2);
  const std::string p = std::to_string(port);
  ::execlp("redis-server", "redis-server", "--port", p.c_str(), "--bind", "127.0.0.1", "--save", "",
           "--appendonly", "no", "--daemonize", "no", nullptr);
  // Reached only when exec failed; start() reads 127 as a server that cannot be run and does not
  // try again.
  std::_Exit(127);
}

void end_server(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::expected<RedisPeer, std::string> RedisPeer::start() {
  std::string why;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint16_t port = testkit::free_port();
    const pid_t pid = spawn_server(port);
    if (pid < 0) return std::unexpected("could not fork for redis-server");
    const auto deadline = Clock::now() + 5s;
    for (;;) {
      int status = 0;
      // A child found ended here is already reaped, so this branch must not call end_server.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
          return std::unexpected("redis-server could not be run (is it installed?)");
        }
        // Most likely the port was taken between its choice and the server's bind.
        why = "redis-server ended at start on port " + std::to_string(port);
        break;
      }
      if (Clock::now() >= deadline) {
        end_server(pid);
        why = "redis-server did not answer on port " + std::to_string(port) + " within 5 s";
        break;
      }
      // Capped at 500 ms so that a peer which accepts but stays silent cannot hold up the next
      // check on the child.
      const auto info = ask(port, "INFO server", std::min(deadline, Clock::now() + 500ms));
      if (info) {
        if (reported_pid(*info) == pid) return RedisPeer(pid, port);
        end_server(pid);
        why = "another server answers on port " + std::to_string(port);
        break;
      }
      // A refused connection returns immediately, and without the pause the loop would spin while
      // redis starts.
      std::this_thread::sleep_for(20ms);
    }
  }
  return std::unexpected(why);
}

RedisPeer::RedisPeer(RedisPeer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), port_(other.port_) {}

RedisPeer::~RedisPeer() {
  // A moved-from peer holds -1, and kill(-1) would signal every process this user may signal.
  if (pid_ > 0) end_server(pid_);
}

}  // namespace tarnsock_bench
