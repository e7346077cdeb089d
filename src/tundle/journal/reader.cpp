/*
 * Reads a journal back in two layers: one turns buffered file bytes into markers, the other
 * gathers markers into batches and checks their item count, checksum and seqno order.
 * `JournalBatchReader::next` hands out whole batches until one can't be read; `stop` then decides
 * between a plain end, a torn tail to cut and damage to report. That decision rests on
 * `last_valid_end_`, where the last accepted batch ended, and on a search behind it for another
 * valid batch. Cutting truncates the file, so reading a journal may shorten it.
 */
#include "tundle/journal/reader.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fsio/utf8.h"
#include "fsio/whole_file.h"
#include "sedgeline/coding.h"
#include "tundle/journal/marker.h"
#include "tundle/version.h"

namespace tundle::journal::reader {

namespace {

// Most significant byte first: the bytes 01 02 give 1 * 256 + 2 = 258. The cast keeps a byte above
// 0x7f from being sign-extended over the higher ones.
std::uint64_t be(const char* p, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

// The end of the last byte that is not zero; 0 when all are. Compared a block at a time: a
// journal's reserved space is megabytes of zeros.
std::size_t nonzero_end(std::string_view bytes) {
  static const char zeros[4096] = {};
  for (std::size_t end = bytes.size(); end > 0;) {
    const std::size_t n = std::min(end, sizeof zeros);
    // Blocks are taken from the end, so the first one that differs holds the last non-zero byte,
    // and the byte loop stops inside it.
    if (std::memcmp(bytes.data() + end - n, zeros, n) != 0) {
      while (bytes[end - 1] == 0) --end;
      return end;
    }
    end -= n;
  }
  return 0;
}

}  // namespace

Result<JournalReader> JournalReader::open(fsio::FileSystem& files,
                                          const std::filesystem::path& path) {
  TUNDLE_TRY(file, files.open_read(path));
  TUNDLE_TRY(size, file->size());
  return JournalReader(files, std::move(file), path, size);
}

fsio::IoResult<bool> JournalReader::read_exact(char* out, std::size_t n) {
  // A request past the end of the file fails before anything is consumed. The `min` keeps the
  // subtraction from wrapping if the position lies beyond `file_size_`.
  if (n > file_size_ - std::min(file_size_, position())) return false;
  while (n > 0) {
    if (consumed_ == buffered_) {
      // The buffer is used up here, so a large read can go straight to the caller's memory without
      // skipping buffered bytes.
      if (n >= BUFFER_SIZE) {
        auto got = file_->read_at(file_offset_, out, n);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return false;
        file_offset_ += *got;
        out += *got;
        n -= *got;
        continue;
      }
      auto got = file_->read_at(file_offset_, buffer_.data(), BUFFER_SIZE);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return false;
      file_offset_ += *got;
      buffered_ = *got;
      consumed_ = 0;
    }
    std::size_t take = std::min(n, buffered_ - consumed_);
    std::memcpy(out, buffer_.data() + consumed_, take);
    consumed_ += take;
    out += take;
    n -= take;
  }
  return true;
}

fsio::IoResult<std::optional<brindle::Slice>> JournalReader::read_slice(std::size_t n) {
  // Checked before the allocation below: a damaged value length, which can claim up to 4 GiB,
  // gives no slice instead of a huge one.
  if (n > file_size_ - std::min(file_size_, position())) return std::nullopt;
  if (n <= buffered_ - consumed_) {
    brindle::Slice s = brindle::Slice::from(std::string_view(buffer_).substr(consumed_, n));
    consumed_ += n;
    return s;
  }
  brindle::Slice s = brindle::Slice::with_size(n);
  auto ok = read_exact(s.mutable_data(), n);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return std::nullopt;
  return s;
}

// The buffered bytes belong to the old position and are dropped. `last_name_` may stay, as it is
// compared with the bytes read before it is used again.
void JournalReader::seek(std::uint64_t offset) {
  file_offset_ = offset;
  buffered_ = 0;
  consumed_ = 0;
  last_marker_end_ = offset;
  at_end_ = false;
}

// Returns nothing both at the end of the journal and for bytes that form no marker; `at_end_`
// tells the two apart. Each `need` fills `head` from its first byte again, so the offsets below
// count from the start of that read, not from the tag.
Result<std::optional<Marker>> JournalReader::next() {
  char head[marker::START_SIZE];
  auto need = [&](std::size_t n) { return read_exact(head, n); };
#define TUNDLE_NEED(n)             \
  do {                             \
    TUNDLE_TRY(ok_, need(n));      \
    if (!ok_) return std::nullopt; \
  } while (0)

  at_end_ = false;
  TUNDLE_TRY(tagged, need(1));
  // A zero tag ends the journal like the end of the file does, since reserved space reads as
  // zeros.
  if (!tagged || head[0] == 0) {
    at_end_ = true;
    return std::nullopt;
  }
  Marker m;
  switch (static_cast<std::uint8_t>(head[0])) {
    case marker::START: {
      TUNDLE_NEED(14);
      m.kind = Marker::Kind::Start;
      m.item_count = static_cast<std::uint32_t>(be(head, 4));
      m.seqno = be(head + 4, 8);
      // The writer never compresses; the batch reader refuses a batch that says it is.
      const auto compression = static_cast<std::uint8_t>(head[12]);
      m.compressed = compression == 1;
      if (compression > 1 || (compression == 0 && head[13] != 0)) return std::nullopt;
      break;
    }
    case marker::ITEM: {
      TUNDLE_NEED(2);
      m.kind = Marker::Kind::Item;
      auto value_type = static_cast<std::uint8_t>(head[0]);
      if (value_type > 2) return std::nullopt;
      std::size_t name_len = static_cast<std::uint8_t>(head[1]);
      // Items of a batch mostly name the partition of the item before: they share its bytes.
      std::optional<brindle::Slice> name;
      // The name in `last_name_` has passed the UTF-8 check, so equal bytes need no second one. A
      // name that runs over the end of the buffer takes the slower path.
      if (name_len > 0 && name_len == last_name_.size() && name_len <= buffered_ - consumed_ &&
          std::string_view(buffer_).substr(consumed_, name_len) == last_name_.view()) {
        consumed_ += name_len;
        name = last_name_;
      } else {
        TUNDLE_TRY(read, read_slice(name_len));
        if (!read || !fsio::utf8::is_valid(read->view())) return std::nullopt;
        name = std::move(read);
        last_name_ = *name;
      }
      TUNDLE_NEED(2);
      std::size_t key_len = be(head, 2);
      if (key_len == 0) return std::nullopt;
      TUNDLE_TRY(key, read_slice(key_len));
      if (!key) return std::nullopt;
      TUNDLE_NEED(4);
      std::size_t value_len = be(head, 4);
      TUNDLE_TRY(value, read_slice(value_len));
      if (!value) return std::nullopt;
      m.item = batch::item::Item{std::move(*name), std::move(*key), std::move(*value),
                                 static_cast<sedgeline::ValueType>(value_type)};
      break;
    }
    case marker::END: {
      TUNDLE_NEED(12);
      m.kind = Marker::Kind::End;
      m.checksum = be(head, 8);
      if (std::memcmp(head + 8, version::MAGIC, sizeof version::MAGIC) != 0 ||
          static_cast<std::uint8_t>(head[11]) != 2) {
        return std::nullopt;
      }
      break;
    }
    default:
      return std::nullopt;
  }
#undef TUNDLE_NEED
  // Moved only past a complete marker: after a failed one it still gives the end of the last
  // marker that was read whole.
  last_marker_end_ = position();
  return m;
}

// Looks for bytes that could open a batch: a Start tag, two zero compression bytes 13 bytes after
// it, and an Item or End tag right behind the 15 bytes of the Start. A match may still be chance,
// for instance inside a value, so the caller has to read the batch to know.
fsio::IoResult<std::optional<std::uint64_t>> JournalReader::find_batch_opening(std::uint64_t from) {
  constexpr std::size_t CHUNK = 256 * 1024;
  constexpr std::size_t SMALLEST_BATCH = marker::START_SIZE + marker::END_SIZE;
  constexpr std::size_t COMPRESSION = 1 + 4 + 8;  // in a Start: after its tag, count and seqno
  std::string chunk;
  for (std::uint64_t at = from; at < file_size_ && file_size_ - at >= SMALLEST_BATCH;) {
    chunk.resize(std::min<std::uint64_t>(CHUNK + SMALLEST_BATCH, file_size_ - at));
    auto got = file_->read_at(at, chunk.data(), chunk.size());
    if (!got) return std::unexpected(got.error());
    if (*got < SMALLEST_BATCH) break;
    // The openings looked for lie in the first `openings` bytes; the rest is what follows them.
    const std::size_t openings = *got - SMALLEST_BATCH + 1;
    for (std::size_t i = 0; i < openings; ++i) {
      const void* start = std::memchr(chunk.data() + i, marker::START, openings - i);
      if (start == nullptr) break;
      i = static_cast<const char*>(start) - chunk.data();
      const auto after = static_cast<std::uint8_t>(chunk[i + marker::START_SIZE]);
      if (chunk[i + COMPRESSION] == 0 && chunk[i + COMPRESSION + 1] == 0 &&
          (after == marker::ITEM || after == marker::END)) {
        return at + i;
      }
    }
    // Goes on at the first offset not yet tested, so consecutive chunks overlap by 27 bytes and an
    // opening across their border is still seen whole. A full chunk of 262172 bytes tests 262145
    // offsets.
    at += openings;
  }
  return std::nullopt;
}

// Searches backwards for the end of the last non-zero byte, and gives `from` when only zeros
// follow it. With `from` 100 and the last such byte at offset 499, the result is 500.
fsio::IoResult<std::uint64_t> JournalReader::data_end(std::uint64_t from) {
  constexpr std::uint64_t CHUNK = 256 * 1024;
  std::string chunk;
  for (std::uint64_t end = file_size_; end > from;) {
    const std::uint64_t at = end - std::min(CHUNK, end - from);
    chunk.resize(end - at);
    auto got = file_->read_at(at, chunk.data(), chunk.size());
    if (!got) return std::unexpected(got.error());
    if (auto n = nonzero_end(std::string_view(chunk).substr(0, *got)); n > 0) return at + n;
    end = at;
  }
  return from;
}

Result<void> JournalReader::cut(std::uint64_t length) {
  TUNDLE_CHECK(fsio::truncate_file(*files_, path_, length));
  // Lowered only once the truncation succeeded, so the bounds checks keep matching the file.
  file_size_ = std::min(file_size_, length);
  return {};
}

Result<std::optional<JournalBatchReader::Stop>> JournalBatchReader::read_batch(
    JournalReader& reader, batch::Batch& out) {
  using Kind = Marker::Kind;
  using error::RecoveryError;
  // A returned `Stop` says why there is no whole batch, and nothing returned means that `out`
  // holds one. After a `Stop`, `out` may hold part of a batch and must not be used.
  auto damaged = [](RecoveryError reason) { return Stop{Stop::Kind::Damaged, reason}; };
  out.items.clear();
  TUNDLE_TRY(start, reader.next());
  if (!start) return reader.at_end() ? Stop{} : damaged(RecoveryError::InvalidMarker);
  if (start->kind != Kind::Start) return damaged(RecoveryError::InvalidMarker);
  if (start->compressed) return Stop{Stop::Kind::Compressed};
  out.seqno = start->seqno;

  // The hash runs over the Item bytes alone. The item count in the Start is checked by the loop
  // instead, and the seqno by the caller.
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  for (;;) {
    TUNDLE_TRY(m, reader.next());
    if (!m || m->kind == Kind::Start) return damaged(RecoveryError::InvalidMarker);
    if (m->kind == Kind::Item) {
      if (out.items.size() == start->item_count) return damaged(RecoveryError::TooManyItems);
      // The marker's bytes, encoded again exactly as written.
      item_head_.clear();
      marker::encode_item_head(item_head_, m->item);
      XXH3_64bits_update(&state, item_head_.data(), item_head_.size());
      XXH3_64bits_update(&state, m->item.value.data(), m->item.value.size());
      out.items.push_back(std::move(m->item));
      continue;
    }
    if (out.items.size() < start->item_count) return damaged(RecoveryError::InsufficientLength);
    if (XXH3_64bits_digest(&state) != m->checksum) return damaged(RecoveryError::ChecksumMismatch);
    return std::nullopt;
  }
}

Result<std::optional<batch::Batch>> JournalBatchReader::next() {
  if (done_) return std::nullopt;
  batch::Batch read;
  TUNDLE_TRY(why, read_batch(reader_, read));
  if (why) return stop(*why);
  // Seqnos must rise strictly: after 7, a batch with 9 is taken and a second 7 is damage. The two
  // fields below change only for an accepted batch, so they always describe the same one.
  if (last_seqno_ && read.seqno <= *last_seqno_) {
    return stop({Stop::Kind::Damaged, error::RecoveryError::SeqnoNotAscending});
  }
  last_seqno_ = read.seqno;
  last_valid_end_ = reader_.last_marker_end();
  return read;
}

Result<std::optional<batch::Batch>> JournalBatchReader::stop(Stop why) {
  using error::RecoveryError;
  // Set before any outcome is known: after an error too, further calls of `next` return nothing
  // and don't read on.
  done_ = true;
  if (why.kind == Stop::Kind::Compressed) {
    return std::unexpected(fsio::IoError::from_errno(
        ENOTSUP, "journal compression not supported (the batch at offset " +
                     std::to_string(last_valid_end_) + ")"));
  }
  // What a torn write leaves: the end of the bytes where a batch would start, bytes that are no
  // marker, or (its last page on disk before the others) a batch whose checksum fails.
  const bool maybe_torn =
      why.kind == Stop::Kind::End || (is_last_ && (why.reason == RecoveryError::InvalidMarker ||
                                                   why.reason == RecoveryError::ChecksumMismatch));
  bool damaged = !maybe_torn;
  if (maybe_torn) {
    // The bytes at `last_valid_end_` itself have just been tried, so the search starts one byte
    // later. A valid batch behind the gap means that cutting here would lose it, so this counts as
    // damage even where the journal seemed to end.
    TUNDLE_TRY(behind, batch_behind(last_valid_end_ + 1));
    damaged = behind;
  }
  if (damaged) {
    // An end carries no reason of its own; with a batch found behind it, the gap is reported as an
    // invalid marker.
    const RecoveryError reason =
        why.kind == Stop::Kind::End ? RecoveryError::InvalidMarker : why.reason;
    return std::unexpected(error::JournalDamage{reason, last_valid_end_});
  }
  if (reader_.file_size() != last_valid_end_) {
    // Looked up before the cut removes the bytes. Reserved zeros are cut as well, but `tail_cut_`
    // is set only if something other than zeros goes with them.
    TUNDLE_TRY(data_end, reader_.data_end(last_valid_end_));
    if (data_end > last_valid_end_) tail_cut_ = last_valid_end_;
    TUNDLE_CHECK(reader_.cut(last_valid_end_));
  }
  return std::nullopt;
}

// Candidates are read by a reader of their own, so that the reader that stopped stays where it
// stopped. A candidate costs the bytes read for it and at least one read buffer; together they
// may cost the rest of the file a few times over. A search that runs out of that answers yes,
// which refuses the journal rather than cut what might be valid.
Result<bool> JournalBatchReader::batch_behind(std::uint64_t from) {
  TUNDLE_TRY(search, reader_.open_again());
  const std::uint64_t rest = reader_.file_size() - std::min(from, reader_.file_size());
  // With 10 MiB left to search, the budget is 41 MiB; the added 1 MiB leaves short tails room for
  // several candidates.
  std::uint64_t budget = 4 * rest + (1 << 20);
  batch::Batch read;
  for (std::uint64_t at = from;;) {
    TUNDLE_TRY(opening, search.find_batch_opening(at));
    if (!opening) return false;
    search.seek(*opening);
    TUNDLE_TRY(why, read_batch(search, read));
    // A batch whose seqno is not above the last accepted one would be refused by `next` too, so it
    // is no reason to keep the tail.
    if (!why && (!last_seqno_ || read.seqno > *last_seqno_)) return true;
    const std::uint64_t spent =
        std::max<std::uint64_t>(search.position() - *opening, JournalReader::BUFFER_SIZE);
    // Tested before the subtraction, which would otherwise wrap to a huge budget.
    if (spent >= budget) return true;
    budget -= spent;
    // Resumes just behind the opening, not behind the bytes read for it: a false candidate may
    // have run over the start of a real batch.
    at = *opening + 1;
  }
}

}  // namespace tundle::journal::reader
