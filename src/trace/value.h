#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace trace {

// One field value as layers see it. A Debug value is formatted only when a layer writes it: it
// points at the caller's object, which lives until the tracing call returns, so a layer copies out
// whatever it keeps.
class Value {
 public:
  // The values are the value indices of stored trace records.
  enum class Kind : uint8_t { Debug = 0, Str = 1, F64 = 2, I64 = 3, U64 = 4, Bool = 5 };
  using WriteFn = void (*)(const void* object, fmt::appender out);

  // A declared field without a value; layers never see one.
  constexpr Value() noexcept : kind_(EMPTY_KIND), u64_(0) {}

  static constexpr Value debug(const void* object, WriteFn write) noexcept {
    Value v(Kind::Debug);
    v.debug_ = {object, write};
    return v;
  }
  static constexpr Value str(std::string_view s) noexcept {
    Value v(Kind::Str);
    v.str_ = s;
    return v;
  }
  static constexpr Value f64(double d) noexcept {
    Value v(Kind::F64);
    v.f64_ = d;
    return v;
  }
  static constexpr Value i64(int64_t i) noexcept {
    Value v(Kind::I64);
    v.i64_ = i;
    return v;
  }
  static constexpr Value u64(uint64_t u) noexcept {
    Value v(Kind::U64);
    v.u64_ = u;
    return v;
  }
  static constexpr Value boolean(bool b) noexcept {
    Value v(Kind::Bool);
    v.bool_ = b;
    return v;
  }

  constexpr bool is_empty() const noexcept { return kind_ == EMPTY_KIND; }
  constexpr Kind kind() const noexcept { return kind_; }
  constexpr std::string_view as_str() const noexcept { return str_; }
  constexpr double as_f64() const noexcept { return f64_; }
  constexpr int64_t as_i64() const noexcept { return i64_; }
  constexpr uint64_t as_u64() const noexcept { return u64_; }
  constexpr bool as_bool() const noexcept { return bool_; }

  // The value's text: the formatted text of a Debug value, a string as it is (unquoted), numbers
  // in decimal (shortest round-trip form for F64), "true" or "false".
  void write(fmt::appender out) const;
  std::string to_string() const;

 private:
  static constexpr Kind EMPTY_KIND = static_cast<Kind>(0xff);
  constexpr explicit Value(Kind kind) noexcept : kind_(kind), u64_(0) {}

  Kind kind_;
  union {
    struct {
      const void* object;
      WriteFn write;
    } debug_;
    std::string_view str_;
    double f64_;
    int64_t i64_;
    uint64_t u64_;
    bool bool_;
  };
};

// A field that carries a value, named by the callsite's declaration.
struct Field {
  std::string_view name;
  Value value;
};
// The values of one callback, in declaration order; only fields that carry a value are present.
using Fields = std::span<const Field>;

// Declares a span field whose value is recorded later with Span::record.
struct Empty {};
inline constexpr Empty EMPTY{};

template <typename T>
struct DebugArg {
  const T& value;
};
template <typename T>
struct DisplayArg {
  const T& value;
};
// Records a value as its debug text: strings and characters quoted and escaped, anything else as
// fmt's "{}" form.
template <typename T>
DebugArg<T> debug(const T& value) noexcept {
  return {value};
}
// Records a value as its display text, fmt's "{}" form.
template <typename T>
DisplayArg<T> display(const T& value) noexcept {
  return {value};
}

// A message and its arguments, formatted only when a layer writes it.
template <typename... Args>
struct Message {
  fmt::string_view format;
  fmt::format_arg_store<fmt::format_context, std::remove_cvref_t<Args>...> args;
};

namespace detail {

template <typename... Args>
Message<Args...> message(fmt::format_string<Args...> format, Args&&... args) {
  return {format, fmt::make_format_args(args...)};
}

template <typename T>
inline constexpr bool is_char_v =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;
template <typename T>
inline constexpr bool is_int128_v =
    std::is_same_v<T, __int128> || std::is_same_v<T, unsigned __int128>;
template <typename T, template <typename...> class Template>
inline constexpr bool is_instance_v = false;
template <template <typename...> class Template, typename... Args>
inline constexpr bool is_instance_v<Template<Args...>, Template> = true;
template <typename>
inline constexpr bool always_false_v = false;

template <typename T>
void write_display(const void* object, fmt::appender out) {
  fmt::format_to(out, "{}", *static_cast<const T*>(object));
}
template <typename T>
void write_debug(const void* object, fmt::appender out) {
  const T& value = *static_cast<const T*>(object);
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    fmt::format_to(out, "{:?}", std::string_view(value));
  } else if constexpr (std::is_same_v<T, char>) {
    fmt::format_to(out, "{:?}", value);
  } else {
    fmt::format_to(out, "{}", value);
  }
}
template <typename M>
void write_message(const void* object, fmt::appender out) {
  const M& message = *static_cast<const M*>(object);
  fmt::vformat_to(out, message.format, fmt::format_args(message.args));
}
void write_error_code(const void* object, fmt::appender out);
template <typename T>
void write_exception(const void* object, fmt::appender out) {
  const std::exception& e = *static_cast<const T*>(object);
  const std::string_view what = e.what();
  out = std::copy(what.begin(), what.end(), out);
}

}  // namespace detail

// The field value of a C++ value: bool as Bool; other integers as I64 or U64; 128-bit integers as
// Debug decimal text; floating point as F64; strings as Str; error codes and exceptions as Debug
// holding their message; trace::debug(), trace::display() and formatted messages as Debug.
// Anything else must be wrapped in trace::debug() or trace::display().
template <typename T>
constexpr Value to_value(const T& value) noexcept {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Value::boolean(value);
  } else if constexpr (detail::is_int128_v<U>) {
    return Value::debug(&value, &detail::write_display<U>);
  } else if constexpr (std::is_integral_v<U> && !detail::is_char_v<U>) {
    if constexpr (std::is_signed_v<U>) {
      return Value::i64(value);
    } else {
      return Value::u64(value);
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    return Value::f64(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Value::str(std::string_view(value));
  } else if constexpr (std::is_same_v<U, Empty>) {
    return Value();
  } else if constexpr (detail::is_instance_v<U, DebugArg>) {
    using Inner = std::remove_cvref_t<decltype(value.value)>;
    return Value::debug(&value.value, &detail::write_debug<Inner>);
  } else if constexpr (detail::is_instance_v<U, DisplayArg>) {
    using Inner = std::remove_cvref_t<decltype(value.value)>;
    return Value::debug(&value.value, &detail::write_display<Inner>);
  } else if constexpr (detail::is_instance_v<U, Message>) {
    return Value::debug(&value, &detail::write_message<U>);
  } else if constexpr (std::is_same_v<U, std::error_code>) {
    return Value::debug(&value, &detail::write_error_code);
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    return Value::debug(&value, &detail::write_exception<U>);
  } else {
    static_assert(detail::always_false_v<U>,
                  "no field value for this type: wrap it in trace::debug() or trace::display()");
  }
}

}  // namespace trace
