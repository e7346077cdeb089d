/*
 * Builds, compares, prints and encodes the account a device gives of its types, topics and
 * endpoints. Types go into an insertion-ordered set with a hash index beside it. A topic or
 * endpoint key is then resolved by hashing its path together with one type after another until the
 * result equals the key, so a type must be in the set before a key that uses it is added. The
 * matched tree is copied into the entry, which therefore does not depend on later changes to the
 * set.
 */
#include "velloc_rpc/host_client/schema_report.h"

#include <tuple>

#include "velloc_schema/schema.h"

namespace velloc_rpc::host_client {

namespace schema = velloc_schema::schema;
namespace khash = velloc_schema::key::hash;

// ---- TypeSet ----

std::size_t TypeSet::find_slot(const OwnedNamedType& t, std::size_t hash) const {
  // The table must not be empty and its size must be a power of two, so that the mask keeps the
  // low bits: with 32 slots, hash 70 starts at slot 6.
  std::size_t mask = table_.size() - 1;
  // The probe has no bound of its own. It ends because insert keeps at least half of the slots
  // empty.
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint32_t e = table_[i];
    if (e == 0) return i;
    // Comparing the stored hashes first spares a full tree comparison for most entries that merely
    // share a probe path.
    if (hashes_[e - 1] == hash && items_[e - 1] == t) return i;
  }
}

// Rebuilds the index from the stored hashes; the trees are neither moved nor hashed again. The
// capacity must be a power of two larger than the member count.
void TypeSet::rehash(std::size_t capacity) {
  table_.assign(capacity, 0);
  std::size_t mask = capacity - 1;
  for (std::size_t k = 0; k < items_.size(); ++k) {
    // Members are known to differ, so the first free slot will do and no equality check is needed.
    std::size_t i = hashes_[k] & mask;
    while (table_[i] != 0) i = (i + 1) & mask;
    table_[i] = static_cast<std::uint32_t>(k + 1);
  }
}

bool TypeSet::insert(OwnedNamedType t) {
  // Grows before the lookup, since find_slot needs a table and growth moves the slots. The first
  // insert makes 32 slots; with 16 members the next call sees 34 > 32 and doubles to 64.
  if ((items_.size() + 1) * 2 > table_.size()) rehash(std::max<std::size_t>(32, table_.size() * 2));
  std::size_t h = velloc_schema::schema::owned::hash_value(t);
  std::size_t slot = find_slot(t, h);
  if (table_[slot] != 0) return false;
  // The tree and its hash must share one index. After the push, size() is that index plus 1, which
  // is what the table stores.
  items_.push_back(std::move(t));
  hashes_.push_back(h);
  table_[slot] = static_cast<std::uint32_t>(items_.size());
  return true;
}

bool TypeSet::contains(const OwnedNamedType& t) const {
  // A new or cleared set has no slots to probe.
  if (table_.empty()) return false;
  return table_[find_slot(t, velloc_schema::schema::owned::hash_value(t))] != 0;
}

void TypeSet::clear() {
  items_.clear();
  hashes_.clear();
  table_.clear();
}

bool operator==(const TypeSet& a, const TypeSet& b) {
  // Neither side holds duplicates, so equal sizes and containment one way prove equality.
  if (a.size() != b.size()) return false;
  for (const auto& t : a) {
    if (!b.contains(t)) return false;
  }
  return true;
}

// ---- SchemaReport ----

namespace {

// Built once, on first use, and then copied into each new report.
const TypeSet& standard_types() {
  static const TypeSet set = [] {
    TypeSet s;
    // The fold inserts from left to right, so the list below fixes the member order and with it
    // which type match_key tries first.
    auto add = [&]<class... Ts>(velloc::type_list<Ts...>) {
      (s.insert(OwnedNamedType::from(schema::named_type_of<Ts>())), ...);
    };
    add(velloc::type_list<bool, std::int8_t, std::uint8_t, std::int16_t, std::int32_t, std::int64_t,
                          velloc::i128, std::uint16_t, std::uint32_t, std::uint64_t, velloc::u128,
                          float, double, char32_t, std::string, std::vector<std::uint8_t>,
                          velloc::Unit, OwnedNamedType>{});
    return s;
  }();
  return set;
}

}  // namespace

SchemaReport::SchemaReport() : types(standard_types()) {}

// The path is hashed once and each type continues from that state. The result points into the set
// and is good only until the set changes; null means no match.
const OwnedNamedType* match_key(const TypeSet& types, std::string_view path, Key key) {
  std::uint64_t state = khash::fold(khash::FNV_OFFSET_BASIS, path);
  std::uint64_t want = key.to_u64();
  for (const auto& t : types) {
    if (khash::fnv1a64_owned::hash_named_type_owned(state, t) == want) return &t;
  }
  return nullptr;
}

bool SchemaReport::add_topic_in(std::string path, Key key) {
  const OwnedNamedType* t = match_key(types, path, key);
  if (!t) return false;
  // The path is moved only now, because the lookup above still reads it.
  topics_in.push_back(TopicReport{std::move(path), key, *t});
  return true;
}

bool SchemaReport::add_topic_out(std::string path, Key key) {
  const OwnedNamedType* t = match_key(types, path, key);
  if (!t) return false;
  topics_out.push_back(TopicReport{std::move(path), key, *t});
  return true;
}

bool SchemaReport::add_endpoint(std::string path, Key req_key, Key resp_key) {
  // Both keys are resolved before anything is appended, so a half-matched endpoint leaves the list
  // as it was.
  const OwnedNamedType* req = match_key(types, path, req_key);
  if (!req) return false;
  const OwnedNamedType* resp = match_key(types, path, resp_key);
  if (!resp) return false;
  endpoints.push_back(EndpointReport{std::move(path), req_key, *req, resp_key, *resp});
  return true;
}

// ---- debug forms ----

std::string debug_string(const SchemaReportError& e) {
  switch (e.kind()) {
    case SchemaReportError::Kind::Request:
      return "Request(" + debug_string(e.request_error()) + ")";
    case SchemaReportError::Kind::CollectorFailed:
      return "CollectorFailed";
    case SchemaReportError::Kind::UnmatchedKey:
      return "UnmatchedKey";
    case SchemaReportError::Kind::Incomplete:
      break;
  }
  return "Incomplete";
}

namespace {

// Joins the rendered items with commas between the brackets; an empty list gives the brackets
// alone.
template <class C, class F>
std::string list(const C& items, char open, char close, F each) {
  std::string s(1, open);
  bool first = true;
  for (const auto& i : items) {
    if (!first) s += ", ";
    first = false;
    s += each(i);
  }
  s += close;
  return s;
}

}  // namespace

std::string debug_string(const TopicReport& r) {
  return "TopicReport { path: " + velloc_schema::schema::owned::debug_quote(r.path) +
         ", key: " + velloc_schema::key::debug_string(r.key) +
         ", ty: " + velloc_schema::schema::owned::debug_string(r.ty) + " }";
}

std::string debug_string(const EndpointReport& r) {
  using velloc_schema::key::debug_string;
  using velloc_schema::schema::owned::debug_string;
  return "EndpointReport { path: " + velloc_schema::schema::owned::debug_quote(r.path) +
         ", req_key: " + debug_string(r.req_key) + ", req_ty: " + debug_string(r.req_ty) +
         ", resp_key: " + debug_string(r.resp_key) + ", resp_ty: " + debug_string(r.resp_ty) + " }";
}

std::string debug_string(const SchemaReport& r) {
  // debug_string is overloaded, so its bare name could not be passed to the list template; each
  // lambda picks one overload.
  auto type = [](const OwnedNamedType& t) { return velloc_schema::schema::owned::debug_string(t); };
  auto topic = [](const TopicReport& t) { return debug_string(t); };
  auto endpoint = [](const EndpointReport& e) { return debug_string(e); };
  return "SchemaReport { types: " + list(r.types, '{', '}', type) +
         ", topics_in: " + list(r.topics_in, '[', ']', topic) +
         ", topics_out: " + list(r.topics_out, '[', ']', topic) +
         ", endpoints: " + list(r.endpoints, '[', ']', endpoint) + " }";
}

namespace {

// A report's lists, read past as their decoding reads them: the count as a sequence takes it, then
// each member's fields in order.
template <class Report>
bool skip_report_list(velloc::Reader& r, bool (*skip_one)(velloc::Reader&)) {
  std::uint64_t n;
  std::size_t reserve;
  if (!velloc::detail::take_count<Report, velloc::Describe<Report>::min_size>(r, n, reserve)) {
    return false;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!skip_one(r)) return false;
  }
  return true;
}

// A key and the tree it matched, the pair that a topic holds once and an endpoint twice.
bool skip_keyed_tree(velloc::Reader& r) {
  Key key;
  return velloc::Describe<Key>::decode(r, key) && velloc_schema::schema::owned::skip(r);
}

// Follows the field order of Describe<TopicReport>; a change to the fields there has to be
// repeated here.
bool skip_topic_report(velloc::Reader& r) {
  std::string_view path;
  return velloc::Describe<std::string>::take(r, path) && skip_keyed_tree(r);
}

bool skip_endpoint_report(velloc::Reader& r) {
  std::string_view path;
  return velloc::Describe<std::string>::take(r, path) && skip_keyed_tree(r) && skip_keyed_tree(r);
}

}  // namespace

// Takes the types as TypeSet decoding does, a plain count and then the trees, followed by the
// three lists in field order.
bool skip_schema_report(velloc::Reader& r) {
  std::uint64_t types;
  if (!velloc::take_varint(r, types)) return false;
  for (std::uint64_t i = 0; i < types; ++i) {
    if (!velloc_schema::schema::owned::skip(r)) return false;
  }
  return skip_report_list<TopicReport>(r, skip_topic_report) &&
         skip_report_list<TopicReport>(r, skip_topic_report) &&
         skip_report_list<EndpointReport>(r, skip_endpoint_report);
}

}  // namespace velloc_rpc::host_client

namespace velloc {

// Writes insertion order, so two equal sets filled in different orders can encode to different
// bytes.
void Describe<velloc_rpc::host_client::TypeSet>::encode(Writer& w,
                                                        const velloc_rpc::host_client::TypeSet& s) {
  put_varint<std::uint64_t>(w, s.size());
  for (const auto& t : s) velloc_schema::schema::owned::encode(w, t);
}

bool Describe<velloc_rpc::host_client::TypeSet>::decode(Reader& r,
                                                        velloc_rpc::host_client::TypeSet& s) {
  std::uint64_t n;
  if (!take_varint(r, n)) return false;
  // A default report arrives with its 18 types, which would otherwise mix with the decoded ones.
  s.clear();
  // Nothing is reserved from the count, so one that is too large just fails at the first tree that
  // cannot be read.
  for (std::uint64_t i = 0; i < n; ++i) {
    velloc_schema::schema::owned::OwnedNamedType t;
    if (!velloc_schema::schema::owned::decode(r, t)) return false;
    // The result is ignored because duplicates are allowed, so the set may end up smaller than the
    // count.
    s.insert(std::move(t));
  }
  return true;
}

}  // namespace velloc
