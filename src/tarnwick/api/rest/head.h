#pragma once
// The head of an HTTP/1.1 request as it lies in the read buffer, before the parser reads it: where
// it ends, what the parser would refuse that the server answers itself, and the target's forms;
// then what of the parsed head decides whether the request can be read at all.
//
//   std::optional<std::size_t> n = head_length(buffered);   // once its empty line is in
//   Mended m = mend_head(std::span<char>(data, *n));        // in place, before the parser runs
//   std::optional<AbsoluteTarget> t = absolute_target(target);
//   if (!target_form_taken(method, target) || !chunked_alone(codings)) ...  // 400, then close
//
// - The parser refuses the whole request for a Connection list whose tokens are separated by
//   blanks alone ("keep-alive Upgrade", as some websocket clients send it), and for a field value
//   holding a control byte. The list is read as its sender means it: the first blank between two
//   tokens becomes a comma. A control byte in Content-Type is the body reader's to refuse with its
//   own message, so the value is kept as sent and the parser sees a blank in its place (a control
//   byte in any other field still fails the request).
// - Mending never changes the head's length, so the parser reads the same bytes it would have.
// - Line ends are found by their LF; a bare LF is left for the parser to refuse.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::api::rest {

// The length of the head at the front of `buffered` (request line, fields, empty line), once the
// empty line has come.
std::optional<std::size_t> head_length(std::string_view buffered);

struct Mended {
  // The first Content-Type value as sent, blanks around it trimmed.
  std::optional<std::string> content_type;
};

// Mends the head in place (see above). `head` is the request line and fields, as head_length
// measured them.
Mended mend_head(std::span<char> head);

// A target in absolute form (http://host:port/path?query): the authority stands in for the Host
// field, the path (or "/") and query are routed.
struct AbsoluteTarget {
  std::string authority;
  std::string origin_form;
};

// Nothing for a target of another form (a path, "*", an authority alone).
std::optional<AbsoluteTarget> absolute_target(std::string_view target);

// A target the server takes: a path (origin form), an absolute URL, or "*" for OPTIONS. Any other
// ("api/devices", an authority alone) is refused rather than guessed at.
bool target_form_taken(std::string_view method, std::string_view target);

// Whether the values of a request's Transfer-Encoding fields, taken together as one list, name
// the chunked coding alone, the only one the server reads. A request whose last coding is another
// one has a body whose end nobody can tell (RFC 9112 §6.3): reading it as bodiless would run what
// its body holds as the next request, so it is refused whole and the connection closed, as is one
// that names a coding the server does not implement (gzip, chunked twice, ...).
bool chunked_alone(std::span<const std::string_view> values);

}  // namespace tarnwick::api::rest
