// Byte layouts of what the database writes: the version file, partition config records and a
// journal batch.
#include <gtest/gtest.h>
#include <xxhash.h>

#include "sedgeline/coding.h"
#include "testkit/bytes.h"
#include "tundle/journal/writer.h"
#include "tundle/partition/options.h"
#include "tundle/test_util.h"
#include "tundle/version.h"

namespace tundle {
namespace {

using partition::options::CreateOptions;
using partition::options::Fifo;
using partition::options::KvSeparationOptions;
using partition::options::Tiered;
using testkit::hex;

std::string encode(const CreateOptions& o) {
  std::string out;
  sedgeline::coding::ByteWriter w(out);
  o.encode_into(w);
  return out;
}

TEST(Format, VersionHeaderIsTndAndTwo) {
  std::string out;
  version::write_file_header(version::Version::V2, out);
  EXPECT_EQ(hex(out), "54 4e 44 02");
}

// The fields of a record, in hexadecimal, after its 4-byte header.
std::string fields_hex(const std::string& record) {
  return hex(record.substr(4, record.size() - 12));
}

TEST(Format, PartitionConfigRecords) {
  CreateOptions limited;
  limited.compaction_strategy = Fifo{128ull * 1024 * 1024, std::nullopt};
  CreateOptions with_ttl;
  with_ttl.compaction_strategy = Fifo{1024, 3600};
  CreateOptions tiered_blob;
  tiered_blob.tree_type = partition::options::TreeType::Blob;
  tiered_blob.compression = sedgeline::CompressionType::None;
  tiered_blob.bloom_bits_per_key = -1;
  tiered_blob.manual_journal_persist = true;
  tiered_blob.compaction_strategy = Tiered{4, 0x01020304};
  tiered_blob.kv_separation = KvSeparationOptions{sedgeline::CompressionType::Lz4, 0x10, 0x20};

  // The fields, as earlier builds wrote them after "TND", 2 and this build after "TND", 3.
  struct Case {
    const char* name;
    CreateOptions options;
    const char* fields;
  } cases[] = {
      {"default", CreateOptions{},
       "07 00 01 00 00 00 00 00 10 00 00 00 10 00 01 00 00 0a 00 04 08 04 00 00 00 00"},
      {"fifo 128 MiB", limited,
       "07 00 01 00 00 00 00 00 10 00 00 00 10 00 01 00 00 0a 02 00 00 00 00 08 00 00 00 00 00"},
      {"fifo with ttl", with_ttl,
       "07 00 01 00 00 00 00 00 10 00 00 00 10 00 01 00 00 0a 02 00 00 00 00 00 00 04 00 01 00 "
       "00 00 00 00 00 0e 10 00"},
      {"tiered blob", tiered_blob,
       "07 01 01 00 00 00 00 00 10 00 00 00 10 00 00 00 01 ff 01 04 01 02 03 04 01 01 00 00 00 00 "
       "00 00 00 00 10 00 00 00 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = encode(c.options);
    EXPECT_EQ(hex(bytes.substr(0, 4)), "54 4e 44 03");
    EXPECT_EQ(fields_hex(bytes), c.fields);
    // The checksum: XXH3-64 of everything before it, big-endian.
    std::string sum;
    sedgeline::coding::ByteWriter(sum).u64(XXH3_64bits(bytes.data(), bytes.size() - 8));
    EXPECT_EQ(hex(bytes.substr(bytes.size() - 8)), hex(sum));
    auto back = partition::options::decode_record(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->options, c.options);
    EXPECT_TRUE(back->checked);

    // An earlier build's record reads as the same options, unchecked. Nothing may follow its
    // fields: not even the checksum of a current record whose version byte changed.
    const std::string old = "TND\x02" + bytes.substr(4, bytes.size() - 12);
    auto read = partition::options::decode_record(old);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->options, c.options);
    EXPECT_FALSE(read->checked);
    for (const std::string& longer : {old + "more", "TND\x02" + bytes.substr(4)}) {
      auto refused = partition::options::decode_record(longer);
      EXPECT_EQ(refused ? "read" : refused.error().to_string(),
                "Decode(InvalidHeader(\"PartitionCreateOptions\"))");
    }
  }
  EXPECT_EQ(encode(CreateOptions{}).size(), 38u);
  EXPECT_EQ(encode(limited).size(), 41u);
}

TEST(Format, BadPartitionConfigRecordsAreDecodeErrors) {
  const std::string good = encode(CreateOptions{});
  auto with = [&](std::size_t at, char byte) {
    std::string s = good;
    s[at] = byte;
    return s;
  };
  CreateOptions fifo;
  fifo.compaction_strategy = Fifo{1, std::nullopt};
  std::string bad_ttl = encode(fifo);
  bad_ttl[31] = 2;
  // The fields alone: a checked record would fail its checksum first (below).
  struct Case {
    std::string bytes;
    const char* error;
  } cases[] = {
      {with(0, 'X'), "InvalidHeader(\"PartitionCreateOptions\")"},
      {with(3, 1), "InvalidHeader(\"PartitionCreateOptions\")"},
      {with(3, 4), "InvalidHeader(\"PartitionCreateOptions\")"},
      {with(5, 2), "InvalidTag(\"TreeType\", 2)"},
      {with(18, 2), "InvalidTag(\"CompressionType\", 2)"},
      {with(20, 2), "InvalidTag(\"ManualJournalPersist\", 2)"},
      {with(20, '\xff'), "InvalidTag(\"ManualJournalPersist\", 255)"},
      {with(22, 3), "InvalidTag(\"CompactionStrategy\", 3)"},
      {bad_ttl, "InvalidTag(\"TtlSeconds\", 2)"},
      {with(29, 2), "InvalidTag(\"KvSeparationOptions\", 2)"},
      {with(4, 0), "InvalidHeader(\"PartitionCreateOptions\")"},   // no levels
      {with(12, 0), "InvalidHeader(\"PartitionCreateOptions\")"},  // 16-byte blocks
      {good.substr(0, 20), "Io(unexpected end of file: failed to fill whole buffer)"},
  };
  for (const auto& c : cases) {
    sedgeline::coding::ByteReader r(c.bytes);
    auto decoded = CreateOptions::decode_from(r);
    ASSERT_FALSE(decoded.has_value()) << c.error;
    EXPECT_EQ(decoded.error().to_string(), c.error);
  }
}

// A checked record is refused whole at every cut, with a byte more, and with any one bit changed,
// before any of its fields is acted on; also the one bit that turns its version 3 into 2.
TEST(Format, CheckedPartitionConfigRefusesEveryDamagedForm) {
  CreateOptions fifo;
  fifo.compaction_strategy = Fifo{128ull * 1024 * 1024, 3600};
  const std::string good = encode(fifo);
  ASSERT_TRUE(partition::options::decode_record(good));
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(partition::options::decode_record(good.substr(0, n))) << n;
  }
  EXPECT_FALSE(partition::options::decode_record(good + "x"));
  for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
    std::string bad = good;
    bad[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    auto read = partition::options::decode_record(bad);
    ASSERT_FALSE(read) << "bit " << bit << " read as " << hex(encode(read->options));
    // A field's bit fails the checksum, whatever the field would have decoded to.
    if (bit / 8 >= 4 && bit / 8 < good.size() - 8) {
      EXPECT_EQ(read.error().kind(), error::Error::Kind::Storage) << bit;
    }
  }
}

TEST(Format, KvSeparationOptionsAreFourteenBytes) {
  KvSeparationOptions o{sedgeline::CompressionType::Lz4, 0x0102030405060708, 0x0a0b0c0d};
  std::string out;
  sedgeline::coding::ByteWriter w(out);
  o.encode_into(w);
  EXPECT_EQ(hex(out), "01 00 01 02 03 04 05 06 07 08 0a 0b 0c 0d");
}

TEST(Format, JournalBatchOfOneItem) {
  std::string bytes;
  journal::writer::Writer w(
      "0", journal::writer::JournalFile(std::make_unique<testing::MemoryFile>(bytes)), 0);
  auto item = batch::item::Item::make(brindle::Slice::from("a"), brindle::Slice::from("b"),
                                      brindle::Slice::from("c"), sedgeline::ValueType::Value);
  ASSERT_TRUE(w.write_batch(5, std::span(&item, 1)).has_value());
  ASSERT_TRUE(w.flush(journal::writer::PersistMode::Buffer).has_value());
  EXPECT_EQ(bytes.size(), 40u);
  EXPECT_EQ(hex(bytes),
            "01 00 00 00 01 00 00 00 00 00 00 00 05 00 00 "  // Start
            "02 00 01 61 00 01 62 00 00 00 01 63 "           // Item
            "03 5d 9f c1 75 b2 ce 57 25 54 4e 44 02");       // End: XXH3-64 of the Item

  bytes.clear();
  journal::writer::Writer empty(
      "0", journal::writer::JournalFile(std::make_unique<testing::MemoryFile>(bytes)), 0);
  ASSERT_TRUE(empty.write_batch(9, {}).has_value());
  ASSERT_TRUE(empty.flush(journal::writer::PersistMode::Buffer).has_value());
  EXPECT_EQ(hex(bytes),
            "01 00 00 00 00 00 00 00 00 00 00 00 09 00 00 "
            "03 2d 06 80 05 38 d3 94 c2 54 4e 44 02");  // XXH3-64 of nothing
}

}  // namespace
}  // namespace tundle
