/*
 * Parses JSON text into the values that a Shape asks for, in the order of its fields, or into one
 * message with the path, line and column where reading stopped. A record may be an object, whose
 * members come in any order, or an array with one element per field. Both forms take each field
 * through read_field, while free-form and unknown values go through read_value. The methods share
 * one cursor, pos_, and the path of names and indices down to the current value. A failure is
 * recorded by fail_at with the path as it stands, then travels up as a false, empty or Failed
 * result, so callers must return at once and read nothing more.
 */
#include "tarnwick/api/rest/json_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "fsio/utf8.h"
#include "icd/rest.h"
#include "tarnwick/api/rest/body.h"

namespace tarnwick::api::rest::body {
namespace {

using Json = nlohmann::json;

constexpr std::uint64_t U32_MAX = 4294967295u;

// One step of the path to the value being read: a member name or an array position.
using Segment = std::variant<std::string, std::size_t>;

// The location is the path already rendered, with its trailing ": ", or empty at the top of the
// record. The offset counts bytes; describe turns it into a line and column.
struct Failure {
  std::string location;
  std::string what;
  std::size_t offset;  // of the offending character; the text's size for its end
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal literal that the double conversion found out of range: true when it is too large,
// false when it is too close to zero. Decided by the decimal exponent of its first significant
// digit.
bool too_large(std::string_view number) {
  // Without an exponent part the search gives npos, which min turns into the text's size, so the
  // mantissa is then the whole number. The same is done below for a missing point.
  const std::size_t e = std::min(number.find_first_of("eE"), number.size());
  std::string_view mantissa = number.substr(0, e);
  if (mantissa.starts_with('-')) mantissa.remove_prefix(1);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_not_of("0.");
  // A mantissa of zeros only is zero whatever its exponent, so it is not too large.
  if (first == std::string_view::npos) return false;
  // The power of ten of the first significant digit: "123.4" has its point at 3 and that digit at
  // 0, which gives 2; "0.05" has them at 1 and 3, which gives -2.
  long long exponent = first < point ? static_cast<long long>(point - first) - 1
                                     : -static_cast<long long>(first - point);
  std::string_view written = number.substr(std::min(e + 1, number.size()));
  const bool below = written.starts_with('-');
  if (written.starts_with('-') || written.starts_with('+')) written.remove_prefix(1);
  long long value = 0;
  // The cap of 2^40 keeps an exponent of very many digits from overflowing the sum, and still
  // outweighs the digit position computed above for texts of realistic length.
  for (const char digit : written) value = std::min(value * 10 + (digit - '0'), 1LL << 40);
  // For "1e400" this is 0 + 400, too large; for "0.001e-400" it is -3 - 400, too close to zero.
  return exponent + (below ? -value : value) > 0;
}

// Serves one text: pos_, path_ and failure_ are not reset, so a second record needs a new Reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<std::vector<FieldValue>, std::string> read(const Shape& shape) {
    std::vector<FieldValue> values;
    // A false result means that fail_at has run, which is why failure_ can be dereferenced on the
    // next line.
    if (read_record(shape, values)) return values;
    return std::unexpected(describe(*failure_));
  }

 private:
  // ---- the record ----

  bool read_record(const Shape& shape, std::vector<FieldValue>& values) {
    skip_space();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '{') return read_object_form(shape, values);
    if (peek() == '[') return read_array_form(shape, values);
    return fail_type(shape.description);
  }

  bool read_object_form(const Shape& shape, std::vector<FieldValue>& values) {
    // One slot per field of the shape, filled as members turn up. An empty slot means not seen
    // yet, which serves both the duplicate check and the missing-field check.
    std::vector<std::optional<FieldValue>> found(shape.fields.size());
    ++pos_;
    skip_space();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() != '}') {
      while (true) {
        if (peek() != '"') return fail("key must be a string");
        // Kept so that a duplicate is reported at the opening quote of its second name, not after
        // it.
        const std::size_t name_at = pos_;
        std::string name;
        if (!read_string(name)) return false;
        const auto field = std::ranges::find(shape.fields, name, &Field::name);
        // For an unknown name this equals the number of fields, one past the last slot, so each
        // use of it first checks that the field was found.
        const std::size_t index = field - shape.fields.begin();
        if (field != shape.fields.end() && found[index]) {
          return fail_at(fmt::format("duplicate field `{}`", name), name_at);
        }
        if (!read_colon()) return false;
        // Entered only after the colon, so errors in the name or colon are reported against the
        // record, and errors in the value against this member. The name is moved from here and
        // must not be read afterwards.
        path_.emplace_back(std::move(name));
        if (field != shape.fields.end()) {
          found[index] = read_field(field->kind);
          if (!found[index]) return false;
        } else {
          // An unknown member is dropped, but its value must still be well-formed for the cursor
          // to get past it. The depth of 1 counts the record's own object. Repeated unknown names
          // pass, since the duplicate check covers the shape's fields only.
          Json ignored;
          if (!read_value(ignored, 1)) return false;
        }
        // Left before the separator is read, so that a missing comma is not blamed on the member
        // just finished. Failing returns skip this pop, which is harmless: the location has been
        // rendered by then.
        path_.pop_back();
        const Next next = read_separator('}');
        if (next == Next::Failed) return false;
        if (next == Next::Closed) break;
      }
    }
    ++pos_;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (!found[i]) {
        // The cursor is already past the closing brace, so pos_ - 1 points at the brace. With
        // several fields missing, the first in shape order is named.
        return fail_at(fmt::format("missing field `{}`", shape.fields[i].name), pos_ - 1);
      }
      values.push_back(std::move(*found[i]));
    }
    return true;
  }

  // Values are matched by position and their number must be exact. With two fields, `[1]` fails as
  // an invalid length of 1, and `[1,2,3]` as trailing characters at its second comma.
  bool read_array_form(const Shape& shape, std::vector<FieldValue>& values) {
    ++pos_;
    skip_space();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ']') return fail_length(shape, 0);
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      path_.emplace_back(i);
      auto value = read_field(shape.fields[i].kind);
      if (!value) return false;
      values.push_back(std::move(*value));
      path_.pop_back();
      // After the last field only the closing bracket may follow, so read_separator is skipped and
      // the check below the loop refuses a comma there too.
      if (i + 1 == shape.fields.size()) break;
      const Next next = read_separator(']');
      if (next == Next::Failed) return false;
      if (next == Next::Closed) return fail_length(shape, i + 1);
    }
    skip_space();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() != ']') return fail("trailing characters");
    ++pos_;
    return true;
  }

  bool fail_length(const Shape& shape, std::size_t count) {
    return fail(fmt::format("invalid length {}, expected {} with {} elements", count,
                            shape.description, shape.fields.size()));
  }

  // An empty result means the failure is already recorded; callers add no message of their own.
  std::optional<FieldValue> read_field(FieldKind kind) {
    skip_space();
    switch (kind) {
      case FieldKind::Text: {
        if (!at_end() && peek() == '"') {
          std::string text;
          if (read_string(text)) return FieldValue{std::move(text)};
          return std::nullopt;
        }
        fail_type("a string");
        return std::nullopt;
      }
      // The literal is read as a general JSON number first, so that the message can tell the cases
      // apart: 1.0 is refused as floating point, and 4294967296 and -1 as integers out of range.
      // An integer too big for 64 bits comes back as a float and is named as one.
      case FieldKind::U32: {
        if (!at_end() && (peek() == '-' || is_digit(peek()))) {
          const std::size_t start = pos_;
          Json number;
          if (!read_number(number)) return std::nullopt;
          const std::string_view text = text_.substr(start, pos_ - start);
          if (number.is_number_float()) {
            fail_at(fmt::format("invalid type: floating point `{}`, expected u32", text), start);
          } else if (number.is_number_unsigned() && number.get<std::uint64_t>() <= U32_MAX) {
            return FieldValue{static_cast<std::uint32_t>(number.get<std::uint64_t>())};
          } else if (!number.is_number_unsigned() && number.get<std::int64_t>() == 0) {
            return FieldValue{std::uint32_t{0}};  // -0
          } else {
            fail_at(fmt::format("invalid value: integer `{}`, expected u32", text), start);
          }
          return std::nullopt;
        }
        fail_type("u32");
        return std::nullopt;
      }
      case FieldKind::Any: {
        Json value;
        if (read_value(value, 1)) return FieldValue{std::move(value)};
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // The value at pos_ is not of the kind expected: names what it is, or reports why it is not
  // even well-formed.
  bool fail_type(std::string_view expected) {
    // Skipped here as well, so that the reported offset is that of the value and not of the blanks
    // before it.
    skip_space();
    if (at_end()) return fail("EOF while parsing a value");
    const std::size_t start = pos_;
    std::string found;
    if (peek() == '{') {
      found = "object";
    } else if (peek() == '[') {
      found = "array";
    } else {
      Json scalar;
      // A malformed scalar is reported as malformed instead of as a wrong type. For an object or
      // array only the opening bracket is looked at.
      if (!read_scalar(scalar)) return false;
      const std::string_view text = text_.substr(start, pos_ - start);
      if (scalar.is_string()) {
        // dump() puts the quotes and escapes back, so control characters do not reach the message
        // raw.
        found = "string " + scalar.dump();
      } else if (scalar.is_boolean()) {
        found = fmt::format("boolean `{}`", text);
      } else if (scalar.is_null()) {
        found = "null";
      } else if (scalar.is_number_float()) {
        found = fmt::format("floating point `{}`", text);
      } else {
        found = fmt::format("integer `{}`", text);
      }
    }
    return fail_at(fmt::format("invalid type: {}, expected {}", found, expected), start);
  }

  // ---- any value, without recursion ----

  struct Open {
    Json value;       // the object or array being filled
    std::string key;  // for an object: the member whose value is being read
  };

  // Reads one value at pos_ into `out`; `depth` arrays and objects are open around it.
  bool read_value(Json& out, std::size_t depth) {
    // The open containers, outermost first, are kept here instead of on the call stack. While an
    // element is read, each of them has exactly one segment in path_, added by start_element and
    // removed when the element is stored.
    std::vector<Open> open;
    const auto open_array = [&] { return open.back().value.is_array(); };
    Json done;
    while (true) {
      // A value starts here.
      skip_space();
      if (at_end()) return fail("EOF while parsing a value");
      const char c = peek();
      if (c == '{' || c == '[') {
        // Checked before the push: with a depth of 1, the record and the containers inside it
        // together reach NESTING_LIMIT at most.
        if (depth + open.size() >= NESTING_LIMIT) return fail("recursion limit exceeded");
        ++pos_;
        open.push_back(Open{c == '{' ? Json::object() : Json::array(), {}});
        skip_space();
        if (at_end()) {
          return fail(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
        }
        // An empty container is complete at once. It never entered an element, so it has no path
        // segment to remove, and it goes to the loop below like a scalar.
        if (peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          done = std::move(open.back().value);
          open.pop_back();
        } else {
          if (!start_element(open.back())) return false;
          continue;
        }
      } else if (!read_scalar(done)) {
        return false;
      }
      // `done` is complete: hand it to the containers that it completes, innermost first.
      while (true) {
        // Nothing is open, so this was the value asked for. Its own path segment belongs to the
        // caller and stays.
        if (open.empty()) {
          out = std::move(done);
          return true;
        }
        Open& inner = open.back();
        // Leaves the element just completed. In `{"a":[1]}` the 1 removes index 0 and joins the
        // array; the array then closes, removes "a" and joins the object; the object closes and
        // becomes the result.
        path_.pop_back();
        if (open_array()) {
          inner.value.push_back(std::move(done));
        } else {
          inner.value[inner.key] = std::move(done);  // a repeated name keeps its last value
        }
        const Next next = read_separator(open_array() ? ']' : '}');
        if (next == Next::Failed) return false;
        if (next == Next::Element) {
          if (!start_element(inner)) return false;
          break;
        }
        // read_separator leaves the closing bracket unread, so it is stepped over here.
        ++pos_;
        // Must come before pop_back, which destroys the container that `inner` refers to.
        done = std::move(inner.value);
        open.pop_back();
      }
    }
  }

  // At the first character of an element of `container` (after "[", "{" or ","): for an object
  // reads the member name and colon. Enters the element's path.
  bool start_element(Open& container) {
    if (container.value.is_array()) {
      // The number of elements stored so far is the index of the one about to be read.
      path_.emplace_back(container.value.size());
      return true;
    }
    if (peek() != '"') return fail("key must be a string");
    // read_string appends, so the previous member's name has to go first.
    container.key.clear();
    if (!read_string(container.key) || !read_colon()) return false;
    path_.emplace_back(container.key);
    return true;
  }

  // Failed means the failure is recorded; Element leaves the cursor on the next element; Closed
  // leaves it on the closing bracket, which the caller must step over.
  enum class Next { Failed, Element, Closed };

  // After an element: "," and the start of the next element (a closing bracket there would be a
  // trailing comma), or the closing bracket, left unread.
  Next read_separator(char close) {
    const auto failed = [&](const char* what) {
      fail(what);
      return Next::Failed;
    };
    const char* eof = close == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
    skip_space();
    if (at_end()) return failed(eof);
    if (peek() == close) return Next::Closed;
    if (peek() != ',') return failed(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    ++pos_;
    skip_space();
    if (at_end()) return failed(eof);
    if (peek() == close) return failed("trailing comma");
    return Next::Element;
  }

  bool read_colon() {
    skip_space();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() != ':') return fail("expected `:`");
    ++pos_;
    return true;
  }

  // ---- scalars ----

  bool read_scalar(Json& out) {
    // Callers have checked that the text has not ended; peek does not check.
    const char c = peek();
    if (c == '"') {
      std::string text;
      if (!read_string(text)) return false;
      out = std::move(text);
      return true;
    }
    if (c == '-' || is_digit(c)) return read_number(out);
    if (c == 't') return read_literal("true", out, true);
    if (c == 'f') return read_literal("false", out, false);
    if (c == 'n') return read_literal("null", out, nullptr);
    return fail("expected value");
  }

  // Compares character by character, so `tru` at the end of the text is an early end, while `trux`
  // is an invalid literal at its x. What follows the word is left to whoever reads next.
  bool read_literal(std::string_view word, Json& out, Json value) {
    for (const char expected : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() != expected) return fail("invalid literal");
      ++pos_;
    }
    out = std::move(value);
    return true;
  }

  // The grammar is checked by hand before the conversion, because std::from_chars also takes forms
  // that JSON does not, such as "inf" and "nan".
  bool read_number(Json& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (!read_digits(true)) return false;
    bool integer = true;
    if (!at_end() && peek() == '.') {
      ++pos_;
      integer = false;
      if (!read_digits(false)) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      integer = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!read_digits(false)) return false;
    }
    const std::string_view text = text_.substr(start, pos_ - start);
    const char* first = text.data();
    const char* last = first + text.size();
    // Integers that do not fit 64 bits become floats, as nlohmann::json's reader makes them.
    if (integer && !negative) {
      std::uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc{}) {
        out = value;
        return true;
      }
    } else if (integer) {
      std::int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc{}) {
        out = value;
        return true;
      }
    }
    double value = 0;
    // std::from_chars reports overflow and underflow with the same error, so too_large has to tell
    // them apart: 1e400 is refused, while 1e-400 becomes zero and keeps its sign.
    if (std::from_chars(first, last, value).ec == std::errc{}) {
      out = value;
      return true;
    }
    if (too_large(text)) return fail_at("number out of range", start);
    out = negative ? -0.0 : 0.0;
    return true;
  }

  // One or more digits; with `integer_part`, a leading 0 stands alone.
  bool read_digits(bool integer_part) {
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(peek())) return fail("invalid number");
    // So "01" is refused at its 1, while "1.007" and "1e05" pass, as fractions and exponents may
    // start with zeros.
    if (integer_part && peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) return fail("invalid number");
      return true;
    }
    while (!at_end() && is_digit(peek())) ++pos_;
    return true;
  }

  // A string at pos_ (its opening quote), unescaped into `out`.
  bool read_string(std::string& out) {
    // Appends without clearing, so `out` must come in empty to hold just this string.
    ++pos_;
    while (true) {
      const std::size_t run = pos_;
      // Plain ASCII is copied in whole runs; the run stops at a quote, an escape, a control
      // character or a byte above ASCII, each handled below.
      while (!at_end() && peek() != '"' && peek() != '\\' &&
             static_cast<unsigned char>(peek()) >= 0x20 &&
             static_cast<unsigned char>(peek()) < 0x80) {
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      if (at_end()) return fail("EOF while parsing a string");
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!read_escape(out)) return false;
      } else if (c < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        // Decoding moves a copy of the cursor, so a bad sequence is reported at its first byte. A
        // good one is copied as it was written.
        std::size_t at = pos_;
        if (!fsio::utf8::decode(text_, at)) return fail("invalid UTF-8 in string");
        out.append(text_.substr(pos_, at - pos_));
        pos_ = at;
      }
    }
  }

  bool read_escape(std::string& out) {
    // The position of the backslash, where surrogate errors are reported even when the second
    // escape is at fault.
    const std::size_t start = pos_;
    ++pos_;
    if (at_end()) return fail("EOF while parsing a string");
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return fail_at("invalid escape", pos_ - 1);
    }
    char32_t code = 0;
    if (!read_hex4(code)) return false;
    // A trailing surrogate may not come first. Letting it through would hand a code that is not a
    // character to the UTF-8 encoder.
    if (code >= 0xDC00 && code <= 0xDFFF) return fail_at("unpaired surrogate in hex escape", start);
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A leading surrogate: the trailing one must follow as an escape of its own.
      for (const char expected : {'\\', 'u'}) {
        if (at_end()) return fail("EOF while parsing a string");
        if (peek() != expected) return fail_at("unpaired surrogate in hex escape", start);
        ++pos_;
      }
      char32_t low = 0;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_at("unpaired surrogate in hex escape", start);
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    fsio::utf8::append(out, code);
    return true;
  }

  // `code` must be 0 on entry, since the digits are shifted into it: "00e9" goes 0, 0, 14, then 14
  // * 16 + 9 = 233.
  bool read_hex4(char32_t& code) {
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("EOF while parsing a string");
      const int digit = tarnwick_api_icd::rest::hex_digit(peek());
      if (digit < 0) return fail("invalid escape");
      code = code * 16 + static_cast<char32_t>(digit);
      ++pos_;
    }
    return true;
  }

  // ---- position and failure ----

  bool at_end() const { return pos_ >= text_.size(); }
  // Unchecked: at_end() must have been ruled out first.
  char peek() const { return text_[pos_]; }
  void skip_space() {
    while (!at_end() && is_space(peek())) ++pos_;
  }

  bool fail(std::string what) { return fail_at(std::move(what), pos_); }

  // The result is false in every case, so callers can return it directly. Names are joined by dots
  // and indices put in brackets: "a", 2, "b" gives "a[2].b: ".
  bool fail_at(std::string what, std::size_t offset) {
    std::string location;
    for (const Segment& segment : path_) {
      if (const auto* name = std::get_if<std::string>(&segment)) {
        if (!location.empty()) location += '.';
        location += *name;
      } else {
        location += fmt::format("[{}]", std::get<std::size_t>(segment));
      }
    }
    if (!path_.empty()) location += ": ";
    failure_ = Failure{std::move(location), std::move(what), std::min(offset, text_.size())};
    return false;
  }

  std::string describe(const Failure& failure) const {
    const std::string_view before = text_.substr(0, failure.offset);
    const std::size_t line = 1 + std::ranges::count(before, '\n');
    const std::size_t line_start =
        before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    // Lines and columns count from 1. At the end of the text there is no offending character, so
    // the column is that of the last one: an early end after `{"a":` is column 5, and right after
    // a newline it is column 0.
    std::size_t column = failure.offset < text_.size() ? 1 : 0;
    // Characters, not bytes; a byte that starts no well-formed sequence counts as one.
    for (std::size_t at = line_start; at < failure.offset; ++column) {
      if (!fsio::utf8::decode(before, at)) ++at;
    }
    return fmt::format("{}{} at line {} column {}", failure.location, failure.what, line, column);
  }

  // Not owned: the text must outlive the Reader. The values and messages returned hold their own
  // copies.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Segment> path_;
  std::optional<Failure> failure_;
};

}  // namespace

std::expected<std::vector<FieldValue>, std::string> read_record(const Shape& shape,
                                                                std::string_view text) {
  return Reader(text).read(shape);
}

}  // namespace tarnwick::api::rest::body
