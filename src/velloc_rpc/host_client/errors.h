#pragma once
// The failures of the client's requests and topic receives.

#include <cstdint>
#include <string>

#include "velloc/error.h"
#include "velloc_rpc/standard_icd.h"

namespace velloc_rpc::host_client {

// The failure of a request.
class RequestError {
 public:
  enum class Kind : std::uint8_t {
    DeviceError,       // the device answered on the error path: wire_error()
    UnexpectedReply,   // for callers to report; no operation of the client produces it
    Decode,            // a reply body did not decode: decode_error()
    ConnectionClosed,  // the connection has ended, or ended while the request waited
    // A request with an equal reply header (same sequence number, and the same response key or,
    // since every request also waits on it, the error key) is already waiting on this connection;
    // nothing was sent. Its reply could not be told from the other's.
    SeqNoInUse,
  };

  static RequestError device_error(standard_icd::WireError e) {
    return RequestError(Kind::DeviceError, e, {});
  }
  static RequestError unexpected_reply() { return RequestError(Kind::UnexpectedReply, {}, {}); }
  static RequestError decode(velloc::error::Error e) { return RequestError(Kind::Decode, {}, e); }
  static RequestError connection_closed() { return RequestError(Kind::ConnectionClosed, {}, {}); }
  static RequestError seq_no_in_use() { return RequestError(Kind::SeqNoInUse, {}, {}); }

  Kind kind() const { return kind_; }
  const standard_icd::WireError& wire_error() const { return wire_; }
  velloc::error::Error decode_error() const { return decode_; }

  friend bool operator==(const RequestError&, const RequestError&) = default;

 private:
  RequestError(Kind k, standard_icd::WireError w, velloc::error::Error d)
      : kind_(k), wire_(w), decode_(d) {}
  Kind kind_;
  standard_icd::WireError wire_;
  velloc::error::Error decode_;
};

// DeviceError(UnknownKey), UnexpectedReply, Decode(DeserializeUnexpectedEnd), ConnectionClosed,
// SeqNoInUse.
std::string debug_string(const RequestError& e);

// The failure of a topic receive.
class SubscriptionRecvError {
 public:
  enum class Kind : std::uint8_t { Lagged, IoClosed };

  // This receiver missed `n` frames; receiving continues with the oldest frame still held.
  static SubscriptionRecvError lagged(std::uint64_t n) { return {Kind::Lagged, n}; }
  // The connection has ended and every held frame has been read.
  static SubscriptionRecvError io_closed() { return {Kind::IoClosed, 0}; }

  Kind kind() const { return kind_; }
  std::uint64_t missed() const { return missed_; }

  friend bool operator==(const SubscriptionRecvError&, const SubscriptionRecvError&) = default;

 private:
  SubscriptionRecvError(Kind k, std::uint64_t n) : kind_(k), missed_(n) {}
  Kind kind_;
  std::uint64_t missed_;
};

// Lagged(3) or IoClosed.
std::string debug_string(const SubscriptionRecvError& e);

}  // namespace velloc_rpc::host_client
