/*
 * Pins the wire layout of the frame header and the rules by which keys and sequence numbers of
 * different widths compare. Layout cases encode, decode and encode again against literal bytes,
 * and malformed input must give nothing. Since header equality folds keys and ignores sequence
 * widths, checks that care about a width compare the kind, the bytes or the debug text instead.
 */
#include "velloc_rpc/header.h"

#include <gtest/gtest.h>

#include "velloc_rpc/standard_icd.h"

namespace {

using namespace velloc_rpc;
using namespace velloc_rpc::header;
using velloc_schema::key::Key;
using Bytes = std::vector<std::uint8_t>;

// Folds, in hex, to 33 77 33 FF at four bytes, 44 CC at two and 88 at one; the tests below spell
// these out as XORs.
const Key K8 = Key{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};

// Copies the rest into a vector because the span from take_from_slice points into `b`, which for a
// braced argument is gone once the calling statement ends.
std::optional<std::pair<VarHeader, Bytes>> parse(const Bytes& b) {
  auto r = VarHeader::take_from_slice(b);
  if (!r) return std::nullopt;
  return std::pair{r->first, Bytes(r->second.begin(), r->second.end())};
}

TEST(VarHeader, LayoutsAndFlags) {
  struct Case {
    VarHeader h;
    Bytes bytes;
  };
  // The flags follow from the widths: a 4-byte key is code 2 and a 2-byte number code 1, so (2 <<
  // 6) | (1 << 4) = 0x90. Numbers go low byte first, so 0xBEEF is written EF BE.
  const Case cases[] = {
      {{Key1{5}, SeqNum::seq1(7)}, {0x00, 0x05, 0x07}},
      {{Key1{5}, SeqNum::seq2(0x0102)}, {0x10, 0x05, 0x02, 0x01}},
      {{Key1{5}, SeqNum::seq4(1)}, {0x20, 0x05, 0x01, 0x00, 0x00, 0x00}},
      {{Key2{{12, 34}}, SeqNum::seq1(9)}, {0x40, 12, 34, 9}},
      {{Key4{{1, 2, 3, 4}}, SeqNum::seq2(0xBEEF)}, {0x90, 1, 2, 3, 4, 0xEF, 0xBE}},
      {{K8, SeqNum::seq4(0xDDCCBBAA)},
       {0xE0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xAA, 0xBB, 0xCC, 0xDD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_string(c.h));
    EXPECT_EQ(c.h.write_to_vec(), c.bytes);
    EXPECT_EQ(c.h.encoded_len(), c.bytes.size());
    auto back = parse(c.bytes);
    ASSERT_TRUE(back);
    // Kinds are compared on their own, as header equality would accept the same key and number in
    // another width.
    EXPECT_EQ(back->first.key.kind(), c.h.key.kind());
    EXPECT_EQ(back->first.seq_no.kind(), c.h.seq_no.kind());
    EXPECT_EQ(back->first.write_to_vec(), c.bytes);
    EXPECT_TRUE(back->second.empty());
  }
  EXPECT_EQ(cases[0].bytes.size(), MIN_HEADER_LEN);
  EXPECT_EQ(cases[5].bytes.size(), MAX_HEADER_LEN);

  // Appending writes behind what the vector holds.
  Bytes out{0xAA};
  cases[3].h.write_to_vec(out);
  EXPECT_EQ(out, (Bytes{0xAA, 0x40, 12, 34, 9}));

  // The twelve valid flags bytes, each with enough bytes behind it.
  int valid = 0;
  for (int flags = 0; flags < 256; ++flags) {
    // Fourteen bytes is one more than the longest header, so a refusal can come only from the
    // flags. Four key codes times three sequence codes gives the twelve.
    Bytes b(14, 0);
    b[0] = static_cast<std::uint8_t>(flags);
    if (VarHeader::take_from_slice(b)) ++valid;
    const bool expect = (flags & 0x0F) == 0 && ((flags >> 4) & 3) != 3;
    EXPECT_EQ(VarHeader::take_from_slice(b).has_value(), expect) << flags;
  }
  EXPECT_EQ(valid, 12);
}

TEST(VarHeader, DecodingFailuresAndRest) {
  EXPECT_FALSE(parse({}));
  EXPECT_FALSE(parse({0x00}));
  EXPECT_FALSE(parse({0x00, 0x05}));
  // 0xC0 needs 8 key bytes but 7 follow; 0xE0 needs 8 + 4 = 12 bytes and gets 9.
  EXPECT_FALSE(parse({0xC0, 1, 2, 3, 4, 5, 6, 7}));        // inside the key
  EXPECT_FALSE(parse({0xE0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));  // inside the sequence number
  // Sequence code 3 under each key width. The twelve bytes behind would fill even the longest
  // valid header, so length is not the cause.
  for (std::uint8_t flags : {0x30, 0x70, 0xB0, 0xF0}) {
    EXPECT_FALSE(parse({flags, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  }
  auto h = parse({0x00, 0x05, 0x07});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->first.key, VarKey(Key1{5}));
  EXPECT_EQ(h->first.seq_no.kind(), SeqNumKind::Seq1);
  EXPECT_EQ(h->first.seq_no.value(), 7u);
  auto rest = parse({0x00, 0x05, 0x07, 0x00, 0xFF});
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->second, (Bytes{0x00, 0xFF}));
  auto seq4 = parse({0x20, 0x01, 0x01, 0x00, 0x00, 0x00});
  ASSERT_TRUE(seq4);
  EXPECT_EQ(seq4->first.seq_no.kind(), SeqNumKind::Seq4);
  EXPECT_EQ(seq4->first.seq_no.value(), 1u);
}

TEST(VarKey, Folding) {
  VarKey k(K8);
  EXPECT_EQ(k.shrunk_to(VarKeyKind::Key4),
            VarKey(Key4{{0x11 ^ 0x22, 0x33 ^ 0x44, 0x55 ^ 0x66, 0x77 ^ 0x88}}));
  // Compared as text, since == would fold a result left too wide and still hold.
  EXPECT_EQ(debug_string(k.shrunk_to(VarKeyKind::Key2)),
            debug_string(VarKey(Key2{{0x11 ^ 0x22 ^ 0x33 ^ 0x44, 0x55 ^ 0x66 ^ 0x77 ^ 0x88}})));
  const std::uint8_t all = 0x11 ^ 0x22 ^ 0x33 ^ 0x44 ^ 0x55 ^ 0x66 ^ 0x77 ^ 0x88;
  EXPECT_EQ(debug_string(k.shrunk_to(VarKeyKind::Key1)), debug_string(VarKey(Key1{all})));
  // Folding in steps equals folding at once.
  for (VarKeyKind target : {VarKeyKind::Key2, VarKeyKind::Key1}) {
    EXPECT_EQ(debug_string(k.shrunk_to(VarKeyKind::Key4).shrunk_to(target)),
              debug_string(k.shrunk_to(target)));
  }
  // Never widened.
  VarKey two(Key2{{1, 2}});
  two.shrink_to(VarKeyKind::Key4);
  EXPECT_EQ(two.kind(), VarKeyKind::Key2);
  two.shrink_to(VarKeyKind::Key8);
  EXPECT_EQ(debug_string(two), "Key2(Key2([1, 2]))");

  // Each pair of bytes folds to one: 1 ^ 2 = 3 and 3 ^ 4 = 7.
  EXPECT_EQ(Key2::try_from(VarKey(Key4{{1, 2, 3, 4}})), (Key2{{3, 7}}));
  EXPECT_EQ(Key2::try_from(VarKey(Key2{{9, 8}})), (Key2{{9, 8}}));
  EXPECT_EQ(Key2::try_from(VarKey(K8)),
            (Key2{{0x11 ^ 0x22 ^ 0x33 ^ 0x44, 0x55 ^ 0x66 ^ 0x77 ^ 0x88}}));
  EXPECT_FALSE(Key2::try_from(VarKey(Key1{1})));
  // A standard key as the small devices fold it.
  EXPECT_EQ(Key2::try_from(VarKey(standard_icd::GetAllSchemasEndpoint::REQ_KEY)),
            (Key2{{0xF1, 0xEF}}));
}

TEST(VarKey, EqualityAcrossWidthsIsNotTransitive) {
  VarKey k(K8);
  for (VarKeyKind w : {VarKeyKind::Key4, VarKeyKind::Key2, VarKeyKind::Key1}) {
    EXPECT_EQ(k, k.shrunk_to(w));
    EXPECT_EQ(k.shrunk_to(w), k);
  }
  // Swapping two bytes inside a fold group keeps every folding but changes the key.
  VarKey other(Key{{0x22, 0x11, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}});
  // Both 8-byte keys fold to 0x88 and so equal `one`, yet between themselves, at the same width,
  // the bytes are compared unfolded and differ.
  VarKey one = k.shrunk_to(VarKeyKind::Key1);
  EXPECT_EQ(k, one);
  EXPECT_EQ(other, one);
  EXPECT_NE(k, other);
  EXPECT_NE(VarKey(Key2{{1, 2}}), VarKey(Key2{{2, 1}}));
}

TEST(VarHeader, EqualityAndDebugForms) {
  EXPECT_EQ((VarHeader{Key1{3}, SeqNum::seq1(5)}), (VarHeader{Key1{3}, SeqNum::seq2(5)}));
  EXPECT_EQ((VarHeader{Key1{3}, SeqNum::seq1(7)}), (VarHeader{Key1{3}, SeqNum::seq4(7)}));
  // The low byte of 256 is 0, but numbers are not cut to the narrower width before comparing, as
  // keys are.
  EXPECT_NE((VarHeader{Key1{3}, SeqNum::seq2(256)}), (VarHeader{Key1{3}, SeqNum::seq1(0)}));
  EXPECT_NE((VarHeader{Key1{3}, SeqNum::seq1(5)}), (VarHeader{Key1{4}, SeqNum::seq1(5)}));
  EXPECT_EQ((VarHeader{K8, SeqNum::seq4(1)}),
            (VarHeader{VarKey(K8).shrunk_to(VarKeyKind::Key2), SeqNum::seq1(1)}));

  EXPECT_EQ(debug_string(VarHeader{Key2{{12, 34}}, SeqNum::seq4(7)}),
            "VarHeader { key: Key2(Key2([12, 34])), seq_no: Seq4(7) }");
  // Formats through the fmt formatter, which calls write_debug, rather than through debug_string.
  EXPECT_EQ(
      fmt::format("{}", VarHeader{K8, SeqNum::seq1(9)}),
      "VarHeader { key: Key8(" + velloc_schema::key::debug_string(K8) + "), seq_no: Seq1(9) }");
  EXPECT_EQ(debug_string(VarKey(Key1{5})), "Key1(Key1(5))");
  EXPECT_EQ(debug_string(VarKey(Key4{{1, 2, 3, 4}})), "Key4(Key4([1, 2, 3, 4]))");
  EXPECT_EQ(debug_string(VarKey(Key{{1, 2, 3, 4, 5, 6, 7, 8}})), "Key8(Key(1 2 3 4 5 6 7 8 ))");
  EXPECT_EQ(debug_string(SeqNum::seq2(300)), "Seq2(300)");
  EXPECT_EQ(SeqNum::of(SeqNumKind::Seq1, 0x1234).value(), 0x34u);
}

}  // namespace
