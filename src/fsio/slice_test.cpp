#include "fsio/slice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using fsio::Slice;
using fsio::SliceIssuer;

TEST(Slice, OrdersBytewiseUnsignedWithPrefixFirst) {
  EXPECT_LT(Slice::from("a"), Slice::from("ab"));
  EXPECT_LT(Slice::from("ab"), Slice::from("b"));
  EXPECT_LT(Slice::from("\x7f"), Slice::from("\x80"));
  EXPECT_LT(Slice(), Slice::from(std::string_view("\0", 1)));
  EXPECT_EQ(Slice::from("xy"), Slice::from("xy"));
}

TEST(Slice, DebugText) {
  EXPECT_EQ(Slice::from("ab").debug_string(), "Slice([97, 98])");
  EXPECT_EQ(Slice().debug_string(), "Slice([])");
}

TEST(Slice, SubSliceOutlivesParentAndSharesBytes) {
  Slice sub;
  {
    Slice parent = Slice::from("hello world");
    sub = parent.sub(6, 5);
    EXPECT_EQ(sub.data(), parent.data() + 6);
  }
  EXPECT_EQ(sub.view(), "world");
}

// Adopted bytes stay alive while any slice of them does, and are let go with the last one.
TEST(Slice, AdoptedBytesLiveAsLongAsTheirLastSlice) {
  auto bytes = std::make_shared<const std::string>("adopted bytes");
  std::weak_ptr<const std::string> watch = bytes;
  Slice sub;
  {
    Slice whole = Slice::adopt(*bytes, bytes);
    bytes.reset();
    EXPECT_EQ(whole.view(), "adopted bytes");
    sub = whole.sub(8, 5);
  }
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(sub.view(), "bytes");
  // Each of a pair holds the bytes by itself.
  auto [first, second] = sub.sub_pair(0, 2, 3, 2);
  sub = Slice();
  EXPECT_EQ(first.view(), "by");
  first = Slice();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(second.view(), "es");
  second = Slice();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(Slice::adopt({}, nullptr).empty());
}

// Counts an issuer takes ahead and does not hand out go back: the bytes live exactly as long as
// the last slice handed out, whether the issuer goes first or last, moved or not.
TEST(SliceIssuer, BytesLiveAsLongAsTheLastSliceHandedOut) {
  struct Case {
    const char* name;
    bool issuer_outlives_slices;
  };
  for (auto c : {Case{"issuer dropped first", false}, Case{"slices dropped first", true}}) {
    SCOPED_TRACE(c.name);
    auto keeper = std::make_shared<std::string>("key1value1key2");
    std::weak_ptr<std::string> watch = keeper;
    std::vector<Slice> taken;
    {
      SliceIssuer issuer(Slice::adopt(*keeper, keeper));
      keeper.reset();
      // Two counts more are taken with the first pair, five when those run short, and three are
      // left over at the end.
      auto [k1, v1] = issuer.sub_pair(0, 4, 4, 6, 2);
      taken.push_back(std::move(k1));
      taken.push_back(std::move(v1));
      SliceIssuer moved(std::move(issuer));
      taken.push_back(moved.sub(10, 4, 2));
      issuer = std::move(moved);
      auto [k2, v2] = issuer.sub_pair(10, 4, 0, 0, 3);
      taken.push_back(std::move(k2));
      taken.push_back(issuer.sub(4, 6, 0));
      if (c.issuer_outlives_slices) {
        EXPECT_EQ(taken[0].view(), "key1");
        EXPECT_EQ(taken[1].view(), "value1");
        EXPECT_EQ(taken[2].view(), "key2");
        EXPECT_EQ(taken[4].view(), "value1");
        taken.clear();
        EXPECT_FALSE(watch.expired());
      }
    }
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_FALSE(watch.expired());
      taken[i] = Slice();
    }
    EXPECT_TRUE(watch.expired());
  }
}

TEST(Slice, WithSizeIsZeroFilledAndWritable) {
  Slice s = Slice::with_size(4);
  EXPECT_EQ(s.view(), std::string_view("\0\0\0\0", 4));
  s.mutable_data()[1] = 'x';
  EXPECT_EQ(s[1], 'x');
  EXPECT_TRUE(Slice::with_size(0).empty());
}

TEST(Slice, CopiesAcrossThreadsKeepTheBlockAlive) {
  Slice shared = Slice::from("shared bytes");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared] {
      for (int i = 0; i < 10000; ++i) {
        Slice copy = shared;
        Slice moved = std::move(copy);
        ASSERT_EQ(moved.view(), "shared bytes");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.view(), "shared bytes");
}

}  // namespace
