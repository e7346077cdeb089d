#include "brindle/segment/reader.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>

#include "brindle/coding.h"
#include "brindle/segment/meta.h"
#include "fsio/buffered.h"

namespace brindle::segment::reader {

std::uint64_t blob_checksum(std::string_view key, std::string_view stored) {
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  XXH3_64bits_update(&state, key.data(), key.size());
  XXH3_64bits_update(&state, stored.data(), stored.size());
  return XXH3_64bits_digest(&state);
}

namespace {

// Room for the key when a whole record is read at once; longer keys take the general path.
constexpr std::uint64_t KEY_ALLOWANCE = 256;
// The largest value size for which a whole record is read at once. A caller that does not know
// the size passes a bound far above it, and must not make a small blob cost a large read.
constexpr std::uint64_t MAX_SINGLE_READ = 1 << 20;

// Reads the record at `offset` in one call, into one block that its key and value then share,
// when the caller's value size says it is larger than the read buffer. Absent whenever the record
// is anything but a whole, well-formed blob within the bytes read: the general path then reads it
// again and tells exactly what is wrong.
Result<std::optional<Blob>> read_whole(fsio::ReadFile& file, std::uint64_t offset,
                                       std::uint64_t data_end, std::uint64_t max_value_size) {
  if (offset >= data_end || max_value_size > MAX_SINGLE_READ) return std::nullopt;
  const std::uint64_t want =
      std::min(RECORD_OVERHEAD + KEY_ALLOWANCE + max_value_size, data_end - offset);
  if (want <= READ_BUFFER_SIZE) return std::nullopt;
  Slice record = Slice::for_overwrite(want);
  auto got = file.read_at(offset, record.mutable_data(), want);
  if (!got) return error::io_failure(got.error());
  const std::string_view bytes(record.data(), *got);
  if (bytes.size() < 18 || bytes.substr(0, 8) != BLOB_MAGIC) return std::nullopt;
  const std::uint64_t checksum = coding::get_be(bytes.substr(8, 8), 8);
  const std::uint64_t key_len = coding::get_be(bytes.substr(16, 2), 2);
  if (18 + key_len + 4 > bytes.size()) return std::nullopt;
  const std::uint64_t stored_len = coding::get_be(bytes.substr(18 + key_len, 4), 4);
  const std::uint64_t length = RECORD_OVERHEAD + key_len + stored_len;
  if (length > bytes.size()) return std::nullopt;  // also bounds it by the data region
  Slice key = record.sub(18, key_len);
  Slice stored = record.sub(18 + key_len + 4, stored_len);
  std::uint64_t sum = blob_checksum(key, stored);
  if (sum != checksum) return std::unexpected(error::Error::invalid_checksum(checksum, sum));
  return Blob{std::move(key), std::move(stored), offset + length};
}

}  // namespace

Result<std::optional<Blob>> read_blob(fsio::ReadFile& file, std::uint64_t offset,
                                      std::uint64_t data_end,
                                      const compression::Compressor* compressor,
                                      std::uint64_t max_value_size) {
  using R = Result<std::optional<Blob>>;
  auto whole = read_whole(file, offset, data_end, max_value_size);
  if (!whole) return std::unexpected(whole.error());
  if (*whole) {
    Blob& blob = **whole;
    if (compressor == nullptr) return std::move(*whole);
    auto value = compressor->decompress(std::move(blob.value), max_value_size);
    if (!value) return std::unexpected(value.error());
    blob.value = std::move(*value);
    return std::move(*whole);
  }
  auto not_a_blob = []() -> R {
    return std::unexpected(error::Error::from_decode(error::DecodeError::invalid_header("Blob")));
  };
  // The file ending inside a fixed-width field leaves no record there.
  auto field = [&](IoError e) -> R {
    if (e.is_eof()) return std::nullopt;
    return error::io_failure(std::move(e));
  };

  fsio::BufferedReader in(file, offset, READ_BUFFER_SIZE);
  char head[8];
  if (auto r = in.read_exact(head, 8); !r) return error::io_failure(r.error());
  std::string_view magic(head, 8);
  if (magic == meta::METADATA_MAGIC) return std::nullopt;
  if (magic != BLOB_MAGIC || offset >= data_end) return not_a_blob();
  // Room left in the data region after the fixed fields of this record.
  std::uint64_t room = data_end - offset;
  room = room < RECORD_OVERHEAD ? 0 : room - RECORD_OVERHEAD;

  char fixed[10];
  if (auto r = in.read_exact(fixed, 10); !r) return field(r.error());
  const std::uint64_t checksum = coding::get_be(std::string_view(fixed, 8), 8);
  const std::uint64_t key_len = coding::get_be(std::string_view(fixed + 8, 2), 2);
  if (key_len > room) return error::io_failure(IoError::eof());
  Slice key = Slice::for_overwrite(key_len);
  if (auto r = in.read_exact(key.mutable_data(), key_len); !r) return error::io_failure(r.error());

  if (auto r = in.read_exact(fixed, 4); !r) return field(r.error());
  const std::uint64_t stored_len = coding::get_be(std::string_view(fixed, 4), 4);
  if (stored_len > room - key_len) return error::io_failure(IoError::eof());
  Slice stored = Slice::for_overwrite(stored_len);
  if (auto r = in.read_exact(stored.mutable_data(), stored_len); !r)
    return error::io_failure(r.error());

  std::uint64_t got = blob_checksum(key, stored);
  if (got != checksum) return std::unexpected(error::Error::invalid_checksum(checksum, got));
  const std::uint64_t end = in.position();
  if (compressor == nullptr) return Blob{std::move(key), std::move(stored), end};
  auto value = compressor->decompress(std::move(stored), max_value_size);
  if (!value) return std::unexpected(value.error());
  return Blob{std::move(key), std::move(*value), end};
}

}  // namespace brindle::segment::reader
