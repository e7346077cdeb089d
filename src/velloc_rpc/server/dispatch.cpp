#include "velloc_rpc/server/dispatch.h"

namespace velloc_rpc::server {

std::expected<std::size_t, standard_icd::WireError> match_endpoint(const DeviceSchemaTable& table,
                                                                   header::VarKey key) {
  // A narrower key cannot be widened back, so it could name several endpoints.
  if (key.kind() < table.min_key_width) return std::unexpected(standard_icd::KeyTooSmall{});
  key.shrink_to(table.min_key_width);
  for (std::size_t i = 0; i < table.endpoints.size(); ++i) {
    if (header::VarKey(table.endpoints[i].request_key).shrunk_to(table.min_key_width) == key) {
      return i;
    }
  }
  return std::unexpected(standard_icd::UnknownKey{});
}

}  // namespace velloc_rpc::server
