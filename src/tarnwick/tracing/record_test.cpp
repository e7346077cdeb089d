/*
 * Pins the wire format of trace records from two sides. The byte tests compare encode's output
 * with literal bytes, and the read-back tests decode that output with velloc into the owned
 * TracingEvent, which shows that the handwritten encoder and the Describe declarations agree. The
 * schema test checks the root name and the order of the variants. A deliberate change of layout
 * therefore shows up in the literal bytes as well as in the read-back.
 */
#include "tarnwick/tracing/record.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "velloc/de.h"
#include "velloc_schema/schema.h"

namespace tarnwick::tracing {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encoded(const TracingEventBorrowed& record) {
  Bytes out;
  encode(out, record);
  return out;
}

// Expected form of a short text. The vector is first filled with the size, then everything after
// the first byte is overwritten by the characters. The one-byte length holds only for texts under
// 128 bytes.
Bytes text(std::string_view s) {
  Bytes out(s.size() + 1, static_cast<std::uint8_t>(s.size()));
  std::copy(s.begin(), s.end(), out.begin() + 1);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr std::array<std::string_view, 2> FIELD_NAMES{"message", "count"};
constexpr trace::Metadata EVENT_META{
    "event a.cpp:7", "tarnwick::state",         trace::Level::Warn, "tarnwick::state", "a.cpp", 7,
    FIELD_NAMES,     trace::CallsiteKind::Event};
constexpr trace::Metadata SPAN_META{
    "record_log", "tarnwick::state",        trace::Level::Info, "tarnwick::state", "b.cpp", 300,
    {},           trace::CallsiteKind::Span};

TEST(TraceRecordBytes, RecordsAndValues) {
  const std::string message = "Sub worker started";
  // A signed -1 is expected as the single byte 1, the zigzag form, where a plain varint of its 64
  // bits would take ten bytes.
  const trace::Field i64[] = {{"v", trace::Value::i64(-1)}};
  const trace::Field u64[] = {{"v", trace::Value::u64(300)}};
  const trace::Field yes[] = {{"v", trace::Value::boolean(true)}};
  // 1.0 is 0x3FF0000000000000 as an IEEE 754 double, and the bytes are expected lowest first.
  const trace::Field one[] = {{"v", trace::Value::f64(1.0)}};
  const trace::Field str[] = {{"v", trace::Value::str("ab")}};
  // A displayed value is stored as Debug, kind 0, even though it was made from a string; only
  // Value::str gives kind 1.
  const trace::Field dbg[] = {{"message", trace::to_value(trace::display(message))}};
  // A declared field without a value is neither written nor counted.
  const trace::Field some[] = {{"a", trace::Value()}, {"b", trace::Value::u64(1)}};
  struct Case {
    const char* what;
    TracingEventBorrowed record;
    Bytes expected;
  };
  const Case cases[] = {
      {"start of run", StartOfRun{}, {0x06}},
      {"enter 1", Enter{1}, {0x04, 0x01}},
      {"enter 300", Enter{300}, {0x04, 0xAC, 0x02}},
      {"exit", Exit{2}, {0x05, 0x02}},
      {"close", Close{9}, {0x07, 0x09}},
      {"follows from", RecordFollowsFrom{3, 4}, {0x02, 0x03, 0x04}},
      {"id change", IdChange{5, 6}, {0x08, 0x05, 0x06}},
      {"signed -1", borrowed::Record{1, i64}, {0x01, 0x01, 0x01, 0x01, 'v', 0x03, 0x01}},
      {"unsigned 300", borrowed::Record{1, u64}, {0x01, 0x01, 0x01, 0x01, 'v', 0x04, 0xAC, 0x02}},
      {"true", borrowed::Record{1, yes}, {0x01, 0x01, 0x01, 0x01, 'v', 0x05, 0x01}},
      {"1.0",
       borrowed::Record{1, one},
       {0x01, 0x01, 0x01, 0x01, 'v', 0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"string", borrowed::Record{1, str}, {0x01, 0x01, 0x01, 0x01, 'v', 0x01, 0x02, 'a', 'b'}},
      {"formatted message", borrowed::Record{1, dbg},
       cat({{0x01, 0x01, 0x01}, text("message"), {0x00}, text(message)})},
      {"empty field", borrowed::Record{1, some}, {0x01, 0x01, 0x01, 0x01, 'b', 0x04, 0x01}},
      {"new span, root", borrowed::NewSpan{2, &SPAN_META, std::nullopt, true},
       cat({{0x00, 0x02},
            text("record_log"),
            text("tarnwick::state"),
            {0x02, 0x01},
            text("tarnwick::state"),
            {0x01},
            text("b.cpp"),
            {0x01, 0xAC, 0x02, 0x00, 0x01, 0x00, 0x00, 0x01}})},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(c.record), c.expected) << c.what;
}

TEST(TraceRecordBytes, BorrowedEncodingReadsBackAsTheOwnedRecord) {
  // Longer than 127 bytes, so the encoder has to move the formatted text to make room for its
  // length.
  const std::string long_text(300, 'x');
  const std::int64_t count = -7;
  const trace::Field fields[] = {{"message", trace::to_value(trace::display(long_text))},
                                 {"count", trace::to_value(count)}};
  // The value starts at offset 10, after the variant index, the field count, the name's length and
  // the seven letters of "message". There the kind 0 is followed by AC 02, which is 300.
  Bytes bytes = encoded(borrowed::Event{fields, &EVENT_META, 4});
  // A text of 300 bytes takes a two-byte length, written after formatting it in place.
  EXPECT_EQ(Bytes(bytes.begin() + 10, bytes.begin() + 13), (Bytes{0x00, 0xAC, 0x02}));

  auto back = velloc::de::from_bytes<TracingEvent>(bytes);
  ASSERT_TRUE(back);
  // Debug and Str both hold std::string, so the alternative is chosen by index. The map puts
  // "count" before "message" although they were written the other way round; the declared names in
  // the metadata keep their order.
  TraceEvent expected{{{"count", TraceValue(std::in_place_index<TraceValue::I64>, -7)},
                       {"message", TraceValue(std::in_place_index<TraceValue::Debug>, long_text)}},
                      {"event a.cpp:7",
                       "tarnwick::state",
                       TraceLevel::Warn,
                       "tarnwick::state",
                       "a.cpp",
                       7,
                       {"message", "count"},
                       false,
                       true},
                      TraceSpanId{4}};
  EXPECT_EQ(*back, TracingEvent(Event{expected}));

  // Covers what the span row of the byte test leaves out: a parent that is present and a span that
  // is not a root.
  bytes = encoded(borrowed::NewSpan{9, &SPAN_META, 4, false});
  back = velloc::de::from_bytes<TracingEvent>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, TracingEvent(NewSpan{9,
                                        {{"record_log",
                                          "tarnwick::state",
                                          TraceLevel::Info,
                                          "tarnwick::state",
                                          "b.cpp",
                                          300,
                                          {},
                                          true,
                                          false},
                                         TraceSpanId{4},
                                         false}}));
}

// The encoder writes all three fields, including both called "z"; duplicates collapse only when
// the map is read, leaving "a" = 2 and "z" = 3.
TEST(TraceRecordBytes, FieldMapsReadBackByNameAndTheLaterValueWins) {
  const trace::Field fields[] = {
      {"z", trace::Value::u64(1)}, {"a", trace::Value::u64(2)}, {"z", trace::Value::u64(3)}};
  auto back = velloc::de::from_bytes<TracingEvent>(encoded(borrowed::Record{1, fields}));
  ASSERT_TRUE(back);
  const TraceFields& records = std::get<Record>(*back).records;
  // Stops the test here if the size is wrong, before begin() is dereferenced.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.begin()->first, "a");
  EXPECT_EQ(std::get<TraceValue::U64>(records.at("z")), 3u);
}

// The root name is that of the borrowed type although the schema is taken from TracingEvent, so
// renaming either C++ type must not change the string.
TEST(TraceRecordSchema, IsStoredUnderTheRecordName) {
  const auto& root = velloc_schema::schema::named_type_of<TracingEvent>();
  EXPECT_EQ(root.name, "TracingEventBorrowed");
  // A variant's position is its index on the wire, so the order matters as much as the names:
  // Close, at position 7, is the 0x07 of the byte test.
  std::vector<std::string_view> names;
  for (const auto& v : root.ty->variants) names.push_back(v.name);
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"NewSpan", "Record", "RecordFollowsFrom", "Event",
                                           "Enter", "Exit", "StartOfRun", "Close", "IdChange"}));
}

}  // namespace
}  // namespace tarnwick::tracing
