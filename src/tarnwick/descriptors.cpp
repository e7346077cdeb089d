#include "tarnwick/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "tarnwick/fatal.h"
#include "tarnwick/state/devices.h"

namespace tarnwick {
namespace {

// Descriptors of everything but the API connections: the database's open segment files at most,
// and a share for its journals, the devices, the runtime, the listeners, the address watcher and
// the standard streams.
constexpr std::uint64_t OTHERS = state::Devices::MAX_DATABASE_DESCRIPTORS + 256;

}  // namespace

void open_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest descriptor free: this one, the ones below it being open by now.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened == fd) continue;
    const int error = errno;
    if (opened >= 0) ::close(opened);
    fatal_stop("start-up", "standard descriptor " + std::to_string(fd) +
                               " is closed, and /dev/null cannot be opened in its place: " +
                               std::generic_category().message(opened >= 0 ? EBADF : error));
  }
}

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

ApiConnections api_connections_within(std::uint64_t limit) {
  const std::uint64_t wanted = DEFAULT_API_CONNECTIONS.sdk + DEFAULT_API_CONNECTIONS.http;
  if (limit >= OTHERS + wanted) return DEFAULT_API_CONNECTIONS;
  const auto quarter = [&](std::size_t default_bound) {
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(limit / 4 * default_bound / wanted, 1, default_bound));
  };
  return {quarter(DEFAULT_API_CONNECTIONS.sdk), quarter(DEFAULT_API_CONNECTIONS.http)};
}

}  // namespace tarnwick
