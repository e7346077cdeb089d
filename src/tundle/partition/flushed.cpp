/*
 * Turns a flushed seqno into the bytes of its marker and back. Decoding settles magic, version and
 * exact size first, so the reads that follow stay within the bytes, and only then compares the
 * checksum.
 */
#include "tundle/partition/flushed.h"

#include <xxhash.h>

#include "sedgeline/coding.h"

namespace tundle::partition::flushed {

namespace {

constexpr std::string_view MAGIC = "TND";

std::unexpected<error::Error> not_a_marker() {
  return std::unexpected(
      error::Error(sedgeline::coding::DecodeError::invalid_header("FlushedSeqno")));
}

}  // namespace

std::string encode(sedgeline::SeqNo seqno) {
  std::string out(MAGIC);
  out.push_back(static_cast<char>(VERSION));
  sedgeline::coding::ByteWriter w(out);
  w.u64(seqno);
  // Hashes the twelve bytes so far: 3 of magic, 1 of version, 8 of seqno. The hash is computed
  // before u64 appends it, so it does not cover itself.
  w.u64(XXH3_64bits(out.data(), out.size()));
  return out;
}

Result<Marker> decode(std::string_view bytes) {
  if (bytes.size() < UNCHECKED_SIZE || bytes.substr(0, MAGIC.size()) != MAGIC) {
    return not_a_marker();
  }
  const auto version = static_cast<std::uint8_t>(bytes[MAGIC.size()]);
  // An unknown version gets the size 12 here; the version test below refuses it.
  const std::size_t size = version == VERSION ? SIZE : UNCHECKED_SIZE;
  if ((version != VERSION && version != UNCHECKED_VERSION) || bytes.size() != size) {
    return not_a_marker();
  }
  sedgeline::coding::ByteReader r(bytes.substr(MAGIC.size() + 1));
  TUNDLE_TRY(seqno, r.u64());
  if (version == UNCHECKED_VERSION) return Marker{seqno, false};
  TUNDLE_TRY(stored, r.u64());
  const std::uint64_t computed = XXH3_64bits(bytes.data(), UNCHECKED_SIZE);
  if (stored != computed) {
    return std::unexpected(sedgeline::error::Error::invalid_checksum(
        sedgeline::Checksum{stored}, sedgeline::Checksum{computed}));
  }
  return Marker{seqno, true};
}

}  // namespace tundle::partition::flushed
