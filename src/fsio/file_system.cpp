/*
 * Holds the shared parts of ReadFile and FileSystem: an empty whole() and the reads built on the
 * virtual calls.
 */
#include "fsio/file_system.h"

namespace fsio {

const Slice& ReadFile::whole() const {
  static const Slice none;
  return none;
}

IoResult<void> ReadFile::read_exact_at(std::uint64_t offset, char* buf, std::size_t n) {
  auto got = read_at(offset, buf, n);
  if (!got) return std::unexpected(got.error());
  if (*got != n) return std::unexpected(IoError::eof());
  return {};
}

IoResult<std::string> FileSystem::read_file(const std::filesystem::path& path) {
  auto file = open_read(path);
  if (!file) return std::unexpected(file.error());
  auto size = (*file)->size();
  if (!size) return std::unexpected(size.error());
  std::string out(*size, '\0');
  auto got = (*file)->read_at(0, out.data(), out.size());
  if (!got) return std::unexpected(got.error());
  // The file may have shrunk since size() was asked; this cuts off the zeros past what was read.
  out.resize(*got);
  return out;
}

}  // namespace fsio
