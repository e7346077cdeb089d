// Bytes to JSON by a schema, both from the input: a schema tree, then a message. Whatever
// decodes and encodes again must decode again.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "velloc/de.h"
#include "velloc_dyn/de.h"
#include "velloc_dyn/ser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velloc_schema::schema::owned::OwnedNamedType;
  auto schema =
      velloc::de::take_from_bytes<OwnedNamedType>(std::span<const std::uint8_t>(data, size));
  if (!schema) return 0;
  const auto& [tree, message] = *schema;
  auto j = velloc_dyn::de::de_named_type(tree, message);
  if (!j) return 0;
  (void)j->first.dump();
  auto bytes = velloc_dyn::ser::to_stdvec_dyn(tree, j->first);
  if (!bytes) return 0;
  auto again = velloc_dyn::de::de_named_type(tree, *bytes);
  if (!again || !again->second.empty()) std::abort();
  return 0;
}
