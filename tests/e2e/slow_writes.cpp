// Loaded into the service (LD_PRELOAD) by end-to-end tests that need a slow disk: writes to a file
// whose path holds SLOW_WRITES_MATCH take as long as SLOW_WRITES_BPS bytes a second would, as on a
// disk that has all but stopped taking them. Other files, and a run without both variables, are
// left alone.

#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool slowed(int fd) {
  const char* match = std::getenv("SLOW_WRITES_MATCH");
  if (match == nullptr || *match == '\0') return false;
  char link[32];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return std::strstr(path, match) != nullptr;
}

// Sleeps as long as `bytes` take at the rate asked for; errno is left as it was.
void take_time(int fd, std::size_t bytes) {
  const int saved = errno;
  const char* rate_text = std::getenv("SLOW_WRITES_BPS");
  const double rate = rate_text != nullptr ? std::atof(rate_text) : 0;
  if (rate > 0 && slowed(fd)) {
    const double seconds = static_cast<double>(bytes) / rate;
    const auto whole = static_cast<std::time_t>(seconds);
    timespec left{whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  errno = saved;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, std::size_t count) {
  static const auto real = next<ssize_t (*)(int, const void*, std::size_t)>("write");
  take_time(fd, count);
  return real(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, std::size_t count, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, std::size_t, off_t)>("pwrite");
  take_time(fd, count);
  return real(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, std::size_t count, off64_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, std::size_t, off64_t)>("pwrite64");
  take_time(fd, count);
  return real(fd, buf, count, offset);
}

}  // extern "C"
