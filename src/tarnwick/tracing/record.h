#pragma once
// The stored trace record: one per span callback and event of the service's own tracing, the value
// of the registry's "tracing" table.
//
// Two forms share one wire layout. TracingEventBorrowed points at what a tracing callback hands
// over (metadata, field values) and is only ever encoded, writing formatted values straight into
// the record; TracingEvent owns its data and is what reading the table gives back. The schema the
// table-schema check stores is TracingEvent's, under the root name "TracingEventBorrowed".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "trace/metadata.h"
#include "trace/value.h"
#include "velloc/describe.h"

namespace tarnwick::tracing {

// Indexes are the facility's level values.
enum class TraceLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

// One field value. Debug and Str both hold text, so alternatives are told apart by index.
struct TraceValue
    : std::variant<std::string, std::string, double, std::int64_t, std::uint64_t, bool> {
  enum Kind : std::uint8_t { Debug, Str, F64, I64, U64, Bool };
  using variant::variant;
  Kind kind() const { return static_cast<Kind>(index()); }
  const variant& as_variant() const { return *this; }
  friend bool operator==(const TraceValue& a, const TraceValue& b) {
    return a.as_variant() == b.as_variant();
  }
};

// Field name to value, in ascending name order; a name stored twice keeps its later value.
using TraceFields = std::map<std::string, TraceValue>;

struct TraceMetadata {
  std::string name;
  std::string target;
  TraceLevel level = TraceLevel::Trace;
  std::optional<std::string> module_path;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
  std::vector<std::string> fields;  // every declared field name, in declaration order
  bool is_span = false;
  bool is_event = false;
  friend bool operator==(const TraceMetadata&, const TraceMetadata&) = default;
};

struct TraceSpanId {
  std::uint64_t id = 0;
  friend bool operator==(const TraceSpanId&, const TraceSpanId&) = default;
};

struct TraceAttributes {
  TraceMetadata metadata;
  std::optional<TraceSpanId> parent;
  bool is_root = false;
  friend bool operator==(const TraceAttributes&, const TraceAttributes&) = default;
};

struct TraceEvent {
  TraceFields fields;
  TraceMetadata metadata;
  std::optional<TraceSpanId> parent;
  friend bool operator==(const TraceEvent&, const TraceEvent&) = default;
};

// The record kinds, in wire order. Span ids are the facility's non-zero ids.
struct NewSpan {
  std::uint64_t id = 0;
  TraceAttributes span;  // the span's values at creation are not stored
  friend bool operator==(const NewSpan&, const NewSpan&) = default;
};
struct Record {
  std::uint64_t id = 0;
  TraceFields records;
  friend bool operator==(const Record&, const Record&) = default;
};
struct RecordFollowsFrom {
  std::uint64_t span = 0;
  std::uint64_t follows = 0;
  friend bool operator==(const RecordFollowsFrom&, const RecordFollowsFrom&) = default;
};
struct Event {
  TraceEvent event;
  friend bool operator==(const Event&, const Event&) = default;
};
struct Enter {
  std::uint64_t id = 0;
  friend bool operator==(const Enter&, const Enter&) = default;
};
struct Exit {
  std::uint64_t id = 0;
  friend bool operator==(const Exit&, const Exit&) = default;
};
struct StartOfRun {
  friend bool operator==(const StartOfRun&, const StartOfRun&) = default;
};
struct Close {
  std::uint64_t id = 0;
  friend bool operator==(const Close&, const Close&) = default;
};
struct IdChange {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  friend bool operator==(const IdChange&, const IdChange&) = default;
};

// A stored record, as read back.
using TracingEvent = std::variant<NewSpan, Record, RecordFollowsFrom, Event, Enter, Exit,
                                  StartOfRun, Close, IdChange>;

namespace borrowed {
// The record kinds that carry callsite data, pointing at it for the duration of one callback.
struct NewSpan {
  std::uint64_t id = 0;
  const trace::Metadata* metadata = nullptr;
  std::optional<std::uint64_t> parent;
  bool is_root = false;
};
struct Record {
  std::uint64_t id = 0;
  trace::Fields records;
};
struct Event {
  trace::Fields fields;
  const trace::Metadata* metadata = nullptr;
  std::optional<std::uint64_t> parent;
};
}  // namespace borrowed

// A record as a tracing callback hands it to the registry.
using TracingEventBorrowed =
    std::variant<borrowed::NewSpan, borrowed::Record, RecordFollowsFrom, borrowed::Event, Enter,
                 Exit, StartOfRun, Close, IdChange>;

// Appends the stored form of the record. Debug values are formatted once, straight into `out`; a
// formatter that throws leaves `out` unspecified.
void encode(std::vector<std::uint8_t>& out, const TracingEventBorrowed& record);

}  // namespace tarnwick::tracing

template <>
struct velloc::Describe<tarnwick::tracing::TraceLevel>
    : velloc::UnitEnum<"TraceLevel", "Trace", "Debug", "Info", "Warn", "Error"> {};

template <>
struct velloc::Describe<tarnwick::tracing::TraceValue>
    : velloc::Enum<
          "TraceValue", velloc::newtype_variant<"Debug", std::string>,
          velloc::newtype_variant<"Str", std::string>, velloc::newtype_variant<"F64", double>,
          velloc::newtype_variant<"I64", std::int64_t>,
          velloc::newtype_variant<"U64", std::uint64_t>, velloc::newtype_variant<"Bool", bool>> {};

template <>
struct velloc::Describe<tarnwick::tracing::TraceMetadata>
    : velloc::Struct<"TraceMetadata",
                     velloc::field<"name", &tarnwick::tracing::TraceMetadata::name>,
                     velloc::field<"target", &tarnwick::tracing::TraceMetadata::target>,
                     velloc::field<"level", &tarnwick::tracing::TraceMetadata::level>,
                     velloc::field<"module_path", &tarnwick::tracing::TraceMetadata::module_path>,
                     velloc::field<"file", &tarnwick::tracing::TraceMetadata::file>,
                     velloc::field<"line", &tarnwick::tracing::TraceMetadata::line>,
                     velloc::field<"fields", &tarnwick::tracing::TraceMetadata::fields>,
                     velloc::field<"is_span", &tarnwick::tracing::TraceMetadata::is_span>,
                     velloc::field<"is_event", &tarnwick::tracing::TraceMetadata::is_event>> {};

template <>
struct velloc::Describe<tarnwick::tracing::TraceSpanId>
    : velloc::Struct<"TraceSpanId", velloc::field<"id", &tarnwick::tracing::TraceSpanId::id>> {};

template <>
struct velloc::Describe<tarnwick::tracing::TraceAttributes>
    : velloc::Struct<"TraceAttributes",
                     velloc::field<"metadata", &tarnwick::tracing::TraceAttributes::metadata>,
                     velloc::field<"parent", &tarnwick::tracing::TraceAttributes::parent>,
                     velloc::field<"is_root", &tarnwick::tracing::TraceAttributes::is_root>> {};

template <>
struct velloc::Describe<tarnwick::tracing::TraceEvent>
    : velloc::Struct<"TraceEvent", velloc::field<"fields", &tarnwick::tracing::TraceEvent::fields>,
                     velloc::field<"metadata", &tarnwick::tracing::TraceEvent::metadata>,
                     velloc::field<"parent", &tarnwick::tracing::TraceEvent::parent>> {};

template <>
struct velloc::Describe<tarnwick::tracing::NewSpan>
    : velloc::Struct<"NewSpan", velloc::field<"id", &tarnwick::tracing::NewSpan::id>,
                     velloc::field<"span", &tarnwick::tracing::NewSpan::span>> {};
template <>
struct velloc::Describe<tarnwick::tracing::Record>
    : velloc::Struct<"Record", velloc::field<"id", &tarnwick::tracing::Record::id>,
                     velloc::field<"records", &tarnwick::tracing::Record::records>> {};
template <>
struct velloc::Describe<tarnwick::tracing::RecordFollowsFrom>
    : velloc::Struct<"RecordFollowsFrom",
                     velloc::field<"span", &tarnwick::tracing::RecordFollowsFrom::span>,
                     velloc::field<"follows", &tarnwick::tracing::RecordFollowsFrom::follows>> {};
template <>
struct velloc::Describe<tarnwick::tracing::Event>
    : velloc::Struct<"Event", velloc::field<"event", &tarnwick::tracing::Event::event>> {};
template <>
struct velloc::Describe<tarnwick::tracing::Enter>
    : velloc::Struct<"Enter", velloc::field<"id", &tarnwick::tracing::Enter::id>> {};
template <>
struct velloc::Describe<tarnwick::tracing::Exit>
    : velloc::Struct<"Exit", velloc::field<"id", &tarnwick::tracing::Exit::id>> {};
template <>
struct velloc::Describe<tarnwick::tracing::Close>
    : velloc::Struct<"Close", velloc::field<"id", &tarnwick::tracing::Close::id>> {};
template <>
struct velloc::Describe<tarnwick::tracing::IdChange>
    : velloc::Struct<"IdChange", velloc::field<"before", &tarnwick::tracing::IdChange::before>,
                     velloc::field<"after", &tarnwick::tracing::IdChange::after>> {};

template <>
struct velloc::Describe<tarnwick::tracing::TracingEvent>
    : velloc::Enum<
          "TracingEventBorrowed", velloc::struct_variant<"NewSpan", tarnwick::tracing::NewSpan>,
          velloc::struct_variant<"Record", tarnwick::tracing::Record>,
          velloc::struct_variant<"RecordFollowsFrom", tarnwick::tracing::RecordFollowsFrom>,
          velloc::struct_variant<"Event", tarnwick::tracing::Event>,
          velloc::struct_variant<"Enter", tarnwick::tracing::Enter>,
          velloc::struct_variant<"Exit", tarnwick::tracing::Exit>,
          velloc::unit_variant<"StartOfRun", tarnwick::tracing::StartOfRun>,
          velloc::struct_variant<"Close", tarnwick::tracing::Close>,
          velloc::struct_variant<"IdChange", tarnwick::tracing::IdChange>> {};
