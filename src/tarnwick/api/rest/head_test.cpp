// A request head before the parser reads it: where it ends, what is mended in place (and what is
// left for the parser to refuse), and absolute-form targets; then the target forms and transfer
// codings the server takes.

#include "tarnwick/api/rest/head.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::api::rest {
namespace {

TEST(RequestHead, EndsAtItsEmptyLine) {
  struct Case {
    std::string_view buffered;
    std::optional<std::size_t> length;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: x\n\n", 24},  // bare LFs: found, for the parser to refuse
      {"GET / HTTP/1.1\r\nHost: x\n\r\n", 26},
      {"GET / HTTP/1.1\r\nHost: x\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(head_length(c.buffered), c.length) << c.buffered;
}

TEST(RequestHead, MendsConnectionListsAndContentTypeControlBytes) {
  struct Case {
    std::string_view head;
    std::string_view mended;
    std::optional<std::string> content_type;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nConnection: keep-alive upgrade\r\n\r\n",
       "GET / HTTP/1.1\r\nConnection: keep-alive,upgrade\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nconnection:a \t b\tc\r\nProxy-Connection: x y\r\n\r\n",
       "GET / HTTP/1.1\r\nconnection:a,\t b,c\r\nProxy-Connection: x,y\r\n\r\n", std::nullopt},
      // Lists that are already well-formed, and blanks around the value, stay as sent.
      {"GET / HTTP/1.1\r\nConnection:  keep-alive , Upgrade  \r\n\r\n",
       "GET / HTTP/1.1\r\nConnection:  keep-alive , Upgrade  \r\n\r\n", std::nullopt},
      // Only those fields: a blank elsewhere, and the request line, are not looked at.
      {"GET /a b HTTP/1.1\r\nX-Connection: a b\r\nUser-Agent: a b\r\n\r\n",
       "GET /a b HTTP/1.1\r\nX-Connection: a b\r\nUser-Agent: a b\r\n\r\n", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Type:  application/json \r\n\r\n",
       "POST / HTTP/1.1\r\nContent-Type:  application/json \r\n\r\n", "application/json"},
      {"POST / HTTP/1.1\r\nCONTENT-TYPE: a\x01/j\x7F\r\ncontent-type: b\x02\r\n\r\n",
       "POST / HTTP/1.1\r\nCONTENT-TYPE: a /j \r\ncontent-type: b \r\n\r\n", "a\x01/j\x7F"},
      {"POST / HTTP/1.1\r\nContent-Type: a\tb\xe9\r\n\r\n",
       "POST / HTTP/1.1\r\nContent-Type: a\tb\xe9\r\n\r\n", "a\tb\xe9"},
      // A control byte elsewhere is the parser's to refuse; bare LF line ends are read too.
      {"GET / HTTP/1.1\nUser-Agent: a\x01\nConnection: a b\n\n",
       "GET / HTTP/1.1\nUser-Agent: a\x01\nConnection: a,b\n\n", std::nullopt},
      // Folded lines and lines without a name are left alone.
      {"GET / HTTP/1.1\r\nConnection: a\r\n b c\r\nno colon\r\n\r\n",
       "GET / HTTP/1.1\r\nConnection: a\r\n b c\r\nno colon\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string head(c.head);
    const Mended m = mend_head(std::span<char>(head.data(), head.size()));
    EXPECT_EQ(head, c.mended) << c.head;
    EXPECT_EQ(m.content_type, c.content_type) << c.head;
  }
}

TEST(RequestHead, AbsoluteTargets) {
  struct Case {
    std::string_view target;
    std::optional<std::pair<std::string, std::string>> split;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4444/api/devices", std::pair{"127.0.0.1:4444", "/api/devices"}},
      {"HTTPS://Host/api/devices?x=1", std::pair{"Host", "/api/devices?x=1"}},
      {"http://h", std::pair{"h", "/"}},
      {"http://h?q", std::pair{"h", "/?q"}},
      {"http:///api", std::nullopt},
      {"/api/devices", std::nullopt},
      {"*", std::nullopt},
      {"127.0.0.1:4444", std::nullopt},
      {"ftp://h/api", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<AbsoluteTarget> got = absolute_target(c.target);
    ASSERT_EQ(got.has_value(), c.split.has_value()) << c.target;
    if (got) {
      EXPECT_EQ(got->authority, c.split->first) << c.target;
      EXPECT_EQ(got->origin_form, c.split->second) << c.target;
    }
  }
}

TEST(RequestHead, TargetForms) {
  struct Case {
    std::string_view method;
    std::string_view target;
    bool taken;
  };
  const Case cases[] = {
      {"GET", "/api/devices", true},
      {"GET", "/", true},
      {"GET", "http://h/api/devices", true},
      {"OPTIONS", "*", true},
      {"GET", "*", false},
      {"OPTIONS", "*/api", false},
      {"GET", "api/devices", false},
      {"GET", "", false},
      {"CONNECT", "127.0.0.1:4444", false},
      {"GET", "http:///api", false},
      {"GET", "ftp://h/api", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_form_taken(c.method, c.target), c.taken) << c.method << " " << c.target;
  }
}

TEST(RequestHead, OnlyTheChunkedCodingAloneIsRead) {
  using Values = std::vector<std::string_view>;
  struct Case {
    Values values;
    bool alone;
  };
  const Case cases[] = {
      {{"chunked"}, true},
      {{"Chunked"}, true},
      {{" chunked\t"}, true},
      {{", chunked,"}, true},  // empty list elements count for nothing
      {{"", "chunked"}, true},
      {{}, false},
      {{""}, false},
      {{"gzip"}, false},
      {{"identity"}, false},
      {{"xchunked"}, false},
      {{"chunked, identity"}, false},
      {{"chunked, chunked"}, false},
      {{"chunked", "chunked"}, false},
      {{"gzip, chunked"}, false},
      {{"gzip", "chunked"}, false},
      {{"chunked;q=1"}, false},
      {{"chunked x"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunked_alone(c.values), c.alone) << ::testing::PrintToString(c.values);
  }
}

}  // namespace
}  // namespace tarnwick::api::rest
