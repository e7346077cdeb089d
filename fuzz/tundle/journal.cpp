// The journal as recovery reads it: every batch the reader accepts, up to its end or its first
// refusal, from a file that may be cut back on the way. Each input is read twice: as it is, and
// with the checksum of every End marker made to match the Items before it, so that mutations
// reach the batches behind a damaged one instead of stopping at the first checksum.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <string>
#include <string_view>

#include "fsio/file_system.h"
#include "tundle/journal/marker.h"
#include "tundle/journal/reader.h"

namespace {

namespace marker = tundle::journal::marker;

std::uint64_t be(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

// Walks the bytes as the writer lays out markers and writes into each End the checksum of the
// Items since the Start before it. A byte that opens no whole marker is stepped over.
std::string with_valid_checksums(std::string_view input) {
  std::string bytes(input);
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t left = bytes.size() - at;
    std::size_t length = 0;
    switch (static_cast<std::uint8_t>(bytes[at])) {
      case marker::START:
        length = left >= marker::START_SIZE ? marker::START_SIZE : 0;
        if (length != 0) XXH3_64bits_reset(&state);
        break;
      case marker::ITEM: {
        if (left < 3) break;
        const std::size_t name = static_cast<std::uint8_t>(bytes[at + 2]);
        if (left < 3 + name + 2) break;
        const std::size_t key = be(bytes, at + 3 + name, 2);
        if (left < 3 + name + 2 + key + 4) break;
        const std::size_t value = be(bytes, at + 3 + name + 2 + key, 4);
        if (left - (marker::ITEM_OVERHEAD + name + key) < value) break;
        length = marker::ITEM_OVERHEAD + name + key + value;
        XXH3_64bits_update(&state, bytes.data() + at, length);
        break;
      }
      case marker::END: {
        if (left < marker::END_SIZE) break;
        std::uint64_t sum = XXH3_64bits_digest(&state);
        for (int i = 8; i >= 1; --i, sum >>= 8) bytes[at + i] = static_cast<char>(sum & 0xff);
        XXH3_64bits_reset(&state);
        length = marker::END_SIZE;
        break;
      }
      default:
        break;
    }
    at += length == 0 ? 1 : length;
  }
  return bytes;
}

// Reads the journal in `bytes` as recovery does and checks what it leaves: a journal read to its
// end is cut back to its last verified batch; one refused is not cut at all.
void read_journal(std::string_view bytes, bool is_last) {
  const int fd = ::memfd_create("journal", 0);
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  auto file_size = [fd] {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : ~std::uint64_t{0};
  };
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (auto file = tundle::journal::reader::JournalReader::open(*fsio::os(), path)) {
    tundle::journal::reader::JournalBatchReader reader(std::move(*file), is_last);
    // Each batch takes bytes of the file: more batches than bytes is a reader that spins.
    for (std::size_t batches = 0;; ++batches) {
      if (batches > written) __builtin_trap();
      auto batch = reader.next();
      if (!batch) {
        if (file_size() != written) __builtin_trap();
        break;
      }
      if (!*batch) {
        if (file_size() != reader.last_valid_end()) __builtin_trap();
        break;
      }
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte chooses whether this is the newest journal; the rest is the file.
  if (size == 0) return 0;
  const bool is_last = (data[0] & 1) != 0;
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  read_journal(file, is_last);
  read_journal(with_valid_checksums(file), is_last);
  return 0;
}
