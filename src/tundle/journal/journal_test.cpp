// The journal on its own: batches written and read back, torn and damaged files, a failing
// write in the middle of a batch, rotation.
#include "tundle/journal/journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fsio/testing.h"
#include "testkit/files.h"
#include "tundle/journal/journal_file.h"
#include "tundle/journal/manager.h"
#include "tundle/journal/reader.h"
#include "tundle/journal/writer.h"
#include "tundle/test_util.h"

namespace tundle::journal {
namespace {

using batch::item::Item;
using sedgeline::ValueType;
using testing::MemoryFile;
using testkit::TempDir;
namespace fs = std::filesystem;

Item item(std::string_view partition, std::string_view key, std::string_view value,
          ValueType type = ValueType::Value) {
  return Item::make(brindle::Slice::from(partition), brindle::Slice::from(key),
                    brindle::Slice::from(value), type);
}

struct Written {
  sedgeline::SeqNo seqno;
  std::vector<Item> items;
};

// The journal bytes of these batches, and where each batch ends.
std::pair<std::string, std::vector<std::size_t>> encode(const std::vector<Written>& batches) {
  std::string bytes;
  std::vector<std::size_t> ends;
  writer::Writer w("0", writer::JournalFile(std::make_unique<MemoryFile>(bytes)), 0);
  for (const auto& b : batches) {
    EXPECT_TRUE(w.write_batch(b.seqno, b.items).has_value());
    EXPECT_TRUE(w.flush(writer::PersistMode::Buffer).has_value());
    ends.push_back(bytes.size());
  }
  return {bytes, ends};
}

// "seqno:partition/key=value;..." per batch, batches separated by "|".
std::string describe(const std::vector<batch::Batch>& batches) {
  std::string out;
  for (const auto& b : batches) {
    if (!out.empty()) out += '|';
    out += std::to_string(b.seqno) + ":";
    for (const auto& i : b.items) {
      out += std::string(i.partition.view()) + "/" + std::string(i.key.view());
      out += i.value_type == ValueType::Value ? "=" + std::string(i.value.view()) : "~";
      out += ";";
    }
  }
  return out;
}

// Reads every batch of the file, or the error that ended the reading; `cut` hears where a cut
// that took away more than zeros left the journal's end ("" when nothing was told).
Result<std::string> read(const fs::path& path, bool is_last, std::string* cut = nullptr) {
  TUNDLE_TRY(file_reader, reader::JournalReader::open(*fsio::os(), path));
  reader::JournalBatchReader r(std::move(file_reader), is_last);
  std::vector<batch::Batch> out;
  for (;;) {
    TUNDLE_TRY(b, r.next());
    if (!b) break;
    out.push_back(std::move(*b));
  }
  if (const auto c = r.tail_cut(); c && cut != nullptr) {
    *cut = std::to_string(*c);
  }
  return describe(out);
}

const std::vector<Written> THREE = {
    {3, {item("p", "a", "1")}},
    {4, {item("p", "b", "22"), item("q", "c", "", ValueType::Tombstone), item("q", "d", "4")}},
    {9, {item("p#2", "e", "55555", ValueType::WeakTombstone)}},
};

TEST(JournalRead, EveryCutRecoversExactlyTheCompleteBatches) {
  auto [bytes, ends] = encode(THREE);
  std::vector<batch::Batch> all;
  TempDir dir;
  const fs::path path = dir.path() / "0";
  testkit::write_file(path, bytes);
  ASSERT_EQ(read(path, true).value(), "3:p/a=1;|4:p/b=22;q/c~;q/d=4;|9:p#2/e~;");
  const std::string complete[] = {"", "3:p/a=1;", "3:p/a=1;|4:p/b=22;q/c~;q/d=4;",
                                  "3:p/a=1;|4:p/b=22;q/c~;q/d=4;|9:p#2/e~;"};

  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    // Cut short, and cut with the zeros of a preallocated file behind it.
    for (std::size_t zeros : {std::size_t{0}, std::size_t{64}}) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " with " + std::to_string(zeros) + " zeros");
      testkit::write_file(path, bytes.substr(0, cut) + std::string(zeros, '\0'));
      std::size_t whole = std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin();
      const std::size_t end = whole == 0 ? 0 : ends[whole - 1];
      std::string told;
      auto got = read(path, true, &told);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, complete[whole]);
      EXPECT_EQ(fs::file_size(path), end);
      // Told whenever part of the next batch was there.
      EXPECT_EQ(told, cut == end ? "" : std::to_string(end));
    }
  }
}

TEST(JournalRead, DamagedFiles) {
  auto [bytes, ends] = encode(THREE);
  auto [one, one_end] = encode({{3, {item("p", "a", "1")}}});
  auto flip = [](std::string s, std::size_t at) {
    s[at] ^= 0x40;
    return s;
  };
  auto set = [](std::string s, std::size_t at, char to) {
    s[at] = to;
    return s;
  };
  std::string two_item_start = one;
  two_item_start[4] = 2;
  std::string too_many = bytes.substr(0, ends[1]);
  too_many[ends[0] + 4] = 2;  // batch 2 announces two items and holds three
  const std::string at_0 = " at offset 0)", at_1 = " at offset " + std::to_string(ends[0]) + ")",
                    at_2 = " at offset " + std::to_string(ends[1]) + ")";
  // Where a cut that took away more than zeros left the end, "" when none was told.
  const std::string last_torn = std::to_string(ends[1]);
  struct Case {
    const char* name;
    std::string bytes;
    bool is_last;
    std::string outcome;  // batches read, or the error
    std::size_t size_after;
    std::string cut = "";
  } cases[] = {
      {"checksum of a middle batch", flip(bytes, ends[1] - 6), true,
       "JournalRecovery(ChecksumMismatch" + at_1, bytes.size()},
      {"last batch torn, newest journal", flip(bytes, ends[2] - 9), true,
       "3:p/a=1;|4:p/b=22;q/c~;q/d=4;", ends[1], last_torn},
      {"last batch torn, zeros behind it", flip(bytes, ends[2] - 9) + std::string(100, '\0'), true,
       "3:p/a=1;|4:p/b=22;q/c~;q/d=4;", ends[1], last_torn},
      {"a torn batch whose first bytes never reached the disk",
       bytes.substr(0, ends[1]) + std::string(20, '\0') + bytes.substr(ends[1] + 20) +
           std::string(9, '\0'),
       true, "3:p/a=1;|4:p/b=22;q/c~;q/d=4;", ends[1], last_torn},
      {"last batch torn, older journal", flip(bytes, ends[2] - 9), false,
       "JournalRecovery(ChecksumMismatch" + at_2, bytes.size()},
      {"bad checksum with a batch behind it", flip(bytes, ends[1] - 6) + one, true,
       "JournalRecovery(ChecksumMismatch" + at_1, bytes.size() + one.size()},
      {"start after start", bytes.substr(0, ends[0]) + bytes.substr(ends[0], 15) + one, true,
       "3:p/a=1;", ends[0], std::to_string(ends[0])},
      {"start after start, a later batch behind it",
       bytes.substr(0, ends[0]) + bytes.substr(ends[0], 15) + bytes.substr(ends[1]), true,
       "JournalRecovery(InvalidMarker" + at_1, ends[0] + 15 + bytes.size() - ends[1]},
      {"item without start", bytes.substr(0, ends[0]) + bytes.substr(15, 12), true, "3:p/a=1;",
       ends[0], std::to_string(ends[0])},
      {"end without start", one + one.substr(27), true, "3:p/a=1;", one.size(),
       std::to_string(one.size())},
      {"fewer items than announced", two_item_start, true,
       "JournalRecovery(InsufficientLength" + at_0, one.size()},
      {"more items than announced", too_many, true, "JournalRecovery(TooManyItems" + at_1,
       too_many.size()},
      {"value type 3", set(one, 16, 3), true, "", 0, "0"},
      {"partition name not UTF-8", set(one, 18, '\xff'), true, "", 0, "0"},
      {"end magic damaged", flip(one, 38), true, "", 0, "0"},
      // A flipped byte inside the journal, with whole batches behind it, is no torn tail.
      {"value type 3 in a middle batch", set(bytes, ends[0] + 16, 3), true,
       "JournalRecovery(InvalidMarker" + at_1, bytes.size()},
      {"a middle batch that starts with a zero", set(bytes, ends[0], 0), true,
       "JournalRecovery(InvalidMarker" + at_1, bytes.size()},
      {"key length of a middle batch changed", flip(bytes, ends[0] + 15 + 5), true,
       "JournalRecovery(InvalidMarker" + at_1, bytes.size()},
      {"seqno of a middle batch below the one before", set(bytes, ends[0] + 12, 2), true,
       "JournalRecovery(SeqnoNotAscending" + at_1, bytes.size()},
      // An older journal was synced whole: damage at its end is no torn write either.
      {"value type 3 at the end of an older journal", set(bytes, ends[1] + 16, 3), false,
       "JournalRecovery(InvalidMarker" + at_2, bytes.size()},
      {"older journal with the zeros of its reservation behind it", bytes + std::string(100, '\0'),
       false, "3:p/a=1;|4:p/b=22;q/c~;q/d=4;|9:p#2/e~;", bytes.size()},
      {"compressed batch", set(one, 13, 1), true,
       "Io(journal compression not supported (the batch at offset 0): Operation not supported)",
       one.size()},
      {"compressed batch behind a whole one", bytes.substr(0, ends[0]) + set(one, 13, 1), true,
       "Io(journal compression not supported (the batch at offset " + std::to_string(ends[0]) +
           "): Operation not supported)",
       ends[0] + one.size()},
  };
  TempDir dir;
  const fs::path path = dir.path() / "5";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::write_file(path, c.bytes);
    std::string cut;
    auto got = read(path, c.is_last, &cut);
    EXPECT_EQ(got ? *got : got.error().to_string(), c.outcome);
    EXPECT_EQ(fs::file_size(path), c.size_after);
    EXPECT_EQ(cut, c.cut);
  }
}

// One changed bit anywhere in the newest journal: the batches before the damaged one are read,
// and then the reader refuses, naming the damaged batch's offset, and cuts nothing; only when
// nothing valid is left behind it (damage in the last batch, as a torn write leaves) is it cut
// away. The Start marker is outside the checksum: a seqno that stays in order is not noticed,
// and one raised above the next batch's is noticed at that batch.
TEST(JournalRead, EveryChangedBitIsRefusedOrCutAsATornTail) {
  auto [bytes, ends] = encode(THREE);
  const std::string before_last = "3:p/a=1;|4:p/b=22;q/c~;q/d=4;";
  TempDir dir;
  const fs::path path = dir.path() / "5";
  for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    const std::size_t at = bit / 8;
    const std::size_t batch = std::upper_bound(ends.begin(), ends.end(), at) - ends.begin();
    const std::size_t start = batch == 0 ? 0 : ends[batch - 1];
    const bool in_seqno = at >= start + 5 && at < start + 13;  // after the tag and the count
    SCOPED_TRACE("bit " + std::to_string(bit) + ", batch " + std::to_string(batch));
    std::string damaged = bytes;
    damaged[at] ^= static_cast<char>(1 << (bit % 8));
    testkit::write_file(path, damaged);
    auto got = read(path, true);
    if (!got) {
      const std::string message = got.error().to_string();
      const bool names_it =
          message.find("offset " + std::to_string(start) + ")") != std::string::npos;
      const bool names_next =
          in_seqno && batch + 1 < ends.size() &&
          message.find("offset " + std::to_string(ends[batch]) + ")") != std::string::npos;
      EXPECT_TRUE(names_it || names_next) << message;
      EXPECT_EQ(fs::file_size(path), bytes.size());
    } else if (*got == before_last) {
      EXPECT_EQ(batch, ends.size() - 1) << "cut before a whole batch";
      EXPECT_EQ(fs::file_size(path), ends[1]);
    } else {
      EXPECT_TRUE(in_seqno) << "unnoticed: " << *got;
    }
  }
}

TEST(JournalRead, ItemsLargerThanTheBuffers) {
  std::string big(3 * writer::Writer::BUFFER_SIZE + 17, 'v');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto [bytes, ends] =
      encode({{1, {item("p", "k", big), item("p", "l", "x")}}, {2, {item("q", "m", big)}}});
  TempDir dir;
  const fs::path path = dir.path() / "0";
  for (std::size_t cut :
       {bytes.size(), ends[1] - 1, ends[0] + 100, ends[0], ends[0] - 1, std::size_t{200}}) {
    testkit::write_file(path, bytes.substr(0, cut));
    auto r = reader::JournalReader::open(*fsio::os(), path);
    ASSERT_TRUE(r.has_value());
    reader::JournalBatchReader batches(std::move(*r), true);
    std::size_t n = 0;
    while (auto b = batches.next().value()) {
      EXPECT_EQ(b->items.front().value.view(), big);
      ++n;
    }
    EXPECT_EQ(n, static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), cut) -
                                          ends.begin()));
  }
}

// A batch whose write fails half-way is cut away again, so the next batch follows the last good
// one directly and recovery keeps it.
TEST(JournalWrite, FailedBatchLeavesNoBytesBehind) {
  std::string big(writer::Writer::BUFFER_SIZE + 500, 'z');
  const std::vector<Item> failing = {item("p", "x", "1"), item("p", "y", big), item("p", "w", "3")};
  for (bool flush_first : {true, false}) {
    for (int fail_at = 0; fail_at < 3; ++fail_at) {
      for (std::size_t partial : {std::size_t{0}, std::size_t{7}, std::size_t{9000}}) {
        SCOPED_TRACE(std::to_string(flush_first) + " " + std::to_string(fail_at) + " " +
                     std::to_string(partial));
        std::string bytes;
        auto file = std::make_unique<MemoryFile>(bytes);
        MemoryFile* f = file.get();
        writer::Writer w("0", writer::JournalFile(std::move(file)), 0);
        auto first = item("p", "a", "1");
        ASSERT_TRUE(w.write_batch(1, std::span(&first, 1)).has_value());
        if (flush_first) {
          ASSERT_TRUE(w.flush(writer::PersistMode::Buffer).has_value());
        }
        f->writes = 0;
        f->fail_at = fail_at;
        f->partial = partial;
        auto r = w.write_batch(2, failing);
        if (r) continue;  // the writes this case fails came after the batch was buffered
        EXPECT_TRUE(r.error().rolled_back);
        f->fail_at = -1;
        auto last = item("p", "b", "2");
        ASSERT_TRUE(w.write_batch(3, std::span(&last, 1)).has_value());
        ASSERT_TRUE(w.flush(writer::PersistMode::Buffer).has_value());

        TempDir dir;
        testkit::write_file(dir.path() / "0", bytes);
        EXPECT_EQ(read(dir.path() / "0", true).value(), "1:p/a=1;|3:p/b=2;");
      }
    }
  }
}

TEST(JournalWrite, FailedCutBackIsReported) {
  std::string bytes;
  auto file = std::make_unique<MemoryFile>(bytes);
  file->fail_at = 0;
  file->partial = 3;
  file->fail_truncate = true;
  writer::Writer w("0", writer::JournalFile(std::move(file)), 0);
  std::string big(writer::Writer::BUFFER_SIZE, 'z');
  auto i = item("p", "a", big);
  auto r = w.write_batch(1, std::span(&i, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().rolled_back);
  EXPECT_EQ(r.error().error.kind(), error::Error::Kind::Io);
}

TEST(JournalWrite, PersistModes) {
  std::string bytes;
  auto file = std::make_unique<MemoryFile>(bytes);
  MemoryFile* f = file.get();
  writer::Writer w("0", writer::JournalFile(std::move(file)), 0);
  auto i = item("p", "a", "1");
  ASSERT_TRUE(w.write_batch(1, std::span(&i, 1)).has_value());
  EXPECT_TRUE(bytes.empty());  // buffered until flushed
  EXPECT_TRUE(w.is_dirty());
  ASSERT_TRUE(w.flush(writer::PersistMode::Buffer).has_value());
  EXPECT_EQ(bytes.size(), 40u);
  EXPECT_EQ(f->syncs, 0);
  ASSERT_TRUE(w.flush(writer::PersistMode::SyncData).has_value());
  ASSERT_TRUE(w.flush(writer::PersistMode::SyncAll).has_value());
  EXPECT_EQ(f->syncs, 2);
}

// The background sync can take milliseconds on a busy disk. It holds the file, not the writer:
// a commit that comes meanwhile writes its batch and goes on, and both batches are kept.
TEST(JournalWrite, ACommitGoesOnWhileTheJournalSyncs) {
  struct SyncHeldFile final : MemoryFile {
    using MemoryFile::MemoryFile;
    fsio::IoResult<void> sync(fsio::SyncMode mode) override {
      if (!signalled.exchange(true)) entered.set_value();  // the journal syncs again as it goes
      release.wait();
      return MemoryFile::sync(mode);
    }
    std::atomic<bool> signalled = false;
    std::promise<void> entered;
    std::shared_future<void> release;
  };
  std::string bytes;
  auto file = std::make_unique<SyncHeldFile>(bytes);
  SyncHeldFile* f = file.get();
  std::promise<void> release;
  f->release = release.get_future().share();
  std::future<void> entered = f->entered.get_future();
  Journal journal(writer::Writer("0", writer::JournalFile(std::move(file)), 0));

  auto first = item("p", "a", "1");
  ASSERT_TRUE(journal.get_writer()->write_batch(1, std::span(&first, 1)).has_value());
  std::thread syncer([&] { EXPECT_TRUE(journal.flush().has_value()); });
  entered.wait();
  auto committed = std::async(std::launch::async, [&] {
    auto second = item("p", "b", "2");
    auto writer = journal.get_writer();
    return writer->write_batch(2, std::span(&second, 1)).has_value() &&
           writer->flush(writer::PersistMode::Buffer).has_value();
  });
  // Bounded only so that a writer stuck behind the sync fails the test instead of hanging it.
  const bool went_on = committed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  syncer.join();
  ASSERT_TRUE(went_on) << "the commit waited for the sync";
  EXPECT_TRUE(committed.get());
  EXPECT_EQ(f->syncs, 1);

  TempDir dir;
  testkit::write_file(dir.path() / "0", bytes);
  EXPECT_EQ(read(dir.path() / "0", true).value(), "1:p/a=1;|2:p/b=2;");
}

// A reopened journal goes on after its last batch, and a batch larger than the space reserved
// ahead of it gets more.
TEST(JournalWrite, ReopenedJournalGrowsPastItsReservedSpace) {
  TempDir dir;
  const fs::path path = dir.path() / "3";
  auto [first, ends] = encode({{1, {item("p", "a", "1")}}});
  testkit::write_file(path, first);
  std::string big(writer::GROWTH + 100, 'g');
  {
    auto w = writer::Writer::open_existing(*fsio::os(), path);
    ASSERT_TRUE(w.has_value());
    auto large = item("p", "b", big);
    auto small = item("q", "c", "3");
    ASSERT_TRUE(w->write_batch(2, std::span(&large, 1)).has_value());
    ASSERT_TRUE(w->write_batch(3, std::span(&small, 1)).has_value());
    ASSERT_TRUE(w->flush(writer::PersistMode::SyncAll).has_value());
  }
  EXPECT_GE(fs::file_size(path), first.size() + big.size());
  EXPECT_EQ(read(path, true).value(), "1:p/a=1;|2:p/b=" + big + ";|3:q/c=3;");
}

// Cutting a journal file back leaves zeros where the cut bytes were: the end for a reader.
TEST(JournalWrite, CutBackClearsTheTail) {
  TempDir dir;
  const fs::path path = dir.path() / "0";
  auto f = writer::JournalFile::create(*fsio::os(), path, writer::Writer::PREALLOCATED_SIZE);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->write_at(0, "abcdef").has_value());
  ASSERT_TRUE(f->truncate(2).has_value());
  ASSERT_TRUE(f->write_at(2, "X").has_value());
  ASSERT_TRUE(f->sync(fsio::SyncMode::All).has_value());
  EXPECT_EQ(testkit::read_all(path).substr(0, 8), std::string("abX\0\0\0\0\0", 8));
}

// The journal "7" in `dir`, holding one batch (seqno 1, p/a=1).
writer::Writer journal_with_a_batch(fsio::FileSystem& files, const fs::path& dir) {
  auto w = writer::Writer::create_new(files, dir / "7");
  if (!w) throw std::runtime_error(w.error().to_string());
  auto i = item("p", "a", "1");
  if (!w->write_batch(1, std::span(&i, 1))) throw std::runtime_error("batch not written");
  return std::move(*w);
}

TEST(JournalRotate, SealsAndStartsTheNextNumber) {
  TempDir dir;
  auto w = writer::Writer::create_new(*fsio::os(), dir.path() / "7");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(fs::file_size(dir.path() / "7"), writer::Writer::PREALLOCATED_SIZE);
  EXPECT_EQ(testkit::mode_of(dir.path() / "7"), 0600u);
  auto i = item("p", "a", "1");
  ASSERT_TRUE(w->write_batch(1, std::span(&i, 1)).has_value());

  auto manager = manager::JournalManager::from_active(fsio::os(), dir.path() / "7");
  ASSERT_TRUE(manager.rotate_journal(*w, {}).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "7"));
  EXPECT_EQ(fs::file_size(dir.path() / "8"), writer::Writer::PREALLOCATED_SIZE);
  EXPECT_EQ(w->path(), dir.path() / "8");
  EXPECT_EQ(manager.active_path(), dir.path() / "8");
  ASSERT_EQ(manager.items().size(), 1u);
  EXPECT_EQ(manager.items()[0].path, dir.path() / "7.sealed");
  EXPECT_EQ(manager.disk_space(), writer::Writer::PREALLOCATED_SIZE);
  // The sealed journal holds the batch, synced before the rename.
  EXPECT_EQ(read(dir.path() / "7.sealed", false).value(), "1:p/a=1;");
}

// A next journal that cannot be made whole goes again: the folder keeps one active journal, the
// one the writer still appends to. A failed sync of the new file poisons the journal, as any
// failed sync of a journal file does: from then on nothing is flushed into it.
TEST(JournalRotate, AFailedNextJournalLeavesTheActiveOneAlone) {
  using Op = fsio::testing::FaultyFileSystem::Op;
  for (Op op : {Op::Create, Op::Preallocate, Op::Sync}) {
    SCOPED_TRACE(static_cast<int>(op));
    TempDir dir;
    auto files = std::make_shared<fsio::testing::FaultyFileSystem>();
    auto w = journal_with_a_batch(*files, dir.path());
    files->fail = [&](Op o, const fs::path& p) { return o == op && p == dir.path() / "8"; };
    auto manager = manager::JournalManager::from_active(files, dir.path() / "7");
    ASSERT_FALSE(manager.rotate_journal(w, {}).has_value());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"7"});
    EXPECT_TRUE(manager.items().empty());
    EXPECT_EQ(w.path(), dir.path() / "7");
    auto j = item("p", "b", "2");
    ASSERT_TRUE(w.write_batch(2, std::span(&j, 1)).has_value());
    auto flushed = w.flush(writer::PersistMode::SyncAll);
    if (op == Op::Sync) {
      ASSERT_FALSE(flushed.has_value());
      EXPECT_EQ(flushed.error().message, "injected failure at " + (dir.path() / "8").string());
      EXPECT_EQ(read(dir.path() / "7", true).value(), "1:p/a=1;");
    } else {
      ASSERT_TRUE(flushed.has_value());
      EXPECT_EQ(read(dir.path() / "7", true).value(), "1:p/a=1;|2:p/b=2;");
    }
  }
}

// A rename reported failed is judged by the name the file has: not renamed, the rotation fails and
// can be tried again; renamed all the same, it goes on from there, and so does the next one. A
// journal under neither name, or left sealed while still written, poisons the journal at once,
// naming the rename: no retry could seal it.
TEST(JournalRotate, ARenameReportedFailedGoesOnFromTheNameTheFileHas) {
  using Op = fsio::testing::FaultyFileSystem::Op;
  enum class Then { TriedAgain, WentOn, Poisoned };
  struct Case {
    const char* name;
    void (*arm)(fsio::testing::FaultyFileSystem& files, const fs::path& dir);
    Then then;
    const char* poison;  // how the poison's cause begins
  };
  const Case cases[] = {
      {"refused",
       [](auto& files, const fs::path& dir) {
         files.fail = [dir](Op o, const fs::path& p) {
           return o == Op::Rename && p == dir / "7.sealed";
         };
       },
       Then::TriedAgain, ""},
      {"done, then reported failed",
       [](auto& files, const fs::path& dir) {
         files.fail_after_rename = [dir](const fs::path& p) { return p == dir / "7.sealed"; };
       },
       Then::WentOn, ""},
      {"done, then the file gone",
       [](auto& files, const fs::path& dir) {
         files.fail_after_rename = [dir](const fs::path& p) {
           fs::rename(p, dir / "elsewhere");
           return true;
         };
       },
       Then::Poisoned, "journal under neither name after injected failure at "},
      {"the next journal failed, and the name could not be given back",
       [](auto& files, const fs::path& dir) {
         files.fail = [dir](Op o, const fs::path& p) {
           return (o == Op::Create && p == dir / "8") || (o == Op::Rename && p == dir / "7");
         };
       },
       Then::Poisoned, "journal left sealed while still written after injected failure at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto files = std::make_shared<fsio::testing::FaultyFileSystem>();
    auto w = journal_with_a_batch(*files, dir.path());
    auto manager = manager::JournalManager::from_active(files, dir.path() / "7");
    c.arm(*files, dir.path());
    auto rotated = manager.rotate_journal(w, {});
    files->heal();
    EXPECT_EQ(rotated.has_value(), c.then == Then::WentOn);
    EXPECT_EQ(w.poison()->is_set(), c.then == Then::Poisoned);
    if (c.then == Then::Poisoned) {
      EXPECT_EQ(w.poison()->cause().message.find(c.poison), 0u) << w.poison()->cause().message;
      EXPECT_FALSE(manager.rotate_journal(w, {}).has_value());
      continue;
    }
    if (c.then == Then::TriedAgain) {
      EXPECT_EQ(w.path(), dir.path() / "7");
      EXPECT_TRUE(manager.items().empty());
      ASSERT_TRUE(manager.rotate_journal(w, {}).has_value());
    }
    EXPECT_EQ(w.path(), dir.path() / "8");
    EXPECT_EQ(read(dir.path() / "7.sealed", false).value(), "1:p/a=1;");
    auto j = item("p", "b", "2");
    ASSERT_TRUE(w.write_batch(2, std::span(&j, 1)).has_value());
    ASSERT_TRUE(manager.rotate_journal(w, {}).has_value());
    EXPECT_EQ(read(dir.path() / "8.sealed", false).value(), "2:p/b=2;");
    ASSERT_EQ(manager.items().size(), 2u);
    EXPECT_EQ(w.path(), dir.path() / "9");
  }
}

TEST(JournalRotate, JournalIds) {
  EXPECT_EQ(manager::parse_journal_id("0"), 0u);
  EXPECT_EQ(manager::parse_journal_id("+12"), 12u);
  EXPECT_EQ(manager::parse_journal_id("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "1a", " 1", "18446744073709551616"}) {
    EXPECT_FALSE(manager::parse_journal_id(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tundle::journal
