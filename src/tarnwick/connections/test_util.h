#pragma once
// Helpers for the simulated devices' tests: the host's ends of a running device, driven by raw
// frames. Not for production code.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rt/awaitable.h"
#include "tarnwick/connections/channel_device.h"
#include "testkit/bytes.h"
#include "velloc/ser.h"
#include "velloc_rpc/header.h"
#include "velloc_rpc/standard_icd.h"

namespace tarnwick::connections::testing {

using testkit::hex;
using testkit::unhex;
using velloc_rpc::header::SeqNum;
using velloc_rpc::header::VarHeader;
using velloc_rpc::header::VarKey;
using velloc_rpc::header::VarKeyKind;

struct RawFrame {
  VarHeader header;
  Frame body;
};

inline std::optional<RawFrame> parse(const Frame& bytes) {
  auto parsed = VarHeader::take_from_slice(bytes);
  if (!parsed) return std::nullopt;
  return RawFrame{parsed->first, Frame(parsed->second.begin(), parsed->second.end())};
}

template <class T>
Frame encoded(const T& v) {
  return *velloc::ser::serialize_with_flavor(v);
}

// The host's side of a device's link, frame by frame. `topics` are the keys (as the device folds
// them) of the frames that reply() passes over.
class RawHost {
 public:
  explicit RawHost(HostEnds ends, std::vector<VarKey> topics = {})
      : ends_(std::move(ends)), topics_(std::move(topics)) {}

  rt::awaitable<bool> send(VarKey key, SeqNum seq, Frame body) {
    Frame f = VarHeader{key, seq}.write_to_vec();
    f.insert(f.end(), body.begin(), body.end());
    const auto sent = co_await ends_.to_device.send(std::move(f));
    co_return sent.has_value();
  }
  rt::awaitable<bool> send_raw(Frame f) {
    const auto sent = co_await ends_.to_device.send(std::move(f));
    co_return sent.has_value();
  }

  // The next frame from the device; nothing once the device's side has closed.
  rt::awaitable<std::optional<RawFrame>> next() {
    for (;;) {
      std::optional<Frame> f = co_await ends_.to_host.recv();
      if (!f) co_return std::nullopt;
      if (auto r = parse(*f)) co_return r;
      throw std::runtime_error("undecodable frame from the device");
    }
  }

  // The next frame that is not on one of the topics.
  rt::awaitable<std::optional<RawFrame>> reply() {
    for (;;) {
      std::optional<RawFrame> f = co_await next();
      if (!f) co_return f;
      bool on_topic = false;
      for (const VarKey& k : topics_) on_topic = on_topic || f->header.key == k;
      if (!on_topic) co_return f;
    }
  }

  // Every remaining frame, until the device's side has closed.
  rt::awaitable<std::vector<RawFrame>> drain() {
    std::vector<RawFrame> out;
    for (;;) {
      std::optional<RawFrame> f = co_await next();
      if (!f) co_return out;
      out.push_back(std::move(*f));
    }
  }

  HostEnds& ends() { return ends_; }

 private:
  HostEnds ends_;
  std::vector<VarKey> topics_;
};

}  // namespace tarnwick::connections::testing
