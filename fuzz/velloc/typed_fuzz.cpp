// Typed decoding of the records devices send and the registry stores. The first byte picks the
// record; whatever decodes must encode and decode back to the same value.

#include <cstdint>
#include <cstdlib>

#include "velloc/datetime.h"
#include "velloc/de.h"
#include "velloc/ser.h"
#include "velloc/uuid.h"
#include "velloc_rpc/host_client/schema_report.h"
#include "velloc_rpc/standard_icd.h"

namespace {

template <class T>
void round_trip(std::span<const std::uint8_t> in) {
  auto v = velloc::de::from_bytes<T>(in);
  if (!v) return;
  auto bytes = velloc::ser::serialize_with_flavor(*v);
  if (!bytes) std::abort();
  auto again = velloc::de::from_bytes<T>(*bytes);
  if (!again || !(*again == *v)) std::abort();
}

// Reading past a report makes the checks decoding it makes: the same outcome, at the same byte.
void skip_report(std::span<const std::uint8_t> in) {
  velloc::Reader decoding(in), skipping(in);
  velloc_rpc::host_client::SchemaReport report;
  const bool decoded =
      velloc::Describe<velloc_rpc::host_client::SchemaReport>::decode(decoding, report);
  if (velloc_rpc::host_client::skip_schema_report(skipping) != decoded) std::abort();
  if (decoded ? skipping.pos != decoding.pos : skipping.err != decoding.err) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  using namespace velloc_rpc;
  switch (data[0] % 9) {
    case 0:
      round_trip<standard_icd::WireError>(in);
      break;
    case 1:
      round_trip<standard_icd::SchemaTotals>(in);
      break;
    case 2:
      round_trip<standard_icd::OwnedSchemaData>(in);
      break;
    case 3:
      round_trip<host_client::SchemaReport>(in);
      skip_report(in);
      break;
    case 4:
      round_trip<standard_icd::TopicDirection>(in);
      break;
    case 5:
      round_trip<velloc::Uuid>(in);
      break;
    case 6:
      round_trip<velloc::DateTime>(in);
      break;
    case 7:
      round_trip<host_client::EndpointReport>(in);
      break;
    default:
      round_trip<std::vector<std::optional<std::string>>>(in);
      break;
  }
  return 0;
}
