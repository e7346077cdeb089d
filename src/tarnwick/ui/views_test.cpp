// The text of every tab, from records made here, under a fixed time zone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/state/uuid7_testing.h"
#include "tarnwick/ui/format.h"
#include "tarnwick/ui/normal_window.h"
#include "velloc_schema/fmt.h"
#include "velloc_schema/schema.h"

namespace tarnwick::ui::normal_window {
namespace {

using velloc_schema::key::Key;
using velloc_schema::schema::owned::OwnedNamedType;
using Lines = std::vector<std::string>;

// Sets TZ for one scope and puts the previous value back.
class FixedZone {
 public:
  explicit FixedZone(const char* zone) {
    // Copied before setenv runs, because changing the variable may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~FixedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // No value means that TZ was not set before, which the destructor restores by unsetting it.
  std::optional<std::string> old_;
};

using state::uuid7_testing::id_at;

// In milliseconds, like the times handed to id_at.
constexpr std::uint64_t HOUR = 3'600'000;
// 2024-03-09 12:34:56 UTC.
constexpr std::uint64_t NOON = 1'709'987'696'000;

// Converts the static schema of a C++ type to the owned form that the device records hold, so
// tests can also change its name afterwards.
template <class T>
OwnedNamedType schema_of() {
  return OwnedNamedType::from(velloc_schema::schema::named_type_of<T>());
}

// In a POSIX zone text the offset is what must be added to local time to reach UTC, so "XXX-01:30"
// is ahead of UTC and "XXX+05" is behind it. NOON plus 11 hours is 23:34:56 UTC, which is 01:04:56
// of the next day at +1:30. NOON minus 10 hours is 02:34:56 UTC, which is 21:34:56 of the day
// before at -5.
TEST(ViewTime, TimeOfDayShowsMillisecondsOnlyWhenThereAreAny) {
  const struct {
    const char* zone;
    std::uint64_t ms;
    const char* time;
    const char* date;
  } cases[] = {
      {"UTC", 0, "00:00:00", "1970-01-01"},
      {"UTC", 1, "00:00:00.001", "1970-01-01"},
      {"UTC", NOON + 789, "12:34:56.789", "2024-03-09"},
      {"UTC", NOON + 10, "12:34:56.010", "2024-03-09"},
      {"XXX-01:30", NOON, "14:04:56", "2024-03-09"},
      {"XXX-01:30", NOON + 11 * HOUR, "01:04:56", "2024-03-10"},
      {"XXX+05", NOON - 10 * HOUR, "21:34:56", "2024-03-08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zone << " " << c.ms);
    // The zone has to be in place before the id is converted, and it is put back at the end of
    // each round, so no case sees the zone of the one before.
    FixedZone zone(c.zone);
    const LocalDateTime t = id_to_time(id_at(c.ms));
    EXPECT_EQ(time_of_day(t), c.time);
    EXPECT_EQ(local_date(t), c.date);
  }
}

TEST(InfoTab, ShowsTheRecordWithUnknownUsbTextsAsQuestionMarks) {
  DeviceState device;
  // White space around the name is dropped, so none of it reaches the NAME row.
  device.name = "  \tMAGNET-352 \n";
  // 255 is FF in hexadecimal, filled with zeros to the 16 digits of a 64-bit number.
  device.serial = 255;
  device.connected = ConnectionState::Connected;
  EXPECT_EQ(info_lines(device), (Lines{
                                    "- NAME:       MAGNET-352",
                                    "- STATE:      Connected",
                                    "- SERIAL:     00000000000000FF",
                                    "- USB INFO:",
                                    "    - SERIAL: ???",
                                    "    - MFGR:   ???",
                                    "    - PROD:   ???",
                                }));
  // The three texts fill SERIAL, MFGR and PROD in this order; before this assignment each of those
  // rows showed question marks.
  device.info = {"S1", "Maker", "Thing"};
  device.connected = ConnectionState::Disconnected;
  device.serial = 0xE481103B4119006C;
  // A line break inside the name survives the trimming and starts a new row without indentation,
  // and the carriage return does not reach the output.
  device.name = "two\r\nlines";
  EXPECT_EQ(info_lines(device), (Lines{
                                    "- NAME:       two",
                                    "lines",
                                    "- STATE:      Disconnected",
                                    "- SERIAL:     E481103B4119006C",
                                    "- USB INFO:",
                                    "    - SERIAL: S1",
                                    "    - MFGR:   Maker",
                                    "    - PROD:   Thing",
                                }));
}

TEST(LogsTab, OldestFirstWithTheTimeOfDayAndLineFeedsTakingRows) {
  FixedZone zone("UTC");
  const LogKey older{Serial64::from_u64(1), id_at(NOON)};
  const LogKey newer{Serial64::from_u64(1), id_at(NOON + 250)};
  // Given newest first and returned oldest first. The line feed in the newer text makes a second
  // row within the same item, not an item of its own, and that row carries no time.
  const auto items = log_items({{newer, "second\nrow"}, {older, "first"}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].lines, (Lines{"12:34:56: first"}));
  EXPECT_EQ(items[1].lines, (Lines{"12:34:56.250: second", "row"}));
}

// The bullet and the indentation of later rows count as two bytes each, and the blank that ends a
// row does not count. "- ab cd" is 7 bytes, so it fits at width 7, but at width 6 each word gets
// its own row. A word that cannot fit even on a fresh row becomes "..." and ends the output: in
// "verylongword x" the x is lost, while in "ab verylongword" the row already filled is kept.
TEST(Format, BulletWrapFlowsWordsByByteLength) {
  const struct {
    std::string_view text;
    std::size_t width;
    std::string_view wrapped;
  } cases[] = {
      {"", 10, "- \n"},
      {"  \t ", 10, "- \n"},
      {"struct Temp { temp: f64 }", 80, "- struct Temp { temp: f64 } \n"},
      {"ab  \t cd", 10, "- ab cd \n"},
      {"ab cd ef", 6, "- ab \n  cd \n  ef \n"},
      {"ab cd ef", 7, "- ab cd \n  ef \n"},
      {"verylongword x", 5, "- ...\n"},
      {"ab verylongword", 6, "- ab \n  ...\n"},
      {"ab cd", 0, "- ...\n"},
      {"a\u3000b", 10, "- a b \n"},  // ideographic space is white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bullet_wrap(c.text, c.width), c.wrapped)
        << testing::PrintToString(c.text) << " at " << c.width;
  }
}

// The no-break space U+00A0, the line separator U+2028 and the ideographic space U+3000 are
// trimmed like ASCII blanks, while the blank between x and y stays.
TEST(Format, TrimAndSplitUseUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u00a0 x y\u2028\t"), "x y");
  EXPECT_EQ(trim(" \u3000 "), "");
  // A run of blanks counts as one separator, and blanks at either end give no empty piece.
  EXPECT_EQ(split_white_space(" a\u2003b  c "), (std::vector<std::string_view>{"a", "b", "c"}));
}

EndpointReport endpoint(std::string path, Key req_key, OwnedNamedType req_ty, Key resp_key,
                        OwnedNamedType resp_ty) {
  return EndpointReport{std::move(path), req_key, std::move(req_ty), resp_key, std::move(resp_ty)};
}

// A struct with two named fields, long enough when printed to be wrapped at the narrow width used
// below.
OwnedNamedType temp_struct() {
  OwnedNamedType t;
  t.name = "Temperature";
  t.ty.kind = velloc_schema::schema::Kind::Struct;
  t.ty.fields.push_back({"temp", schema_of<double>()});
  t.ty.fields.push_back({"unit_of_measure", schema_of<std::string>()});
  return t;
}

// With nothing added to the device's schema, the headings and the table head still appear, and
// each column is as wide as its heading. The mode decides the title and the number of columns:
// three for endpoints, two for topics.
TEST(SchemaTabs, OnlyStandardTypesGiveTheHeadingsAndAnEmptyTable) {
  DeviceState device;
  EXPECT_EQ(schema_lines(device, ENDPOINTS, 80), (Lines{
                                                     "# Types:",
                                                     "",
                                                     "",
                                                     "# Endpoints (by path):",
                                                     "",
                                                     "| Path | Request Type | Response Type |",
                                                     "| ---- | ------------ | ------------- |",
                                                 }));
  EXPECT_EQ(schema_lines(device, TOPICS, 80), (Lines{
                                                  "# Types:",
                                                  "",
                                                  "",
                                                  "# Topics (by path):",
                                                  "",
                                                  "| Path | Type Name |",
                                                  "| ---- | --------- |",
                                              }));
}

// Checks both parts of the tab on one device: the list of types, which is wrapped to the width,
// and the tables, which are not.
TEST(SchemaTabs, OwnTypesAreSortedAndWrappedAndTablesLineUp) {
  DeviceState device;
  OwnedNamedType alpha = schema_of<std::uint8_t>();
  // Only the name changes, the kind stays that of an 8-bit integer. The type list prints it by
  // kind as u8, while the table cells show the name Alpha.
  alpha.name = "Alpha";
  device.schema.types.insert(temp_struct());
  // Inserted last but listed first: Alpha comes before Temperature, although the printed "struct"
  // would sort before "u8".
  device.schema.types.insert(alpha);
  device.schema.endpoints.push_back(endpoint("a/é", Key::from_u64(1), schema_of<std::uint32_t>(),
                                             Key::from_u64(2), temp_struct()));
  // The longest path sets the column: 13 characters and two quotes make 15, and the shorter path
  // is filled up to that. The type columns stay at 12 and 13, the lengths of their headings.
  device.schema.endpoints.push_back(endpoint("a/longer/path", Key::from_u64(3), alpha,
                                             Key::from_u64(4), schema_of<std::uint32_t>()));
  device.schema.topics_out.push_back(TopicReport{"t", Key::from_u64(5), temp_struct()});
  // The topics table expected below has no row for this path: it shows what the device sends, not
  // what it receives.
  device.schema.topics_in.push_back(TopicReport{"in-only", Key::from_u64(6), alpha});

  std::string printed;
  velloc_schema::schema::fmt::fmt_owned_nt_to_buf(temp_struct(), printed, true);
  // Stops the test here if the printed form differs, because the wrapped rows expected next are
  // pieces of this text.
  ASSERT_EQ(printed, "struct Temperature { temp: f64, unit_of_measure: String }");

  EXPECT_EQ(schema_lines(device, ENDPOINTS, 32),
            (Lines{
                "# Types:",
                "",
                "- u8 ",  // a primitive prints as its built-in name
                "- struct Temperature { temp: ",
                "  f64, unit_of_measure: String ",
                "  } ",
                "",
                "# Endpoints (by path):",
                "",
                "| Path            | Request Type | Response Type |",
                "| --------------- | ------------ | ------------- |",
                "| 'a/é'           | u32          | Temperature   |",
                "| 'a/longer/path' | Alpha        | u32           |",
            }));
  // The narrow width cuts the types but leaves the table whole. Temperature, 11 characters, widens
  // its column beyond the 9 of the heading, while 't' with its quotes is shorter than "Path", so
  // there the heading sets the width.
  const Lines topics = schema_lines(device, TOPICS, 2);  // no room: every type is "..."
  EXPECT_EQ(topics, (Lines{
                        "# Types:",
                        "",
                        "- ...",
                        "- ...",
                        "",
                        "# Topics (by path):",
                        "",
                        "| Path | Type Name   |",
                        "| ---- | ----------- |",
                        "| 't'  | Temperature |",
                    }));
}

TEST(SchemaTabs, PaddingCountsCharactersWhileWidthCountsBytes) {
  DeviceState device;
  device.schema.topics_out.push_back(TopicReport{"ééé", Key::from_u64(1), schema_of<bool>()});
  // With its quotes this path is 3 bytes and 3 characters, so its cell gets 5 blanks in the same
  // column.
  device.schema.topics_out.push_back(TopicReport{"x", Key::from_u64(2), schema_of<bool>()});
  // Only the last four rows, the table itself, are compared below.
  const Lines lines = schema_lines(device, TOPICS, 80);
  // 'ééé' is 8 bytes and 5 characters: the column is 8 wide, so its own cell gets 3 blanks.
  EXPECT_EQ(Lines(lines.end() - 4, lines.end()), (Lines{
                                                     "| Path     | Type Name |",
                                                     "| -------- | --------- |",
                                                     "| 'ééé'    | bool      |",
                                                     "| 'x'      | bool      |",
                                                 }));
}

// The schema lists of the HISTORY cases.
struct HistorySchemas {
  // Key 1 is known only for what the device sends and key 2 only for what it receives, so a record
  // with the wrong direction finds no schema.
  std::vector<TopicReport> out{{"temp", Key::from_u64(1), schema_of<std::uint32_t>()}};
  std::vector<TopicReport> in{{"led", Key::from_u64(2), schema_of<std::string>()}};
  // Requests and responses of the first "ep" have different keys, 3 and 4, which tells the two
  // directions apart. "same" has key 6 for both, with different types. The second "ep" has key 9
  // and stands behind an entry with the same path, so a lookup by path that takes the first match
  // never reaches it.
  std::vector<EndpointReport> endpoints{
      endpoint("ep", Key::from_u64(3), schema_of<std::uint32_t>(), Key::from_u64(4),
               schema_of<std::string>()),
      endpoint("same", Key::from_u64(6), schema_of<std::uint32_t>(), Key::from_u64(6),
               schema_of<std::string>()),
      endpoint("ep", Key::from_u64(9), schema_of<bool>(), Key::from_u64(9), schema_of<bool>()),
  };
};

// Builds a topic record of either direction. The serial is the same in all of them, so cases
// differ only in kind, path, key, time and body.
TorE topic(TorE::Kind kind, std::string path, std::uint64_t key, std::uint64_t ms, Bytes body) {
  return TorE{kind, TopicKey{Serial64::from_u64(7), std::move(path), Key::from_u64(key), id_at(ms)},
              std::move(body)};
}

// `key` may be the request key or the response key of the endpoint; the renderer finds out which
// by comparing it with the schema entry. The first id is a constant, and the last one, made from
// `ms`, carries the time shown.
TorE exchange(std::string path, std::uint64_t key, std::uint32_t seq_no, std::uint64_t ms,
              Bytes body) {
  return TorE{TorE::Kind::Endpoint,
              EndpointKey{Serial64::from_u64(7), std::move(path), id_at(1), Key::from_u64(key),
                          seq_no, id_at(ms)},
              std::move(body)};
}

TEST(HistoryTab, LinesCarryMarkersAndJsonOrReplacements) {
  FixedZone zone("UTC");
  const HistorySchemas s;
  using K = TorE::Kind;
  // A text is encoded as its length followed by its bytes, so this is "hi".
  const Bytes hi{2, 'h', 'i'};
  // A topic needs an entry with both its path and its key in the list of its own direction, or it
  // gives "No Schema". A body too short for its type gives "Uh Oh": {5, 'h'} announces five bytes
  // and has one. Sequence numbers are shown as eight hexadecimal digits, so 26 becomes 0000001A.
  // When both keys of an endpoint are equal, the arrow points both ways and the body is read as
  // the request type, so {2, 'h', 'i'} shows the number 2 and not the text.
  const struct {
    TorE record;
    const char* line;
  } cases[] = {
      {topic(K::TopicOut, "temp", 1, NOON, {26}), "12:34:56: <-T 'temp' 26"},
      {topic(K::TopicOut, "temp", 1, NOON, {26, 0xFF}), "12:34:56: <-T 'temp' 26"},  // rest ignored
      {topic(K::TopicIn, "led", 2, NOON + 500, hi), "12:34:56.500: T-> 'led' \"hi\""},
      {topic(K::TopicOut, "temp", 2, NOON, {26}), "No Schema"},  // key only known inbound
      {topic(K::TopicIn, "led", 1, NOON, hi), "No Schema"},
      {topic(K::TopicOut, "temp", 1, NOON, {}), "Uh Oh"},
      {topic(K::TopicIn, "led", 2, NOON, {5, 'h'}), "Uh Oh"},
      {exchange("ep", 3, 26, NOON, {26}), "12:34:56: E-> 'ep' (0000001A) 26"},
      {exchange("ep", 4, 0xDEADBEEF, NOON + 1, hi), "12:34:56.001: <-E 'ep' (DEADBEEF) \"hi\""},
      {exchange("ep", 9, 1, NOON, {1}), "Unexpected Key?"},  // the first "ep" entry decides
      {exchange("same", 6, 2, NOON, {7}), "12:34:56: <E> 'same' (00000002) 7"},
      {exchange("same", 6, 2, NOON, {2, 'h', 'i'}), "12:34:56: <E> 'same' (00000002) 2"},
      {exchange("gone", 3, 1, NOON, {26}), "No Schema"},
      {exchange("ep", 4, 1, NOON, {9, 'x'}), "Uh Oh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_history(s.out, s.in, s.endpoints, c.record), c.line) << c.line;
  }
}

// merge_history takes three tables, each newest first, and returns one list, oldest first. At time
// 10 the topic comes before the endpoint records, although they are equally old.
TEST(HistoryTab, MergeKeepsTableOrderAmongEqualTimes) {
  auto out_row = [](std::uint64_t ms) {
    return std::pair{TopicKey{Serial64::from_u64(7), "temp", Key::from_u64(1), id_at(ms)}, Bytes{}};
  };
  auto in_row = [](std::uint64_t ms) {
    return std::pair{TopicKey{Serial64::from_u64(7), "led", Key::from_u64(2), id_at(ms)}, Bytes{}};
  };
  auto endpoint_row = [](std::uint64_t key, std::uint64_t ms) {
    // The key also goes into the id, so the two records of one millisecond have different ids.
    return std::pair{EndpointKey{Serial64::from_u64(7), "ep", id_at(1), Key::from_u64(key), 1,
                                 id_at(ms, static_cast<std::uint8_t>(key))},
                     Bytes{}};
  };
  // Each table as read: newest key first.
  const std::vector<TorE> merged = merge_history({out_row(30), out_row(10)}, {in_row(20)},
                                                 {endpoint_row(4, 10), endpoint_row(3, 10)});
  // Reduced to kind and time, the two endpoint records look alike, so their order is checked
  // separately by key at the end.
  std::vector<std::pair<TorE::Kind, std::uint64_t>> order;
  for (const TorE& r : merged) order.emplace_back(r.kind, *state::uuid_v7_millis(r.id()));
  using K = TorE::Kind;
  EXPECT_EQ(order, (std::vector<std::pair<K, std::uint64_t>>{{K::TopicOut, 10},
                                                             {K::Endpoint, 10},
                                                             {K::Endpoint, 10},
                                                             {K::TopicIn, 20},
                                                             {K::TopicOut, 30}}));
  // The two endpoint records of one millisecond stay in key order: request key 3 first.
  EXPECT_EQ(std::get<EndpointKey>(merged[1].key).key, Key::from_u64(3));
}

// Builds an event from the parts that trace_line reads; the other metadata keeps its default.
tracing::TraceEvent event(tracing::TraceLevel level, std::optional<std::string> file,
                          std::optional<std::uint32_t> line, tracing::TraceFields fields) {
  tracing::TraceEvent e;
  e.metadata.level = level;
  e.metadata.file = std::move(file);
  e.metadata.line = line;
  e.fields = std::move(fields);
  return e;
}

TEST(TracingView, EventLinesShowLocationMessageAndFields) {
  using L = tracing::TraceLevel;
  using V = tracing::TraceValue;
  // Built directly with an offset of zero, so this test does not depend on TZ and needs no
  // FixedZone.
  const LocalDateTime t{
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(NOON + 7)),
      std::chrono::seconds(0)};
  // Two alternatives of the value hold text, so the index says which is meant, and both print
  // between single quotes. A line number without a file is left out, as the Error case shows. The
  // message is shown ahead of the braces and not repeated inside them, and it is quoted even when
  // it is a number, such as 42. 1e20 is written out in full, without an exponent.
  const struct {
    tracing::TraceEvent event;
    const char* line;
  } cases[] = {
      {event(L::Info, "src/x.cpp", 12, {{"message", V(std::in_place_index<0>, "hello")}}),
       "12:34:56.007 [Info]: src/x.cpp:12 'hello' "},
      {event(L::Warn, "x.cpp", std::nullopt, {{"message", V(std::in_place_index<1>, "m")}}),
       "12:34:56.007 [Warn]: x.cpp 'm' "},
      {event(L::Trace, std::nullopt, std::nullopt, {}), "12:34:56.007 [Trace]: "},
      {event(L::Error, std::nullopt, 3, {}), "12:34:56.007 [Error]: "},
      {event(L::Debug, std::nullopt, std::nullopt,
             {{"message", V(std::in_place_index<0>, "m")},
              {"count", V(std::int64_t{3})},
              {"ok", V(true)}}),
       "12:34:56.007 [Debug]: 'm' { count: 3, ok: true, }"},
      {event(L::Info, std::nullopt, std::nullopt,
             {{"d", V(std::in_place_index<0>, "Some(1)")},
              {"f", V(1.5)},
              {"g", V(1e20)},
              {"h", V(-0.001)},
              {"i", V(std::int64_t{-3})},
              {"s", V(std::in_place_index<1>, "text")},
              {"u", V(std::uint64_t{18446744073709551615u})},
              {"z", V(false)}}),
       "12:34:56.007 [Info]: { d: 'Some(1)', f: 1.5, g: 100000000000000000000, h: -0.001, i: -3, "
       "s: 'text', u: 18446744073709551615, z: false, }"},
      {event(L::Info, std::nullopt, std::nullopt, {{"message", V(std::uint64_t{42})}}),
       "12:34:56.007 [Info]: '42' "},
  };
  for (const auto& c : cases) EXPECT_EQ(trace_line(t, c.event), c.line);
}

TEST(TracingView, DateLinesOpenEveryLocalDay) {
  // Two hours ahead of UTC, so NOON is 14:34:56 local time and the day changes at 22:00 UTC.
  FixedZone zone("XXX-02");
  const auto e = event(tracing::TraceLevel::Info, std::nullopt, std::nullopt, {});
  // Newest first, as read: 21:59:56 and 22:00:56 UTC fall on two local days.
  const std::vector<std::pair<velloc::Uuid, tracing::TraceEvent>> events = {
      {id_at(NOON + 9 * HOUR + 26 * 60'000), e},
      {id_at(NOON + 9 * HOUR + 25 * 60'000), e},
      {id_at(NOON), e},
  };
  // Each date line stands before the first event of its day, and the second event of 2024-03-09
  // gets none.
  EXPECT_EQ(trace_lines(events), (Lines{
                                     "=== 2024-03-09 ===",
                                     "14:34:56 [Info]: ",
                                     "23:59:56 [Info]: ",
                                     "=== 2024-03-10 ===",
                                     "00:00:56 [Info]: ",
                                 }));
  // Without events there is no date line either.
  EXPECT_TRUE(trace_lines({}).empty());
}

}  // namespace
}  // namespace tarnwick::ui::normal_window
