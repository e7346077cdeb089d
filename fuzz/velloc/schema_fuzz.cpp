// Schema trees from devices: decode, then every operation a tree goes through afterwards.

#include <cstdint>
#include <cstdlib>

#include "velloc/de.h"
#include "velloc/ser.h"
#include "velloc_schema/fmt.h"
#include "velloc_schema/key.h"
#include "velloc_schema/owned.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velloc_schema::schema::owned::OwnedNamedType;
  const std::span<const std::uint8_t> in(data, size);
  // Reading past a tree makes the checks decoding makes: the same outcome, at the same byte.
  velloc::Reader decoding(in), skipping(in);
  OwnedNamedType tree;
  const bool decoded = velloc_schema::schema::owned::decode(decoding, tree);
  if (velloc_schema::schema::owned::skip(skipping) != decoded) std::abort();
  if (decoded ? skipping.pos != decoding.pos : skipping.err != decoding.err) std::abort();
  auto t = velloc::de::from_bytes<OwnedNamedType>(in);
  if (!t) return 0;
  auto bytes = velloc::ser::serialize_with_flavor(*t);
  auto again = velloc::de::from_bytes<OwnedNamedType>(*bytes);
  if (!again || !(*again == *t)) std::abort();
  if (hash_value(*again) != hash_value(*t)) std::abort();
  if (velloc_schema::key::key_of("p", *again) != velloc_schema::key::key_of("p", *t)) std::abort();
  (void)to_string(*t);
  (void)debug_string(*t);
  std::string nested;
  velloc_schema::schema::fmt::fmt_owned_nt_to_buf(*t, nested, false);
  return 0;
}
