// The interface tester's handlers that compute something: text case, numbers to and from text,
// record arithmetic and the enum echo.

#include <unicode/ucasemap.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <system_error>
#include <type_traits>

#include "tarnwick/connections/sim2.h"

namespace tarnwick::connections::sim2 {

namespace {

namespace it = tarnwick_sim_icd::interface_tester;

// ---- case mapping ----

struct CaseMapClose {
  // ICU allocated the map, so it must be released by ICU's own function and not by delete.
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root locale's case mappings: the Unicode defaults, with no language's special rules.
const UCaseMap* root_case_map() {
  // Built on the first call and kept until the program ends. C++ lets one thread run this
  // initializer while others wait. A failed open is kept as well: every later call then returns
  // null and convert_case leaves texts unchanged.
  static const std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapClose> m(ucasemap_open("", 0, &err));
    if (U_FAILURE(err)) m.reset();
    return m;
  }();
  return map.get();
}

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t,
                                 UErrorCode*);

// The whole text mapped by `convert`; the text unchanged should the mapping be unavailable.
// Texts come from decoded messages, so they are valid UTF-8 and far below 2 GiB.
std::string convert_case(std::string text, CaseFunction convert) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr || text.empty()) return text;
  const auto in_len = static_cast<int32_t>(text.size());
  // Room for small growth, since a mapping can lengthen the text: lower-casing U+0130 turns 2
  // bytes into 3. Nine of them are 18 bytes in and 27 out, one more than the 26 provided, and so
  // need the second pass.
  std::string out(text.size() + 8, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t len =
      convert(map, out.data(), static_cast<int32_t>(out.size()), text.data(), in_len, &err);
  // On overflow ICU still returns the full length needed, which sizes the second attempt exactly.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(len));
    // ICU functions do nothing when they are entered with a failure code, so the code must be
    // cleared before the retry.
    err = U_ZERO_ERROR;
    len = convert(map, out.data(), len, text.data(), in_len, &err);
  }
  // A result that fills the buffer exactly only raises a warning about the missing terminator,
  // which U_FAILURE does not count. The input was not modified, so it can still be returned.
  if (U_FAILURE(err)) return text;
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// ---- numbers ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The lengths must match too, so "in" does not equal "inf". Only ASCII letters of s are folded,
// and lower_word must already be in lower case.
bool equals_ignoring_case(std::string_view s, std::string_view lower_word) {
  return std::equal(s.begin(), s.end(), lower_word.begin(), lower_word.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// The power of ten of the leading non-zero digit of a checked decimal text (mantissa digits with
// an optional point, then an optional exponent), saturated far beyond any double's range. Only
// asked about texts whose value is out of range, so never about zero.
std::int64_t leading_power(std::string_view s) {
  constexpr std::int64_t SATURATED = 1'000'000'000;
  const std::size_t e = std::min(s.find_first_of("eE"), s.size());
  std::int64_t exponent = 0;
  if (e < s.size()) {
    std::size_t i = e + 1;
    const bool negative = s[i] == '-';
    if (s[i] == '+' || s[i] == '-') ++i;
    // Clamping after each digit keeps the next multiplication within 64 bits, however many digits
    // the exponent has.
    for (; i < s.size(); ++i) exponent = std::min(exponent * 10 + (s[i] - '0'), SATURATED);
    if (negative) exponent = -exponent;
  }
  const std::string_view mantissa = s.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  // A mantissa of zeros alone has no leading digit; the very low power makes the caller choose
  // zero.
  if (first == std::string_view::npos) return -SATURATED;
  const auto position = static_cast<std::int64_t>(first);
  // Before the point the power counts the digits that follow: "123.4" gives 3 - 1 - 0 = 2. After
  // it the distance is negative: "0.005" gives 1 - 4 = -3.
  const auto power = first < point ? static_cast<std::int64_t>(point) - 1 - position
                                   : static_cast<std::int64_t>(point) - position;
  return power + exponent;
}

// True when `s` is digits with an optional point and at least one digit, then an optional
// exponent with an optional sign and at least one digit, and nothing else.
bool is_decimal(std::string_view s) {
  std::size_t i = 0;
  std::size_t digits = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) ++digits;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && is_digit(s[i]); ++i) ++digits;
  }
  // The point alone is not a number, while "5." and ".5" both are.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused. leading_power relies
    // on this when it reads the character after the mark.
    if (i == exponent_start) return false;
  }
  return i == s.size();
}

// For a byte with left 100 and right 200 the sum 300 wraps to 44 and saturates to 255, and the
// difference -100 wraps to 156 and saturates to 0. Both flags are set.
template <class T>
void field_math(T left, T right, T& add_wrapping, T& add_saturating, T& sub_wrapping,
                T& sub_saturating, bool& add_out, bool& sub_out) {
  // The type trait may be false for 128-bit integers, hence the second test. Signed types must
  // stay out, because the all-ones value below is the maximum only for unsigned ones.
  static_assert(std::is_unsigned_v<T> || std::is_same_v<T, velloc::u128>);
  T sum{};
  // The builtin stores the wrapped sum and reports overflow against T itself, even where narrow
  // types are promoted to int.
  const bool overflow = __builtin_add_overflow(left, right, &sum);
  add_wrapping = sum;
  add_saturating = overflow ? static_cast<T>(~T{0}) : sum;
  sub_wrapping = static_cast<T>(left - right);
  sub_saturating = left >= right ? static_cast<T>(left - right) : T{0};
  // The flags are only ever raised, so an overflow in one field is not lost when later fields fit.
  add_out = add_out || overflow;
  sub_out = sub_out || left < right;
}

}  // namespace

std::string handle_stringtolower(std::string text) {
  return convert_case(std::move(text), &ucasemap_utf8ToLower);
}

std::optional<double> parse_number(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  // The sign is taken off here because from_chars accepts no plus. Only one is removed, so "+-1"
  // fails the checks that follow.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  double value = 0;
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(s, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal(s)) {
    const auto [end, ec] =
        std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // from_chars reports too large and too small with the same code and leaves value alone, so the
    // leading power decides: "1e400" gives 400 and infinity, "1e-400" gives -400 and zero.
    if (ec == std::errc::result_out_of_range) {
      value = leading_power(s) >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != s.data() + s.size()) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Negating at the end also gives "-0" and "-inf" their sign.
  return negative ? -value : value;
}

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back, from the scientific form: [-]d[.ddd]e(+|-)xx.
  char buf[40];
  // The longest such form of a double takes 24 characters, so the buffer is large enough.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  // Skips the point at index 1: "1.25e+02" gives the digits "125". With a single digit there is no
  // point and e is 1.
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int exponent = 0;
  // Starts after the mark and its sign, since from_chars would refuse a plus; the sign is applied
  // on the next line.
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);
  if (sci[e + 1] == '-') exponent = -exponent;

  const int count = static_cast<int>(digits.size());
  // Whole number: the digits are padded with zeros up to the exponent, so "1" with exponent 21
  // becomes a 1 and 21 zeros.
  if (exponent >= count - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
  } else if (exponent >= 0) {
    // The point falls inside the digits: "125" with exponent 1 has two whole digits and becomes
    // 12.5.
    const auto whole = static_cast<std::size_t>(exponent + 1);
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  } else {
    out += "0.";
    // Below one: "1" with exponent -3 gets two zeros after the point and becomes 0.001.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::optional<double> handle_optionstrnum(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return parse_number(*text);
}

std::vector<double> handle_seqstrnum(std::vector<std::string> texts) {
  std::vector<double> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    if (const std::optional<double> v = parse_number(t)) out.push_back(*v);
  }
  return out;
}

std::unordered_map<std::string, std::string> handle_mapstrnum(
    std::unordered_map<std::string, double> values) {
  std::unordered_map<std::string, std::string> out;
  out.reserve(values.size());
  while (!values.empty()) {
    // Keys inside a map are const; extracting the node makes the key movable, so no key text is
    // copied. The loop ends because each round takes one entry out.
    auto node = values.extract(values.begin());
    out.emplace(std::move(node.key()), format_number(node.mapped()));
  }
  return out;
}

it::Delta handle_structmath(const it::Beta& in) {
  it::Delta out;
  // Takes a pointer to member, so one call reads and writes the same field in all the records, and
  // field_math is instantiated for that field's own type.
  auto field = [&](auto member) {
    field_math(in.in_left.*member, in.in_right.*member, out.add_wrapping.*member,
               out.add_saturating.*member, out.sub_wrapping.*member, out.sub_saturating.*member,
               out.any_add_outrange, out.any_sub_outrange);
  };
  field(&it::AlphaUnsigned::a);
  field(&it::AlphaUnsigned::b);
  field(&it::AlphaUnsigned::c);
  field(&it::AlphaUnsigned::d);
  field(&it::AlphaUnsigned::e);
  return out;
}

it::ExampleEnum handle_enumecho(it::ExampleEnum value) {
  if (const auto* x = std::get_if<float>(&value)) return it::ExampleEnum(std::sin(*x));
  // Not a pointer to const, unlike the other two, because the text is moved out of the variant.
  if (auto* t = std::get_if<it::TupleVariant>(&value)) {
    return it::ExampleEnum(
        it::TupleVariant{static_cast<std::uint8_t>(~t->number), !t->flag,
                         convert_case(std::move(t->text), &ucasemap_utf8ToUpper)});
  }
  if (const auto* s = std::get_if<it::StructVariant>(&value)) {
    // The complement is computed as an int and cut back to a byte: 1 becomes 254.
    return it::ExampleEnum(it::StructVariant{static_cast<std::uint8_t>(~s->alpha), !s->beta});
  }
  // Reached by the alternatives not handled above, which are echoed as they came.
  return value;
}

}  // namespace tarnwick::connections::sim2
