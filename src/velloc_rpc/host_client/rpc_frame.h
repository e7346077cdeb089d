#pragma once
// One frame as it travels between the client handles and the workers: a header and the velloc
// body behind it.

#include <cstdint>
#include <vector>

#include "velloc_rpc/header.h"

namespace velloc_rpc::host_client {

struct RpcFrame {
  header::VarHeader header;
  std::vector<std::uint8_t> body;

  // The frame as it goes on the wire: the encoded header followed by the body, in one buffer.
  std::vector<std::uint8_t> to_bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(header.encoded_len() + body.size());
    header.write_to_vec(out);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

}  // namespace velloc_rpc::host_client
