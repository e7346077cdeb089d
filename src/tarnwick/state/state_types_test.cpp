#include "tarnwick/state/state_types.h"

#include <gtest/gtest.h>

#include "tarnwick/device_info.h"
#include "velloc/de.h"
#include "velloc/ser.h"
#include "velloc_schema/fmt.h"
#include "velloc_schema/owned.h"
#include "velloc_schema/schema.h"

namespace tarnwick {
namespace {

using state::state_types::Serial64;
using Bytes = std::vector<std::uint8_t>;
using velloc::error::Error;

template <class T>
std::string schema_text() {
  return velloc_schema::schema::owned::debug_string(
      velloc_schema::schema::owned::OwnedNamedType::from(
          velloc_schema::schema::named_type_of<T>()));
}

// The registry stores these trees and compares them at every start: they are part of the format.
TEST(RecordSchemas, AreTheStoredOnes) {
  const std::string u8 = "OwnedNamedType { name: \"u8\", ty: U8 }";
  EXPECT_EQ(schema_text<Serial64>(),
            "OwnedNamedType { name: \"Serial64\", ty: NewtypeStruct(OwnedNamedType { name: "
            "\"[T; N]\", ty: Tuple([" +
                u8 + ", " + u8 + ", " + u8 + ", " + u8 + ", " + u8 + ", " + u8 + ", " + u8 + ", " +
                u8 + "]) }) }");
  const std::string opt =
      "OwnedNamedType { name: \"Option<T>\", ty: Option(OwnedNamedType { name: \"String\", ty: "
      "String }) }";
  EXPECT_EQ(schema_text<DeviceInfo>(),
            "OwnedNamedType { name: \"DeviceInfo\", ty: Struct([OwnedNamedValue { name: "
            "\"usb_serial_number\", ty: " +
                opt + " }, OwnedNamedValue { name: \"usb_manufacturer\", ty: " + opt +
                " }, OwnedNamedValue { name: \"usb_product\", ty: " + opt + " }]) }");
}

TEST(Serial64, IsTheSerialBigEndianWithNoLength) {
  constexpr Serial64 s = Serial64::from_u64(0x0102030405060708);
  static_assert(s.to_u64() == 0x0102030405060708);
  EXPECT_EQ(*velloc::ser::serialize_with_flavor(s), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(velloc::de::from_bytes<Serial64>(Bytes{1, 2, 3}),
            std::unexpected(Error::DeserializeUnexpectedEnd));
  // Keys sort by serial numerically because the bytes do.
  EXPECT_LT(*velloc::ser::serialize_with_flavor(Serial64::from_u64(255)),
            *velloc::ser::serialize_with_flavor(Serial64::from_u64(256)));
}

TEST(DeviceInfo, EncodesThreeOptionalStringsInOrder) {
  EXPECT_EQ(*velloc::ser::serialize_with_flavor(DeviceInfo{}), (Bytes{0, 0, 0}));
  DeviceInfo some{"7", std::nullopt, "ab"};
  Bytes bytes{1, 1, '7', 0, 1, 2, 'a', 'b'};
  EXPECT_EQ(*velloc::ser::serialize_with_flavor(some), bytes);
  EXPECT_EQ(velloc::de::from_bytes<DeviceInfo>(bytes), some);
}

TEST(DeviceInfo, DecodingFailures) {
  struct Case {
    Bytes bytes;
    Error error;
  };
  for (const Case& c :
       {Case{{0, 0}, Error::DeserializeUnexpectedEnd}, Case{{2, 0, 0}, Error::DeserializeBadOption},
        Case{{1, 5, 'a'}, Error::DeserializeUnexpectedEnd}}) {
    EXPECT_EQ(velloc::de::from_bytes<DeviceInfo>(c.bytes), std::unexpected(c.error));
  }
}

}  // namespace
}  // namespace tarnwick
