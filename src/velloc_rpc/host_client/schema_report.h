#pragma once
// What a device declares about itself: its types, the topics it accepts and publishes, and its
// endpoints, each key matched to one of the types.

#include <cstdint>
#include <string>
#include <vector>

#include "velloc/describe.h"
#include "velloc_rpc/host_client/errors.h"
#include "velloc_schema/key.h"
#include "velloc_schema/owned.h"

namespace velloc_rpc::host_client {

using velloc_schema::key::Key;
using velloc_schema::schema::owned::OwnedNamedType;

// A set of schema trees without duplicates that keeps its insertion order, so that matching keys
// to types (first match wins) gives the same answer on every run.
class TypeSet {
 public:
  // Adds t unless an equal tree is already a member; returns whether it was added.
  bool insert(OwnedNamedType t);
  bool contains(const OwnedNamedType& t) const;
  void clear();

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // Set equality: the same members, in any order.
  friend bool operator==(const TypeSet& a, const TypeSet& b);

 private:
  std::size_t find_slot(const OwnedNamedType& t, std::size_t hash) const;
  void rehash(std::size_t capacity);

  std::vector<OwnedNamedType> items_;
  std::vector<std::size_t> hashes_;
  std::vector<std::uint32_t> table_;  // open addressing: item index + 1, 0 for empty
};

struct TopicReport {
  std::string path;
  Key key;
  OwnedNamedType ty;
  friend bool operator==(const TopicReport&, const TopicReport&) = default;
};

struct EndpointReport {
  std::string path;
  Key req_key;
  OwnedNamedType req_ty;
  Key resp_key;
  OwnedNamedType resp_ty;
  friend bool operator==(const EndpointReport&, const EndpointReport&) = default;
};

struct SchemaReport {
  TypeSet types;
  std::vector<TopicReport> topics_in;   // device-bound
  std::vector<TopicReport> topics_out;  // host-bound
  std::vector<EndpointReport> endpoints;

  // The default report: no topics or endpoints, and the 18 primitive and standard types.
  SchemaReport();

  // Each appends when every key matches a member of types on the path; otherwise it adds
  // nothing and returns false.
  bool add_topic_in(std::string path, Key key);
  bool add_topic_out(std::string path, Key key);
  bool add_endpoint(std::string path, Key req_key, Key resp_key);

  friend bool operator==(const SchemaReport&, const SchemaReport&) = default;
};

// The failure of a schema report fetch (HostClient::get_schema_report).
class SchemaReportError {
 public:
  enum class Kind : std::uint8_t {
    Request,          // the subscription or the schema request failed: request_error()
    CollectorFailed,  // the collecting task ended abnormally
    UnmatchedKey,     // an endpoint or topic key matched no reported type
    Incomplete,       // the totals disagree with what arrived, or the device reported errors
  };

  static SchemaReportError request(RequestError e) { return SchemaReportError(Kind::Request, e); }
  static SchemaReportError collector_failed() { return SchemaReportError(Kind::CollectorFailed); }
  static SchemaReportError unmatched_key() { return SchemaReportError(Kind::UnmatchedKey); }
  static SchemaReportError incomplete() { return SchemaReportError(Kind::Incomplete); }

  Kind kind() const { return kind_; }
  const RequestError& request_error() const { return request_; }

  friend bool operator==(const SchemaReportError&, const SchemaReportError&) = default;

 private:
  explicit SchemaReportError(Kind k, RequestError e = RequestError::connection_closed())
      : kind_(k), request_(e) {}
  Kind kind_;
  RequestError request_;
};

// Request(ConnectionClosed), CollectorFailed, UnmatchedKey, Incomplete.
std::string debug_string(const SchemaReportError& e);

// The first member of types whose key on path is key.
const OwnedNamedType* match_key(const TypeSet& types, std::string_view path, Key key);

// Reads past one encoded report, building nothing (no tree is made or hashed): it fails where
// decoding the report would, with the same error, and otherwise leaves the reader where decoding
// would. For readers of what follows a stored report that must still refuse a damaged one.
bool skip_schema_report(velloc::Reader& r);

std::string debug_string(const TopicReport& r);
std::string debug_string(const EndpointReport& r);
std::string debug_string(const SchemaReport& r);

}  // namespace velloc_rpc::host_client

// Encoded as a sequence; decoding keeps the first of equal members.
template <>
struct velloc::Describe<velloc_rpc::host_client::TypeSet>
    : velloc::detail::Leaf<velloc::Kind::Seq, "HashSet<K>", 1> {
  using child = velloc_schema::schema::owned::OwnedNamedType;
  static void encode(Writer& w, const velloc_rpc::host_client::TypeSet& s);
  static bool decode(Reader& r, velloc_rpc::host_client::TypeSet& s);
};
template <>
struct velloc::Describe<velloc_rpc::host_client::TopicReport>
    : velloc::Struct<"TopicReport",
                     velloc::field<"path", &velloc_rpc::host_client::TopicReport::path>,
                     velloc::field<"key", &velloc_rpc::host_client::TopicReport::key>,
                     velloc::field<"ty", &velloc_rpc::host_client::TopicReport::ty>> {};
template <>
struct velloc::Describe<velloc_rpc::host_client::EndpointReport>
    : velloc::Struct<"EndpointReport",
                     velloc::field<"path", &velloc_rpc::host_client::EndpointReport::path>,
                     velloc::field<"req_key", &velloc_rpc::host_client::EndpointReport::req_key>,
                     velloc::field<"req_ty", &velloc_rpc::host_client::EndpointReport::req_ty>,
                     velloc::field<"resp_key", &velloc_rpc::host_client::EndpointReport::resp_key>,
                     velloc::field<"resp_ty", &velloc_rpc::host_client::EndpointReport::resp_ty>> {
};
template <>
struct velloc::Describe<velloc_rpc::host_client::SchemaReport>
    : velloc::Struct<
          "SchemaReport", velloc::field<"types", &velloc_rpc::host_client::SchemaReport::types>,
          velloc::field<"topics_in", &velloc_rpc::host_client::SchemaReport::topics_in>,
          velloc::field<"topics_out", &velloc_rpc::host_client::SchemaReport::topics_out>,
          velloc::field<"endpoints", &velloc_rpc::host_client::SchemaReport::endpoints>> {};
