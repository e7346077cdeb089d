/*
 * Pins the wire contract of the standard protocol types: their keys, their encoded bytes and their
 * JSON, debug and schema texts. Key checks on the error type run at compile time, so a changed
 * schema stops the build, while the rest run as tests that compare with literal bytes and strings.
 * Values pass through enc to bytes, and some go back through from_bytes to show that both
 * directions agree. Inputs with an unknown variant index or a cut-off number check which error
 * comes back.
 */
#include "velloc_rpc/standard_icd.h"

#include <gtest/gtest.h>

#include "velloc/de.h"
#include "velloc/ser.h"

namespace {

using namespace velloc_rpc::standard_icd;
using velloc::error::Error;
using velloc_schema::schema::owned::OwnedNamedType;
using Bytes = std::vector<std::uint8_t>;

// Expects serialization to succeed: the result is dereferenced with no look at its error.
template <class T>
Bytes enc(const T& v) {
  return *velloc::ser::serialize_with_flavor(v);
}

// The bytes stand least significant first, as Key::from_u64 stores them, so 0x35 is the low byte
// of the hash.
static_assert(ERROR_KEY.bytes ==
              std::array<std::uint8_t, 8>{0x35, 0xB3, 0x33, 0xD5, 0x68, 0xAF, 0x65, 0x9B});

// The same enum with struct variants in place of the two newtype variants hashes differently.
struct WrongShape : std::variant<FrameTooLong, FrameTooShort, DeserFailed, SerFailed, UnknownKey,
                                 FailedToSpawn, KeyTooSmall> {};

}  // namespace

template <>
struct velloc::Describe<WrongShape>
    : velloc::Enum<"WireError", velloc::struct_variant<"FrameTooLong", FrameTooLong>,
                   velloc::struct_variant<"FrameTooShort", FrameTooShort>,
                   velloc::unit_variant<"DeserFailed", DeserFailed>,
                   velloc::unit_variant<"SerFailed", SerFailed>,
                   velloc::unit_variant<"UnknownKey", UnknownKey>,
                   velloc::unit_variant<"FailedToSpawn", FailedToSpawn>,
                   velloc::unit_variant<"KeyTooSmall", KeyTooSmall>> {};

namespace {

// Path and variant names are the same on both sides and type names stay out of the hash, so the
// keys differ through what the first two variants add: a struct variant's shape tag, then its
// fields, instead of a newtype tag and a nested struct.
static_assert(velloc_schema::key::key_for<WrongShape>("error") != ERROR_KEY);

TEST(WireError, Encoding) {
  // One index byte, then the fields as varints with the low seven bits first: 300 = 2 * 128 + 44
  // gives 0xAC 0x02, and 256 = 2 * 128 gives 0x80 0x02.
  EXPECT_EQ(enc(WireError{FrameTooLong{300, 256}}), (Bytes{0x00, 0xAC, 0x02, 0x80, 0x02}));
  EXPECT_EQ(enc(WireError{FrameTooShort{1}}), (Bytes{0x01, 0x01}));
  EXPECT_EQ(enc(WireError{KeyTooSmall{}}), (Bytes{0x06}));
  // Seven variants use the indexes 0 to 6, so 7 is the first one refused.
  EXPECT_EQ(velloc::de::from_bytes<WireError>(Bytes{0x07}).error(), Error::DeCustom);
  // 0xAC has its continuation bit set, so the number is still open when the input ends.
  EXPECT_EQ(velloc::de::from_bytes<WireError>(Bytes{0x00, 0xAC}).error(),
            Error::DeserializeUnexpectedEnd);
  auto e = velloc::de::from_bytes<WireError>(Bytes{0x01, 0x05});
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<FrameTooShort>(*e).len, 5u);
  EXPECT_EQ(*velloc::de::from_bytes<WireError>(Bytes{0x04}), WireError{UnknownKey{}});
}

TEST(WireError, TextForms) {
  EXPECT_EQ(to_json_string(WireError{FrameTooShort{1}}), R"({"FrameTooShort":{"len":1}})");
  EXPECT_EQ(to_json_string(WireError{FrameTooLong{300, 256}}),
            R"({"FrameTooLong":{"len":300,"max":256}})");
  EXPECT_EQ(to_json_string(WireError{UnknownKey{}}), R"("UnknownKey")");
  EXPECT_EQ(debug_string(WireError{FrameTooLong{3, 2}}),
            "FrameTooLong(FrameTooLong { len: 3, max: 2 })");
  EXPECT_EQ(debug_string(WireError{FailedToSpawn{}}), "FailedToSpawn");
}

TEST(StandardIcd, SchemasAndRecords) {
  EXPECT_EQ(to_string(OwnedNamedType::from(velloc_schema::schema::named_type_of<WireError>())),
            "enum WireError { FrameTooLong(FrameTooLong), FrameTooShort(FrameTooShort), "
            "DeserFailed, SerFailed, UnknownKey, FailedToSpawn, KeyTooSmall }");
  EXPECT_EQ(
      to_string(OwnedNamedType::from(velloc_schema::schema::named_type_of<OwnedSchemaData>())),
      "enum OwnedSchemaData { Type(Schema), Endpoint{ path: String, request_key: Key, "
      "response_key: Key}, Topic{ path: String, key: Key, direction: TopicDirection} }");
  EXPECT_EQ(enc(SchemaTotals{1, 2, 3, 4, 300}), (Bytes{1, 2, 3, 4, 0xAC, 0x02}));
  EXPECT_EQ(enc(TopicDirection::ToClient), (Bytes{0x01}));
  EXPECT_EQ(velloc::de::from_bytes<TopicDirection>(Bytes{0x02}).error(), Error::DeCustom);

  OwnedSchemaData topic{SchemaTopic{"t", Key::from_u64(1), TopicDirection::ToClient}};
  // Variant index 2, path length 1 and the path, the key as eight raw bytes with no length in
  // front, then the direction.
  EXPECT_EQ(enc(topic), (Bytes{0x02, 0x01, 't', 1, 0, 0, 0, 0, 0, 0, 0, 0x01}));
  EXPECT_EQ(*velloc::de::from_bytes<OwnedSchemaData>(enc(topic)), topic);
  OwnedSchemaData ty{OwnedNamedType::from(velloc_schema::schema::named_type_of<std::uint32_t>())};
  // Variant index 0, then the tree itself: name length 3, the bytes of "u32" and kind index 8.
  EXPECT_EQ(enc(ty), (Bytes{0x00, 0x03, 0x75, 0x33, 0x32, 0x08}));
  EXPECT_EQ(*velloc::de::from_bytes<OwnedSchemaData>(enc(ty)), ty);
  EXPECT_EQ(velloc::de::from_bytes<OwnedSchemaData>(Bytes{0x05}).error(), Error::DeCustom);
}

TEST(StandardIcd, KeysFollowPathsAndTypes) {
  EXPECT_EQ(PingEndpoint::PATH, "velloc-rpc/ping");
  EXPECT_EQ(PingEndpoint::REQ_KEY, velloc_schema::key::key_for<std::uint32_t>("velloc-rpc/ping"));
  EXPECT_EQ(GetAllSchemasEndpoint::PATH, "velloc-rpc/schemas/get");
  EXPECT_EQ(GetAllSchemaDataTopic::PATH, "velloc-rpc/schema/data");
  EXPECT_EQ(LoggingTopic::TOPIC_KEY,
            velloc_schema::key::key_for<std::string>("velloc-rpc/logging"));
  // Computes the key at run time from an owned tree, so the owned hash walk has to agree with the
  // endpoint's constant.
  EXPECT_EQ(GetAllSchemasEndpoint::RESP_KEY,
            velloc_schema::key::key_of(
                "velloc-rpc/schemas/get",
                OwnedNamedType::from(velloc_schema::schema::named_type_of<SchemaTotals>())));
}

}  // namespace
