// The journal as recovery reads it: every batch the reader accepts, up to its end or its first
// refusal, from a file that may be cut back on the way.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "tundle/journal/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte chooses whether this is the newest journal; the rest is the file.
  if (size == 0) return 0;
  const bool is_last = (data[0] & 1) != 0;
  const int fd = ::memfd_create("journal", 0);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < size - 1) {
    const ssize_t n = ::write(fd, data + 1 + written, size - 1 - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (auto file =
          tundle::journal::reader::JournalReader::open("/proc/self/fd/" + std::to_string(fd))) {
    tundle::journal::reader::JournalBatchReader reader(std::move(*file), is_last);
    // Each batch takes bytes of the file: more batches than bytes is a reader that spins.
    for (std::size_t batches = 0;; ++batches) {
      if (batches > size) __builtin_trap();
      auto batch = reader.next();
      if (!batch || !*batch) break;
    }
  }
  ::close(fd);
  return 0;
}
