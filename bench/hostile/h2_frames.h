#pragma once
// The few HTTP/2 frames a hostile client sends, written by hand: the header block is HPACK
// literal fields without indexing, which needs no encoder state, so every frame stands alone.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hostile::h2 {

inline constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::uint16_t SETTINGS_INITIAL_WINDOW_SIZE = 0x4;
inline constexpr std::uint32_t CANCEL = 0x8;

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string f{static_cast<char>(n >> 16),
                static_cast<char>(n >> 8),
                static_cast<char>(n),
                static_cast<char>(type),
                static_cast<char>(flags),
                static_cast<char>(stream >> 24),
                static_cast<char>(stream >> 16),
                static_cast<char>(stream >> 8),
                static_cast<char>(stream)};
  return f.append(payload);
}

inline std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
  std::string payload;
  for (const auto& [id, value] : entries) {
    payload += {static_cast<char>(id >> 8),     static_cast<char>(id),
                static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                static_cast<char>(value >> 8),  static_cast<char>(value)};
  }
  return frame(0x4, 0, 0, payload);
}

// An HPACK string literal, not Huffman-coded: its length as a 7-bit-prefix integer, then its bytes.
inline void hpack_string(std::string& out, std::string_view s) {
  std::size_t n = s.size();
  if (n < 127) {
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(127);
    for (n -= 127; n >= 128; n >>= 7) out += static_cast<char>(0x80 | (n & 0x7f));
    out += static_cast<char>(n);
  }
  out += s;
}

// A header block of literal fields without indexing, each with a new name.
inline std::string header_block(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block += '\0';
    hpack_string(block, name);
    hpack_string(block, value);
  }
  return block;
}

// A whole GET on `stream`: HEADERS with END_HEADERS and END_STREAM.
inline std::string get(std::uint32_t stream, std::string_view authority, std::string_view path) {
  return frame(
      0x1, 0x4 | 0x1, stream,
      header_block(
          {{":method", "GET"}, {":scheme", "http"}, {":authority", authority}, {":path", path}}));
}

// The HEADERS of a POST on `stream` whose body is yet to come: END_HEADERS alone.
inline std::string open_post(std::uint32_t stream, std::string_view authority,
                             std::string_view path) {
  return frame(0x1, 0x4, stream,
               header_block({{":method", "POST"},
                             {":scheme", "http"},
                             {":authority", authority},
                             {":path", path},
                             {"content-type", "application/json"}}));
}

// A whole POST on `stream`: its HEADERS, then its body in one DATA frame with END_STREAM.
inline std::string post(std::uint32_t stream, std::string_view authority, std::string_view path,
                        std::string_view body) {
  return open_post(stream, authority, path) + frame(0x0, 0x1, stream, body);
}

inline std::string rst_stream(std::uint32_t stream, std::uint32_t code = CANCEL) {
  return frame(0x3, 0, stream,
               std::string{static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                           static_cast<char>(code >> 8), static_cast<char>(code)});
}

inline std::string ping() { return frame(0x6, 0, 0, std::string(8, '\0')); }

}  // namespace hostile::h2
