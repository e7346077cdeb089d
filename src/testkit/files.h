#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

// Folders and whole files for tests. A helper that cannot do its part throws, so that the test
// fails where the fixture broke instead of at a confusing later check.
namespace testkit {

namespace detail {

// A death-test child runs its test again from the start and ends without running destructors (a
// fatal stop is _Exit), so a folder it made would outlive it. Its folders go below one folder per
// parent process instead, which the parent removes when it ends.
inline std::filesystem::path death_test_children_folder(pid_t parent) {
  return std::filesystem::temp_directory_path() /
         ("tarnwick-test-children." + std::to_string(parent));
}

inline std::filesystem::path temp_root() {
  if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
    return std::filesystem::temp_directory_path();
  }
  std::filesystem::path root = death_test_children_folder(::getppid());
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot make " + root.string() + ": " + std::strerror(errno));
  }
  return root;
}

struct DeathTestChildrenSweeper {
  ~DeathTestChildrenSweeper() {
    std::error_code ec;
    std::filesystem::remove_all(death_test_children_folder(::getpid()), ec);
  }
};
inline DeathTestChildrenSweeper death_test_children_sweeper;

}  // namespace detail

// A fresh folder (mode 0700) below the system's temporary folder, removed with everything in it
// when the guard goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tarnwick-test") {
    std::string pattern = (detail::temp_root() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary folder " + pattern + ": " +
                               std::strerror(errno));
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the file's content with `bytes`, making the folders above it as needed.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// The permission bits of the file or folder (setuid, setgid and sticky bits included).
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    throw std::runtime_error("cannot stat " + p.string() + ": " + std::strerror(errno));
  }
  return st.st_mode & 07777;
}

}  // namespace testkit
