#pragma once
// fsio::Fd owns one file descriptor and closes it when it goes; the helpers around it are the
// system calls every file of the stack needs done completely: a write of all the bytes (retried
// when a call writes part of them or a signal interrupts it) and a sync (retried when
// interrupted). Errors name the file they were about.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "fsio/io_error.h"

namespace fsio {

// How much of a file a sync makes durable.
enum class SyncMode : std::uint8_t {
  Data,  // the file's data and what is needed to read it back (fdatasync)
  All,   // its data and all of its metadata (fsync)
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor, ignoring a failure (the descriptor is gone either way).
  void reset();
  // Closes the descriptor and reports a failure, which can be the first sign that written bytes
  // did not make it.
  IoResult<void> close(const std::filesystem::path& path);

 private:
  int fd_ = -1;
};

// Writes all of `bytes` at the file position, or at `offset` with pwrite.
IoResult<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path);
IoResult<void> write_all_at(int fd, std::uint64_t offset, std::string_view bytes,
                            const std::filesystem::path& path);
IoResult<void> sync_fd(int fd, SyncMode mode, const std::filesystem::path& path);

}  // namespace fsio
