#pragma once
// Buffered access to a file, each side with a buffer of its own: BufferedWriter appends (the
// output of segment writers), BufferedReader reads forward from an offset (record walks). Reads
// and writes larger than the buffer go straight to the file.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fsio/file_system.h"

namespace fsio {

class BufferedWriter {
 public:
  BufferedWriter(std::unique_ptr<WriteFile> file, std::size_t capacity);
  IoResult<void> write(std::string_view bytes);
  IoResult<void> flush();
  // Flushes, then syncs data and metadata.
  IoResult<void> sync();
  IoResult<void> close();
  // Bytes written so far, buffered ones included.
  std::uint64_t position() const { return position_; }

 private:
  std::unique_ptr<WriteFile> file_;
  std::string buffer_;
  std::size_t capacity_;
  std::uint64_t position_ = 0;
};

class BufferedReader {
 public:
  BufferedReader(ReadFile& file, std::uint64_t offset, std::size_t capacity);
  // Exactly n bytes, or an unexpected-end error when the file ends first.
  IoResult<void> read_exact(char* out, std::size_t n);
  // The file offset of the next byte to be read.
  std::uint64_t position() const { return buffer_offset_ + pos_; }

 private:
  ReadFile& file_;
  std::uint64_t buffer_offset_;  // file offset of buffer_[0]
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace fsio
