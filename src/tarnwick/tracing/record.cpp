/*
 * Writes a borrowed trace record as bytes at the end of the caller's vector. encode puts the
 * variant index first, then std::visit picks the Encoder overload that writes the alternative's
 * members through the put_ helpers, all appending to one Writer. The layout is spelled out by hand
 * here, while reading follows the Describe declarations of the owned types, so the order of the
 * put_ calls has to agree with those declarations.
 */
#include "tarnwick/tracing/record.h"

#include <fmt/core.h>

#include <cstring>

#include "velloc/wire.h"

namespace tarnwick::tracing {

namespace {

using velloc::Writer;

// Lets a formatter write into the writer's free space, growing it as needed. Nothing is committed:
// the caller advances the writer over what was written.
class WriterBuffer final : public fmt::detail::buffer<char> {
 public:
  explicit WriterBuffer(Writer& w) : w_(w) { grow(64); }

 protected:
  // The capacity asked for is the total, not the extra. The pointer is set again each time because
  // growing a vector can move its storage.
  void grow(std::size_t capacity) override {
    set(reinterpret_cast<char*>(w_.reserve(capacity)), capacity);
  }

 private:
  Writer& w_;
};

void put_u64(Writer& w, std::uint64_t v) { velloc::put_varint<std::uint64_t>(w, v); }

// The length counts bytes and comes first, so "ab" is 02 'a' 'b' and an empty text is a single 0.
void put_text(Writer& w, std::string_view s) {
  put_u64(w, s.size());
  w.bytes(s.data(), s.size());
}

void put_bool(Writer& w, bool b) { w.byte(b ? 1 : 0); }

// The formatted text with its length in front, formatted once: a one-byte length is assumed, and
// a longer text is moved up by the extra length bytes afterwards.
void put_formatted(Writer& w, const trace::Value& v) {
  w.byte(0);
  std::size_t n;
  {
    WriterBuffer buffer(w);
    v.write(fmt::appender(buffer));
    n = buffer.size();
  }
  // Fetched again after formatting, which may have moved the storage. The writer still stands at
  // the start of the text, so text[-1] is the length byte put down above.
  std::uint8_t* text = w.reserve(n + velloc::VarintLimits<std::uint64_t>::MAX_BYTES);
  if (n < 0x80) {
    text[-1] = static_cast<std::uint8_t>(n);
    w.advance(n);
    return;
  }
  std::uint8_t len[velloc::VarintLimits<std::uint64_t>::MAX_BYTES];
  const std::size_t k = velloc::write_varint<std::uint64_t>(len, n);
  // For n = 300, k is 2: the text moves up one byte, then AC 02 covers the old length byte and the
  // text's former first byte. The move has to come first, and its ranges overlap. The advance is
  // 301, as one length byte is already counted.
  std::memmove(text + k - 1, text, n);
  std::memcpy(text - 1, len, k);
  w.advance(n + k - 1);
}

// The kind's number doubles as the variant index of TraceValue, so both must keep the same order.
// Empty values have no case here; put_fields skips them.
void put_value(Writer& w, const trace::Value& v) {
  using K = trace::Value::Kind;
  w.byte(static_cast<std::uint8_t>(v.kind()));
  switch (v.kind()) {
    case K::Debug:
      put_formatted(w, v);
      break;
    case K::Str:
      put_text(w, v.as_str());
      break;
    case K::F64:
      velloc::Describe<double>::encode(w, v.as_f64());
      break;
    case K::I64:
      velloc::Describe<std::int64_t>::encode(w, v.as_i64());
      break;
    case K::U64:
      put_u64(w, v.as_u64());
      break;
    case K::Bool:
      put_bool(w, v.as_bool());
      break;
  }
}

void put_fields(Writer& w, trace::Fields fields) {
  // The count precedes the fields, hence a first pass that counts only those with a value.
  std::uint64_t n = 0;
  for (const trace::Field& f : fields) n += f.value.is_empty() ? 0 : 1;
  put_u64(w, n);
  for (const trace::Field& f : fields) {
    if (f.value.is_empty()) continue;
    put_text(w, f.name);
    put_value(w, f.value);
  }
}

void put_metadata(Writer& w, const trace::Metadata& m) {
  put_text(w, m.name);
  put_text(w, m.target);
  w.byte(static_cast<std::uint8_t>(m.level));
  // The owned type holds module_path, file and line as optionals; each 1 marks the value after it
  // as present.
  w.byte(1);
  put_text(w, m.module_path);
  w.byte(1);
  put_text(w, m.file);
  w.byte(1);
  velloc::put_varint<std::uint32_t>(w, m.line);
  put_u64(w, m.fields.size());
  for (std::string_view f : m.fields) put_text(w, f);
  put_bool(w, m.is_span());
  put_bool(w, m.is_event());
}

void put_parent(Writer& w, const std::optional<std::uint64_t>& parent) {
  if (!parent) {
    w.byte(0);
    return;
  }
  w.byte(1);
  put_u64(w, *parent);
}

struct Encoder {
  Writer& w;
  void operator()(const borrowed::NewSpan& r) const {
    put_u64(w, r.id);
    put_metadata(w, *r.metadata);
    put_parent(w, r.parent);
    put_bool(w, r.is_root);
  }
  void operator()(const borrowed::Record& r) const {
    put_u64(w, r.id);
    put_fields(w, r.records);
  }
  void operator()(const RecordFollowsFrom& r) const {
    put_u64(w, r.span);
    put_u64(w, r.follows);
  }
  void operator()(const borrowed::Event& r) const {
    put_fields(w, r.fields);
    put_metadata(w, *r.metadata);
    put_parent(w, r.parent);
  }
  void operator()(const Enter& r) const { put_u64(w, r.id); }
  void operator()(const Exit& r) const { put_u64(w, r.id); }
  void operator()(const StartOfRun&) const {}
  void operator()(const Close& r) const { put_u64(w, r.id); }
  void operator()(const IdChange& r) const {
    put_u64(w, r.before);
    put_u64(w, r.after);
  }
};

}  // namespace

void encode(std::vector<std::uint8_t>& out, const TracingEventBorrowed& record) {
  Writer w(out);
  velloc::put_varint<std::uint32_t>(w, static_cast<std::uint32_t>(record.index()));
  std::visit(Encoder{w}, record);
}

}  // namespace tarnwick::tracing
