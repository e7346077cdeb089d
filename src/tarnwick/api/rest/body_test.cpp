/*
 * Pins down how a request body is accepted or refused, stage by stage: chunk collection and its
 * limit, the content type, then the JSON records in object and array form. Most tests walk a table
 * of inputs and compare the whole result, so the exact error text, path, line and column are part
 * of what is held fixed. Refusals go through expect_refused, which adds the common prefix and
 * picks the proxy or the publish parser. Accepted body values are compared with what
 * nlohmann::json reads from the same text. The last test cuts valid bodies at each length and
 * expects an error every time.
 */
#include "tarnwick/api/rest/body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

namespace tarnwick_api_icd::rest {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the record's own
// namespace. The braces build a JSON array, not an object, because the first element is a plain
// string and not a name/value pair.
void PrintTo(const ProxyRequest& r, std::ostream* out) {
  *out << nlohmann::json{r.path, r.req_key, r.resp_key, r.seq_no, r.body}.dump();
}
void PrintTo(const PublishRequest& r, std::ostream* out) {
  *out << nlohmann::json{r.path, r.topic_key, r.seq_no, r.body}.dump();
}

}  // namespace tarnwick_api_icd::rest

namespace tarnwick::api::rest::body {

// Kept outside the unnamed namespace below, where argument-dependent lookup for BodyError would
// not find it and failures would print without this format.
void PrintTo(const BodyError& e, std::ostream* out) { *out << e.status << " " << e.message; }

namespace {

using nlohmann::json;
using tarnwick_api_icd::rest::ProxyRequest;
using tarnwick_api_icd::rest::PublishRequest;

const std::string PREFIX = "unable to parse JSON body: ";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// ---- size limit and transport ----

TEST(BodyAccumulator, KeepsABodyUpToTheLimitWhateverTheChunks) {
  // 1000 + 24 bytes is exactly the default limit of 1024, which still passes because the
  // comparison is inclusive. The empty chunk between them must change nothing.
  Accumulator acc;
  acc.feed(std::string(1000, 'a'));
  acc.feed("");
  acc.feed(std::string(24, 'b'));
  EXPECT_FALSE(acc.over_limit());
  EXPECT_EQ(std::move(acc).finish(), std::string(1000, 'a') + std::string(24, 'b'));

  // A body without any chunk is an empty success here; it is the record reader that refuses empty
  // text.
  EXPECT_EQ(Accumulator().finish(), "");
}

TEST(BodyAccumulator, OneByteOverTheLimitIsRefusedAfterTheWholeBody) {
  Accumulator acc;
  acc.feed(std::string(1000, 'a'));
  // The total becomes 1025, so the 1000 bytes already held are dropped along with this chunk.
  acc.feed(std::string(25, 'b'));
  EXPECT_TRUE(acc.over_limit());
  // The rest is still taken (and counted) to the end of the body.
  for (int i = 0; i < 100; ++i) acc.feed(std::string(1000, 'c'));
  // 1025 bytes from the first two chunks plus 100 chunks of 1000.
  EXPECT_EQ(acc.received(), 101'025u);
  EXPECT_EQ(std::move(acc).finish(),
            std::unexpected(BodyError{400, "request body exceeded maximum size of 1024 bytes"}));

  Accumulator small(10);
  small.feed("0123456789");
  // finish() needs an rvalue and moves the data out, so it runs on a copy. The original keeps its
  // ten bytes and can take the eleventh, which tips it over the limit.
  EXPECT_EQ(Accumulator(small).finish(), "0123456789");
  small.feed("x");
  EXPECT_EQ(std::move(small).finish(),
            std::unexpected(BodyError{400, "request body exceeded maximum size of 10 bytes"}));
}

TEST(BodyAccumulator, ATransportFailureWinsAtAnyPoint) {
  const auto streaming = std::unexpected(BodyError{400, "error streaming request body: reset"});
  Accumulator early;
  // The failure comes before any data, so the later chunk is ignored. Its "{}" must not turn the
  // result into a success.
  early.fail("reset");
  early.feed("{}");
  EXPECT_EQ(std::move(early).finish(), streaming);

  Accumulator draining;  // already over the limit when the transport fails
  draining.feed(std::string(2000, 'a'));
  draining.fail("reset");
  // Only the first failure text is kept, so the message still ends in "reset" although the body is
  // oversized and a second failure follows.
  draining.fail("second failure");
  EXPECT_EQ(std::move(draining).finish(), streaming);
}

// ---- content type ----

TEST(BodyContentType, EveryRule) {
  const std::string mismatch = "expected content type \"application/json\", got ";
  const std::string bad_header = "invalid content type: failed to convert header to a str";
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::string> error;  // nullopt: accepted
  };
  // The rows follow the order of the checks. A character outside tab and 0x20 to 0x7E refuses the
  // header wherever it stands, even for a type that is unknown anyway ("text/plain\n"). Next the
  // parameters and trailing blanks go and the case is folded, and an unknown type is then its own
  // message, down to the empty one for ";charset=utf-8". The row with an embedded NUL gives its
  // length, 17, since a plain literal would end after the 16 visible characters.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"application/json", std::nullopt},
      {"Application/JSON; charset=utf-8", std::nullopt},
      {"application/json ", std::nullopt},
      {"application/json\t;x", std::nullopt},
      {"APPLICATION/JSON;", std::nullopt},
      {"text/plain", "text/plain"},
      {"TEXT/Plain; x=1", "text/plain"},
      {"application/jsonx", "application/jsonx"},
      {" application/json", " application/json"},  // only trailing white space goes
      {"", ""},
      {";charset=utf-8", ""},
      {"application/x-www-form-urlencoded", mismatch + "\"application/x-www-form-urlencoded\""},
      {"Multipart/Form-Data; boundary=x", mismatch + "\"multipart/form-data\""},
      {"application/octet-stream", mismatch + "\"application/octet-stream\""},
      {"application/json\x7f", bad_header},
      {"application/json\r", bad_header},
      {"text/plain\n", bad_header},
      {std::string_view("application/json\0", 17), bad_header},
      {"application/json; name=\xc3\xa9", bad_header},  // not ASCII, even in a parameter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header ? "header \"" + std::string(*c.header) + "\"" : "no header");
    const auto checked = check_content_type(c.header);
    if (!c.error) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that holds no error.
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
    } else {
      EXPECT_EQ(checked, std::unexpected(BodyError{400, *c.error}));
    }
  }
}

TEST(BodyContentType, IsCheckedBeforeTheRecord) {
  // The body is bad JSON too, so getting the content type's message shows which check ran first.
  EXPECT_EQ(read_proxy_request("text/plain", "not json").error().message, "text/plain");
  EXPECT_EQ(read_publish_request("application/octet-stream", "[").error().message,
            "expected content type \"application/json\", got \"application/octet-stream\"");
  // Without a header the content type passes, and the same "[" now reaches the record reader and
  // fails there.
  EXPECT_EQ(read_publish_request(std::nullopt, "[").error(),
            (BodyError{400, PREFIX + "EOF while parsing a list at line 1 column 1"}));
  EXPECT_TRUE(read_publish_request(std::nullopt, R"(["p","k",1,null])").has_value());
  EXPECT_TRUE(read_proxy_request("application/json", R"(["p","a","b",1,null])").has_value());
}

// ---- the records ----

ProxyRequest proxy(std::uint32_t seq_no, json body, std::string path = "p") {
  // req_key and resp_key are fixed to "a" and "b", so the accepted texts below have to use those
  // values.
  return ProxyRequest{std::move(path), "a", "b", seq_no, std::move(body)};
}

TEST(BodyRecord, AcceptsBothFormsAndIgnoresWhatFollows) {
  // The first four members without braces or body, so that each row can add its own body and its
  // own tail.
  const std::string members = R"("path":"p","req_key":"a","resp_key":"b","seq_no":7)";
  struct Case {
    std::string text;
    ProxyRequest want;
  };
  // Besides the two forms, the rows cover members in another order, unknown members skipped, white
  // space between tokens, and text after the closing bracket. For seq_no they take both ends of
  // the range, 0 and 4294967295, and -0, which reads as 0. The long escaped string is built with
  // its size, 18 bytes, because it ends in a NUL that a plain C string would lose.
  const Case cases[] = {
      {"{" + members + R"(,"body":{"x":1}})", proxy(7, {{"x", 1}})},
      {R"({"body":null,"seq_no":7,"extra":{"deep":[1,{"a":null}],"e":"\u00e9"},)"
       R"("resp_key":"b","req_key":"a","path":"p","extra":2})",
       proxy(7, nullptr)},
      {R"(["p","a","b",7,null])", proxy(7, nullptr)},
      {" \t\r\n[ \"p\" , \"a\",\n\"b\"\r\n,7 ,\tnull ] ", proxy(7, nullptr)},
      {"{" + members + R"(,"body":[]} xyz)", proxy(7, json::array())},
      {R"(["p","a","b",7,{}]]]garbage)", proxy(7, json::object())},
      {"{" + members + R"(,"body":1}{"and":"more")", proxy(7, 1)},
      {R"(["p","a","b",0,0])", proxy(0, 0)},
      {R"(["p","a","b",4294967295,false])", proxy(4294967295u, false)},
      {R"(["p","a","b",-0,true])", proxy(0, true)},
      // A member given twice inside `body` keeps its last value; members are held by name.
      {"{" + members + R"(,"body":{"b":0,"a":1,"a":2}})", proxy(7, {{"a", 2}, {"b", 0}})},
      // Names are unescaped before they are matched.
      {R"({"p\u0061th":"p","req_key":"a","resp_key":"b","seq_no":7,"body":null})",
       proxy(7, nullptr)},
      {R"(["a\"b\\c\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000","a","b",7,null])",
       proxy(7, nullptr, std::string("a\"b\\c/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\0", 18))},
      {"[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"a\",\"b\",7,null]",
       proxy(7, nullptr, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_proxy_request(c.text);
    // A failed ASSERT leaves the whole test, so later rows do not run; it is needed because *got
    // must not be read without a value.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->body.dump(), c.want.body.dump());  // same member order, same number kinds
  }
  EXPECT_EQ(parse_proxy_request("{" + members + R"(,"body":{"b":0,"a":1,"a":2}})")->body.dump(),
            R"({"a":2,"b":0})");
}

// Structural equality that also tells unsigned, signed and float numbers apart.
bool same(const json& a, const json& b) {
  // The type check comes first because nlohmann's == treats 1 and 1.0 as equal. Equal sizes let
  // the loops below walk both values in step without running past the end of b.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    // nlohmann::json keeps object members sorted by name, so walking both in step compares like
    // with like whatever order the text had.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !same(*i, *j)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  // 0.0 == -0.0 holds, so the sign is compared separately; that matters for "-0.0" and for
  // "-1e-400", which underflows to zero.
  if (a.is_number_float())
    return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  return a == b;
}

TEST(BodyRecord, BodyValuesAreWhatNlohmannReads) {
  // The numbers sit on the edges where the stored kind changes: 18446744073709551615 still fits an
  // unsigned 64-bit integer and one more becomes a float, and -9223372036854775808 is the last
  // signed value before the same happens below zero. The rows with tiny exponents underflow
  // without being refused. In the last object the name "a" comes three times and [3] remains.
  const char* values[] = {
      "0",
      "-0",
      "1",
      "-1",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "1.5",
      "-1.5e3",
      "1E2",
      "1e+2",
      "0.1",
      "-0.0",
      "2.5E-3",
      "1.7976931348623157e308",
      "4.9e-324",
      "1e-400",
      "-1e-400",
      "0.00000000000000000000000000000000001e-300",
      R"("")",
      R"("\u0000 \u00e9 \ud83d\ude00 \/")",
      "\"\xe2\x82\xac\"",
      "true",
      "null",
      "[]",
      "{}",
      R"({"b":[true,false,null,[[]]],"a":{},"":1,"\u00e9":2,"B":3})",
      R"({"a":1,"a":{"x":2},"a":[3]})",
  };
  for (const char* text : values) {
    SCOPED_TRACE(text);
    // The value becomes the fourth element of a publish record in array form, which is its body.
    const auto got = parse_publish_request(std::string(R"(["p","k",1,)") + text + "]");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const json want = json::parse(text);
    EXPECT_TRUE(same(got->body, want)) << got->body.dump() << " vs " << want.dump();
  }
}

struct Refused {
  std::string text;
  std::string message;  // after "unable to parse JSON body: "
};

// ASSERT leaves only this function, so one bad row does not stop the caller's loop over the
// others. The trace names the text that failed.
void expect_refused(const Refused& c, bool publish = false) {
  SCOPED_TRACE(c.text);
  const BodyError want{400, PREFIX + c.message};
  if (publish) {
    const auto got = parse_publish_request(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), want);
  } else {
    const auto got = parse_proxy_request(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), want);
  }
}

TEST(BodyRecord, RefusesTheRecordItself) {
  // Where an error is placed depends on its kind. A wrong type points at the first character of
  // the value, and a bad token at the offending character: "trUe" fails at column 3. Input that
  // ends early points at the last character read, which is column 0 for empty text. A missing
  // field is known only at the closing brace, so "{}" gives column 2, and it names path first
  // because path leads the field table. A duplicate points at the second name, after unescaping.
  const Refused cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n\t ", "EOF while parsing a value at line 2 column 2"},
      {R"("abc")",
       R"(invalid type: string "abc", expected struct ProxyRequest at line 1 column 1)"},
      {R"("a\"\u00e9")",
       "invalid type: string \"a\\\"\xc3\xa9\", expected struct ProxyRequest at line 1 column 1"},
      {"12", "invalid type: integer `12`, expected struct ProxyRequest at line 1 column 1"},
      {"-1.5 x",
       "invalid type: floating point `-1.5`, expected struct ProxyRequest at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected struct ProxyRequest at line 1 column 1"},
      {" null", "invalid type: null, expected struct ProxyRequest at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "invalid literal at line 1 column 3"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      // Object form.
      {"{}", "missing field `path` at line 1 column 2"},
      {R"({"body":null})", "missing field `path` at line 1 column 13"},
      {R"({"Path":"p","req_key":"a","resp_key":"b","seq_no":1,"body":0})",
       "missing field `path` at line 1 column 61"},
      {R"({"path":"p","req_key":"a","resp_key":"b","seq_no":1})",
       "missing field `body` at line 1 column 52"},
      {"{\r\n}", "missing field `path` at line 2 column 1"},
      {R"({"path":"p","path":"q"})", "duplicate field `path` at line 1 column 13"},
      {R"({"path":"p","p\u0061th":"q"})", "duplicate field `path` at line 1 column 13"},
      {R"({"path" "p"})", "expected `:` at line 1 column 9"},
      {R"({"path":"p" "x"})", "expected `,` or `}` at line 1 column 13"},
      {R"({"path":"p",})", "trailing comma at line 1 column 13"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"path":"p",,)", "key must be a string at line 1 column 13"},
      {R"({"path":"p")", "EOF while parsing an object at line 1 column 11"},
      {R"({"path")", "EOF while parsing an object at line 1 column 7"},
      {R"({"pa)", "EOF while parsing a string at line 1 column 4"},
      // Array form.
      {R"(["a","b","c"])",
       "invalid length 3, expected struct ProxyRequest with 5 elements at line 1 column 13"},
      {"[ ]", "invalid length 0, expected struct ProxyRequest with 5 elements at line 1 column 3"},
      {R"(["a","b","c",1,null,2])", "trailing characters at line 1 column 20"},
      {R"(["a","b","c",1,null x)", "trailing characters at line 1 column 21"},
      {R"(["a","b","c",1,null)", "EOF while parsing a list at line 1 column 19"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
      {R"(["a",)", "EOF while parsing a list at line 1 column 5"},
  };
  for (const Refused& c : cases) expect_refused(c);
}

TEST(BodyRecord, RefusesMemberValuesAtTheirLocation) {
  // These messages start with the member's name, or its index in array form. Integer 4294967296 is
  // an invalid value for u32, while 1e0 and 18446744073709551616 count as floating point and are
  // an invalid type, quoted as written. In the row with two accented letters, -1 stands at column
  // 23 counted in characters; bytes would give 25. A bad escape points at the wrong character, but
  // a lone surrogate at its backslash and bad UTF-8 at the first byte of the sequence. A broken
  // name has no path, as the member is not yet known.
  const Refused cases[] = {
      {R"({"seq_no":4294967296})",
       "seq_no: invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
      {R"({"seq_no":-1})", "seq_no: invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"seq_no":1.5})",
       "seq_no: invalid type: floating point `1.5`, expected u32 at line 1 column 11"},
      {R"({"seq_no":1e0})",
       "seq_no: invalid type: floating point `1e0`, expected u32 at line 1 column 11"},
      {R"({"seq_no":18446744073709551616})",
       "seq_no: invalid type: floating point `18446744073709551616`, expected u32 at line 1 "
       "column 11"},
      {R"({"seq_no":"1"})",
       R"(seq_no: invalid type: string "1", expected u32 at line 1 column 11)"},
      {R"({"seq_no":null})", "seq_no: invalid type: null, expected u32 at line 1 column 11"},
      {R"({"seq_no": [1]})", "seq_no: invalid type: array, expected u32 at line 1 column 12"},
      {R"({"seq_no":01})", "seq_no: invalid number at line 1 column 12"},
      {R"({"seq_no":-})", "seq_no: invalid number at line 1 column 12"},
      {R"({"seq_no":1.})", "seq_no: invalid number at line 1 column 13"},
      {R"({"seq_no":1e})", "seq_no: invalid number at line 1 column 13"},
      {R"({"seq_no":1e400})", "seq_no: number out of range at line 1 column 11"},
      {R"({"seq_no":)", "seq_no: EOF while parsing a value at line 1 column 10"},
      {R"({"path":{}})", "path: invalid type: object, expected a string at line 1 column 9"},
      {R"({"path":7})", "path: invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"({"resp_key":false})",
       "resp_key: invalid type: boolean `false`, expected a string at line 1 column 13"},
      {R"({"path":1,"path":"x"})",
       "path: invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"([1,"b","c",1,null])",
       "[0]: invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["a","b","c","1",null])",
       R"([3]: invalid type: string "1", expected u32 at line 1 column 14)"},
      // Columns count characters, lines count line feeds.
      {"{\"path\":\"\xc3\xa9\xc3\xa9\",\"seq_no\":-1}",
       "seq_no: invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {"{\n  \"path\": \"p\",\n  \"seq_no\": 1.5\n}",
       "seq_no: invalid type: floating point `1.5`, expected u32 at line 3 column 13"},
      // Strings.
      {R"({"path":"a\qb"})", "path: invalid escape at line 1 column 12"},
      {R"({"path":"\u12G4"})", "path: invalid escape at line 1 column 14"},
      {R"({"path":"\ud800"})", "path: unpaired surrogate in hex escape at line 1 column 10"},
      {R"({"path":"\udc00\ud800"})", "path: unpaired surrogate in hex escape at line 1 column 10"},
      {R"({"path":"x\ud800\u0041"})", "path: unpaired surrogate in hex escape at line 1 column 11"},
      {R"({"path":"\ud800\n"})", "path: unpaired surrogate in hex escape at line 1 column 10"},
      {R"({"path":"\ud800\)", "path: EOF while parsing a string at line 1 column 16"},
      {"{\"path\":\"a\nb\"}",
       "path: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
       "11"},
      {"{\"path\":\"a\x7f\x1f\"}",
       "path: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
       "12"},
      {"{\"path\":\"a\xff\"}", "path: invalid UTF-8 in string at line 1 column 11"},
      {"{\"path\":\"\xc0\xaf\"}", "path: invalid UTF-8 in string at line 1 column 10"},
      {"{\"path\":\"\xed\xa0\x80\"}", "path: invalid UTF-8 in string at line 1 column 10"},
      {"{\"path\":\"\xf4\x90\x80\x80\"}", "path: invalid UTF-8 in string at line 1 column 10"},
      {"{\"path\":\"\xe2\x82\"}", "path: invalid UTF-8 in string at line 1 column 10"},
      {"{\"x\xff\":1}", "invalid UTF-8 in string at line 1 column 4"},
  };
  for (const Refused& c : cases) expect_refused(c);
}

TEST(BodyRecord, LocatesFailuresInsideBodyAndSkippedMembers) {
  // The path names the element being read, so a bad third item is body.items[2]. Errors between
  // elements, such as a missing comma or a bad key, name the container instead. Names go into the
  // path unescaped: the members "a.b" and "" inside body[0] give "body[0].a.b." before the
  // indexes. Skipped members are still parsed in full, so a bad escape in extra is refused, yet
  // giving the unknown x twice is not an error.
  const Refused cases[] = {
      {R"({"body":{"items":[1,2,x]}})", "body.items[2]: expected value at line 1 column 23"},
      {R"(["a","b","c",1,{"items":[0,{"k":tru}]}])",
       "[4].items[1].k: invalid literal at line 1 column 36"},
      {R"({"body":[1 2]})", "body: expected `,` or `]` at line 1 column 12"},
      {R"({"body":{"a" 1}})", "body: expected `:` at line 1 column 14"},
      {R"({"body":{"a":1,}})", "body: trailing comma at line 1 column 16"},
      {R"({"body":[1,]})", "body: trailing comma at line 1 column 12"},
      {R"({"body":{1:1}})", "body: key must be a string at line 1 column 10"},
      {R"({"body":[)", "body: EOF while parsing a list at line 1 column 9"},
      {R"({"body":{"a":)", "body.a: EOF while parsing a value at line 1 column 13"},
      {R"({"body":{"a")", "body: EOF while parsing an object at line 1 column 12"},
      {R"({"body":1e400})", "body: number out of range at line 1 column 9"},
      {R"({"body":-1e999999999999999999999})", "body: number out of range at line 1 column 9"},
      {R"({"body":[{"a.b":{"":[[0,nul]]}}]})",
       "body[0].a.b.[0][1]: invalid literal at line 1 column 28"},
      {R"({"extra":[1,"\x"]})", "extra[1]: invalid escape at line 1 column 15"},
      {R"({"x":1,"x":2,"body":{"y":[}})", "body.y[0]: expected value at line 1 column 27"},
  };
  for (const Refused& c : cases) expect_refused(c);
}

TEST(BodyRecord, NestingStopsAtTheLimit) {
  // The record's own braces are the first level.
  const auto body_nested = [](std::size_t levels) {
    return R"({"path":"p","req_key":"a","resp_key":"b","seq_no":1,"body":)" + repeat("[", levels) +
           repeat("]", levels) + "}";
  };
  // 126 arrays plus the record's own level make 127, the last depth allowed.
  const auto deepest = parse_proxy_request(body_nested(126));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().message;
  EXPECT_EQ(deepest->body.dump(), repeat("[", 126) + repeat("]", 126));

  const std::string prefix = R"({"path":"p","req_key":"a","resp_key":"b","seq_no":1,"body":)";
  // One level more fails at the 127th bracket. The path has 126 indexes because that bracket is
  // the value being opened, and the column is the 59 characters before the brackets plus 127,
  // which is 186.
  expect_refused({body_nested(127), "body" + repeat("[0]", 126) +
                                        ": recursion limit exceeded at line 1 column " +
                                        std::to_string(prefix.size() + 127)});
  // An unknown member counts towards the depth as well. Its prefix is 5 characters and each level
  // adds 5, so the 127th brace of the value is at 5 + 126 * 5 + 1 = 636.
  expect_refused({R"({"x":)" + repeat(R"({"a":)", 200),
                  "x" + repeat(".a", 126) + ": recursion limit exceeded at line 1 column " +
                      std::to_string(5 + 126 * 5 + 1)},
                 true);
  // The input goes on for 100000 brackets, but the answer is given at the 127th, after the 11
  // characters in front: column 138.
  expect_refused({R"(["p","k",1,)" + repeat("[", 100'000),
                  "[3]" + repeat("[0]", 126) + ": recursion limit exceeded at line 1 column " +
                      std::to_string(11 + 127)},
                 true);
}

TEST(BodyRecord, PublishRequestHasItsOwnMembers) {
  // req_key belongs to the other record, so here it is skipped as unknown, even with a number as
  // its value.
  const auto got = parse_publish_request(
      R"({"topic_key":"0A","path":"p","seq_no":65536,"body":{"v":[1,-2,0.5]},"req_key":1})");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, (PublishRequest{"p", "0A", 65536, json::parse(R"({"v":[1,-2,0.5]})")}));
  EXPECT_EQ(parse_publish_request(R"(["p","k",5,[null]] tail)"),
            (PublishRequest{"p", "k", 5, json::parse("[null]")}));

  // The array must have four elements here, not five. resp_key does not stand in for topic_key,
  // which is reported missing at the closing brace.
  const Refused cases[] = {
      {R"(["a","b",1])",
       "invalid length 3, expected struct PublishRequest with 4 elements at line 1 column 11"},
      {R"(["a","b",1,null,null])", "trailing characters at line 1 column 16"},
      {"7", "invalid type: integer `7`, expected struct PublishRequest at line 1 column 1"},
      {R"({"path":"p","topic_key":"k","seq_no":1})", "missing field `body` at line 1 column 39"},
      {R"({"path":"p","resp_key":"k","seq_no":1,"body":2})",
       "missing field `topic_key` at line 1 column 47"},
      {R"({"topic_key":"k","topic_key":"k"})", "duplicate field `topic_key` at line 1 column 18"},
  };
  for (const Refused& c : cases) expect_refused(c, true);
}

// Every cut of a valid body is refused with a message (never accepted, never a crash).
TEST(BodyRecord, EveryTruncationIsRefused) {
  // One body in object form and one in array form, together covering escapes, raw UTF-8, nested
  // values, skipped members and line breaks.
  const std::string bodies[] = {
      R"({"path":"a\"\u00e9\ud83d\ude00","req_key":"0A","resp_key":"+0b","seq_no":4294967295,)"
      R"("extra":[true,false,null,{"k":-1.5e-3}],"body":{"items":[1,-2,3.25E+2,"x"],"n":null}})",
      "[ \"p\xc3\xa9\" ,\n\"a\", \"b\" ,\r\n 256 , {\"x\":[[{}],[]]} ]",
  };
  for (const std::string& full : bodies) {
    ASSERT_TRUE(parse_proxy_request(full).has_value()) << parse_proxy_request(full).error().message;
    // Both texts end with the bracket that closes the record, so each shorter prefix is
    // incomplete. A trailing blank would break this, because text after the record is ignored and
    // the cut before it would be accepted.
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
      SCOPED_TRACE(full.substr(0, cut));
      const auto got = parse_proxy_request(full.substr(0, cut));
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().status, 400u);
      EXPECT_TRUE(got.error().message.starts_with(PREFIX)) << got.error().message;
      EXPECT_NE(got.error().message.find(" at line "), std::string::npos) << got.error().message;
    }
  }
}

}  // namespace
}  // namespace tarnwick::api::rest::body
