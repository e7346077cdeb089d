/*
 * Splits storage between an index tree, searched by key, and a value log that holds long values,
 * so a read follows a handle only when the value is not inline. Inserts wrap values as inline
 * records; a flush decodes those records, moves the long ones to the value log and writes handles
 * in their place. Point reads and iterators share one step that turns a record back into user
 * bytes. A flushed segment counts as pending until it is registered, so segments must be
 * registered only after a flush has returned them.
 */
#include "sedgeline/blob_tree/blob_tree.h"

#include "sedgeline/blob_tree/compression.h"
#include "sedgeline/compaction/stream.h"
#include "sedgeline/fatal.h"

namespace sedgeline::blob_tree {

namespace {

using brindle::brindle::ValueLog;
using value::MaybeInlineValue;

// A handle that leads to no blob: an index value damaged, or files that do not belong together.
// The read fails; the tree goes on.
error::Error unmatched(std::string_view key, const brindle::handle::ValueHandle& handle) {
  auto e = brindle::error::Error::from_decode(brindle::error::DecodeError::invalid_header("Blob"));
  e.message = "value handle ([";
  // The key is printed as unsigned byte values, so the key "b" shows as [98] and bytes above 127
  // do not turn negative.
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i > 0) e.message += ", ";
    e.message += std::to_string(static_cast<std::uint8_t>(key[i]));
  }
  e.message += "] => " + handle.debug_string() + ") did not match any blob";
  return e;
}

// Inline bytes return at once, without the value log. For a handle there are two ways to fail: the
// lookup itself fails, or it works and finds nothing, which becomes an `unmatched` error naming
// the key.
Result<brindle::Slice> resolve(const ValueLog& blobs, std::string_view key,
                               const MaybeInlineValue& v) {
  if (const brindle::Slice* bytes = v.inline_bytes()) return *bytes;
  const value::Indirect& i = *v.indirect_value();
  auto found = blobs.get_with_prefetch(i.handle, i.size);
  if (!found) return std::unexpected(error::Error(std::move(found.error())).in_file("blobs"));
  if (!*found) return std::unexpected(unmatched(key, i.handle));
  return std::move(**found);
}

}  // namespace

Item resolve_value_handle(const ValueLog& blobs, Item item) {
  if (!item) return item;
  coding::ByteReader r(item->value);
  SEDGELINE_TRY(decoded, MaybeInlineValue::decode_from(r));
  SEDGELINE_TRY(user_value, resolve(blobs, item->key.user_key.view(), decoded));
  // Replaced only once resolving has worked; the key and its sequence number stay as the index
  // gave them.
  item->value = std::move(user_value);
  return item;
}

Result<BlobTree> BlobTree::open(config::Config config) {
  // Taken before `config` is moved away, since the leftovers are deleted through it after both
  // parts have opened.
  std::shared_ptr<fsio::FileSystem> files = config.file_system();
  fsio::Leftovers leftovers;
  SEDGELINE_TRY(tree, open(std::move(config), leftovers));
  SEDGELINE_CHECK(leftovers.remove(*files));
  return tree;
}

Result<BlobTree> BlobTree::open(config::Config config, fsio::Leftovers& leftovers) {
  config.tree_type(config::TreeType::Blob);
  SEDGELINE_TRY(tree, tree::Tree::open(config, leftovers));
  brindle::brindle::Config blobs_config;
  blobs_config.segment_size_bytes = config.blob_file_target_size();
  blobs_config.compression = std::make_shared<compression::MyCompressor>(config.blob_compression());
  blobs_config.blob_cache = config.blob_cache();
  blobs_config.file_system = config.file_system();
  auto blobs = ValueLog::open(config.path() / "blobs", std::move(blobs_config), leftovers);
  if (!blobs) return std::unexpected(error::Error(std::move(blobs.error())).in_file("blobs"));
  return BlobTree(index::IndexTree(std::move(tree)), std::move(*blobs));
}

// Wraps the bytes as an inline record because reads and flushes decode what they find; raw bytes
// would be misread as a record.
void BlobTree::insert(brindle::Slice key, brindle::Slice value, SeqNo seqno) const {
  index_.insert(std::move(key), value::encode_inline(value), seqno);
}

Result<std::optional<segment::Segment>> BlobTree::flush_memtable(
    std::uint64_t segment_id, const memtable::Memtable& memtable, SeqNo seqno_threshold,
    std::atomic<std::uint64_t>* progress) const {
  const config::Config& cfg = index_.config();
  SEDGELINE_TRY(writer, index_.flush_writer(segment_id, progress));
  // The id is taken back from the writer, so that finishing the segment and removing its file on
  // failure name the same one.
  segment_id = writer.options().segment_id;
  writer.use_compression(cfg.compression());
  writer.use_bloom_policy(segment::writer::BloomConstructionPolicy::fp(0.0001f));
  auto blob_writer = blobs_.get_writer(progress);
  if (!blob_writer) {
    std::move(writer).discard();
    return std::unexpected(blob_writer.error());
  }
  // Usable only while both writers are still owned here. After the blob writer is handed to
  // `register_writer`, the error paths below clean up by themselves.
  auto fail = [&](error::Error e) -> Result<std::optional<segment::Segment>> {
    std::move(writer).discard();
    std::move(*blob_writer).discard();
    return std::unexpected(std::move(e));
  };

  const std::uint32_t threshold = cfg.blob_file_separation_threshold();
  compaction::stream::CompactionStream stream(compaction::stream::MemtableItems{memtable.iter()},
                                              seqno_threshold);
  while (auto item = stream.next()) {
    if (!*item) return fail(item->error());
    InternalValue& entry = **item;
    // Tombstones are written as they are: their value is no encoded record and must not reach the
    // decoder.
    if (entry.is_tombstone()) {
      if (auto r = writer.write(entry); !r) return fail(r.error());
      continue;
    }
    coding::ByteReader r(entry.value);
    auto decoded = MaybeInlineValue::decode_from(r);
    if (!decoded) return fail(decoded.error());
    const brindle::Slice* bytes = decoded->inline_bytes();
    // The comparison is strict, so with a threshold of 4096 a value of 4095 bytes stays inline and
    // one of 4096 moves. With 0 even an empty value moves. A record that is already a handle is
    // written back without being followed.
    if (bytes == nullptr || bytes->size() < threshold) {
      entry.value = brindle::Slice::from(coding::encode_into_vec(*decoded));
      if (auto w = writer.write(entry); !w) return fail(w.error());
      continue;
    }
    // The index entry takes the handle of the blob that is appended next.
    brindle::Slice user_value = *bytes;
    // The handle must be asked for before the blob is written, as the write moves the position on.
    // The size kept beside it is that of the user value before compression.
    auto indirect = MaybeInlineValue::indirect(blob_writer->get_next_value_handle(),
                                               static_cast<std::uint32_t>(user_value.size()));
    entry.value = brindle::Slice::from(coding::encode_into_vec(indirect));
    if (auto w = writer.write(entry); !w) return fail(w.error());
    if (auto w = blob_writer->write(entry.key.user_key.view(), user_value.view()); !w) {
      return fail(w.error());
    }
  }

  // Held until the function returns, so it covers both the registration of the blobs and the
  // finishing of the index segment.
  auto active = index_.lock_active_memtable();
  if (auto r = blobs_.register_writer(std::move(*blob_writer)); !r) {
    std::move(writer).discard();
    return std::unexpected(r.error());
  }
  auto segment = index_.consume_writer(segment_id, std::move(writer));
  // The writer is already used up, so the file is removed by its path. The outcome of that removal
  // is ignored in order to report the first error.
  if (!segment) {
    (void)cfg.file_system()->remove(index_.segments_folder() / std::to_string(segment_id));
    return segment;
  }
  // A flush that produced no segment adds nothing, as there will be nothing to register.
  if (*segment) pending_segments_->fetch_add(1);
  return segment;
}

Result<void> BlobTree::register_segments(
    std::vector<segment::Segment> segments,
    std::span<const tree::inner::MemtableId> flushed_ids) const {
  const std::uint64_t n = segments.size();
  SEDGELINE_CHECK(index_.register_segments(std::move(segments), flushed_ids));
  // `fetch_sub` returns the count before the subtraction: with 1 pending and 2 registered it gives
  // 1, which is less than 2, and the unsigned counter has wrapped.
  if (pending_segments_->fetch_sub(n) < n) {
    fatal("pending_segments is less than segments to register - this is a bug");
  }
  return {};
}

Result<std::optional<brindle::Slice>> BlobTree::get(std::string_view key, SeqNo seqno) const {
  SEDGELINE_TRY(found, index_.get_internal_with_seqno(key, seqno));
  if (!found) return std::nullopt;
  SEDGELINE_TRY(user_value, resolve(blobs_, key, *found));
  return user_value;
}

BlobIter BlobTree::iter_with_seqno(std::optional<SeqNo> seqno,
                                   std::shared_ptr<const memtable::Memtable> extra) const {
  // Without a sequence number MAX_SEQNO is used, and the empty bounds leave both ends open.
  return BlobIter(index_.create_internal_range({}, {}, seqno.value_or(MAX_SEQNO), std::move(extra)),
                  blobs_);
}

BlobIter BlobTree::range_with_seqno(const range::UserBound& lower, const range::UserBound& upper,
                                    SeqNo seqno) const {
  return BlobIter(index_.create_internal_range(lower, upper, seqno), blobs_);
}

BlobIter BlobTree::prefix_with_seqno(std::string_view prefix, SeqNo seqno) const {
  return BlobIter(index_.create_prefix(prefix, seqno), blobs_);
}

}  // namespace sedgeline::blob_tree
