#pragma once

#include <cstdint>
#include <string_view>

#include "trace/metadata.h"
#include "trace/value.h"

namespace trace {

// Non-zero, unique among live spans.
using SpanId = uint64_t;

namespace detail {
struct SpanData;
}

class Entered;

// A handle on a span. Copies share the span; it closes when the last handle (and the last handle
// of any span created under it) is gone. A default-constructed span, or one that no layer takes,
// is "none": every operation on it does nothing.
class Span {
 public:
  Span() noexcept = default;
  Span(const Span& other) noexcept;
  Span(Span&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  Span& operator=(const Span& other) noexcept;
  Span& operator=(Span&& other) noexcept;
  ~Span();

  bool is_none() const noexcept { return data_ == nullptr; }
  // 0 for none.
  SpanId id() const noexcept;
  // nullptr for none.
  const Metadata* metadata() const noexcept;

  // Enters the span on this thread until the guard goes. Never hold the guard across a co_await:
  // the thread runs other tasks meanwhile, and they would appear to run inside this span.
  [[nodiscard]] Entered enter() const;

  // Records a value for a field the span declared (possibly as trace::EMPTY); layers see only the
  // new value. A name the span did not declare is ignored.
  template <typename T>
  void record(std::string_view field, const T& value) const {
    if (data_ != nullptr) record_value(field, to_value(value));
  }

  // Notes that this span was caused by another one.
  void follows_from(const Span& cause) const;

  friend bool operator==(const Span& a, const Span& b) noexcept { return a.data_ == b.data_; }

 private:
  friend struct detail::SpanData;
  explicit Span(detail::SpanData* adopted) noexcept : data_(adopted) {}
  void record_value(std::string_view field, const Value& value) const;

  detail::SpanData* data_ = nullptr;
};

// An entered span; exits it on destruction, on the thread that entered it.
class [[nodiscard]] Entered {
 public:
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  ~Entered();

 private:
  friend class Span;
  explicit Entered(detail::SpanData* data) noexcept : data_(data) {}

  detail::SpanData* data_;
};

}  // namespace trace
