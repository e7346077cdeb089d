/*
 * Checks the report without a device: the pre-filled types, the matching of keys to types, the
 * round trip through the encoding, the debug text and the type set's equality and growth. Keys are
 * made with key_for from real types, so a match shows that hashing the owned tree agrees with
 * hashing the type itself.
 */
#include "velloc_rpc/host_client/schema_report.h"

#include <gtest/gtest.h>

#include "velloc/de.h"
#include "velloc/ser.h"
#include "velloc_rpc/standard_icd.h"

namespace {

using namespace velloc_rpc::host_client;
using velloc_rpc::standard_icd::PingEndpoint;
using velloc_schema::key::key_for;
using velloc_schema::schema::named_type_of;
using velloc_schema::schema::owned::OwnedNamedType;
using Bytes = std::vector<std::uint8_t>;

template <class T>
OwnedNamedType owned_of() {
  return OwnedNamedType::from(named_type_of<T>());
}

TEST(SchemaReport, DefaultHoldsTheStandardTypes) {
  SchemaReport r;
  EXPECT_EQ(r.types.size(), 18u);
  std::vector<std::string> names;
  for (const auto& t : r.types) names.push_back(t.name);
  // The order is checked too, because the first type that matches a key wins.
  EXPECT_EQ(names, (std::vector<std::string>{"bool", "i8", "u8", "i16", "i32", "i64", "i128", "u16",
                                             "u32", "u64", "u128", "f32", "f64", "char", "String",
                                             "Vec<T>", "()", "OwnedNamedType"}));
  EXPECT_FALSE(r.types.insert(owned_of<std::uint32_t>()));
  // Usize has a tree of its own and does not pass for one of the fixed-width integers.
  EXPECT_FALSE(r.types.contains(owned_of<velloc::Usize>()));
}

TEST(SchemaReport, MatchingKeys) {
  SchemaReport r;
  // The ping matches the pre-filled u32 both ways.
  ASSERT_TRUE(r.add_endpoint("velloc-rpc/ping", PingEndpoint::REQ_KEY, PingEndpoint::RESP_KEY));
  EXPECT_EQ(r.endpoints[0].req_ty.name, "u32");
  EXPECT_EQ(r.endpoints[0].resp_ty.name, "u32");
  // A topic whose type was not reported fails; once reported, it matches.
  using Pair = std::tuple<std::uint16_t, std::string>;
  velloc_schema::key::Key k = key_for<Pair>("dev/pairs");
  EXPECT_FALSE(r.add_topic_out("dev/pairs", k));
  EXPECT_TRUE(r.topics_out.empty());
  r.types.insert(owned_of<Pair>());
  EXPECT_TRUE(r.add_topic_out("dev/pairs", k));
  EXPECT_TRUE(r.add_topic_in("dev/pairs", k));
  EXPECT_EQ(r.topics_out[0].ty, owned_of<Pair>());
  // A matching request key with an unmatched response key adds nothing.
  EXPECT_FALSE(r.add_endpoint("dev/pairs", k, key_for<velloc::Usize>("dev/pairs")));
  // The one endpoint is still the ping added above.
  EXPECT_EQ(r.endpoints.size(), 1u);
}

TEST(SchemaReport, EncodesAndDecodes) {
  SchemaReport r;
  // A nineteenth type, so the round trip has to carry more than a default report already holds.
  r.types.insert(owned_of<velloc_rpc::standard_icd::WireError>());
  ASSERT_TRUE(r.add_endpoint("velloc-rpc/ping", PingEndpoint::REQ_KEY, PingEndpoint::RESP_KEY));
  ASSERT_TRUE(r.add_topic_out("velloc-rpc/logging", key_for<std::string>("velloc-rpc/logging")));
  Bytes b = *velloc::ser::serialize_with_flavor(r);
  // The types are the first field, and a varint below 128 takes a single byte.
  EXPECT_EQ(b[0], 19);  // the type count
  auto back = velloc::de::from_bytes<SchemaReport>(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // Duplicates in an encoded set keep the first.
  Bytes dup{0x02, 0x03, 'u', '3', '2', 0x08, 0x03, 'u', '3', '2', 0x08, 0x00, 0x00, 0x00};
  auto d = velloc::de::from_bytes<SchemaReport>(dup);
  ASSERT_TRUE(d);
  // Size 1 also shows that decoding removed the 18 pre-filled types before it inserted.
  EXPECT_EQ(d->types.size(), 1u);

  // The key prints its low byte first: 0xbd is 189 and leads, 0xc9 is 201 and ends.
  TopicReport t{"p", velloc_schema::key::Key::from_u64(0xc95c6a5a9862babdull), owned_of<bool>()};
  EXPECT_EQ(debug_string(t),
            "TopicReport { path: \"p\", key: Key(189 186 98 152 90 106 92 201 ), ty: "
            "OwnedNamedType { name: \"bool\", ty: Bool } }");
  SchemaReport empty;
  // A default report is not empty until its types are cleared.
  empty.types.clear();
  EXPECT_EQ(debug_string(empty),
            "SchemaReport { types: {}, topics_in: [], topics_out: [], endpoints: [] }");
}

TEST(SchemaReport, TypeSetEqualityIgnoresOrder) {
  TypeSet a, b;
  a.insert(owned_of<bool>());
  a.insert(owned_of<std::string>());
  b.insert(owned_of<std::string>());
  b.insert(owned_of<bool>());
  // The two sets were filled in opposite orders.
  EXPECT_EQ(a, b);
  b.insert(owned_of<std::uint8_t>());
  EXPECT_NE(a, b);
  // With these the index grows step by step from 32 to 512 slots, and each step places all members
  // anew.
  for (int i = 0; i < 200; ++i) {  // growth keeps every member findable
    a.insert(OwnedNamedType{std::to_string(i), {}});
  }
  EXPECT_EQ(a.size(), 202u);
  // The probe is a newly built tree, so it is found by value and not by identity.
  EXPECT_TRUE(a.contains(OwnedNamedType{"150", {}}));
}

}  // namespace
