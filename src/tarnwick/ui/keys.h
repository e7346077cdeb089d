#pragma once
// Terminal input as key events. The decoder takes the bytes as they come (a read may end in the
// middle of a sequence) and yields key events; mouse reports, focus reports and pasted text are
// recognised and swallowed, so their bytes never turn into keys.
//
//   KeyDecoder keys;
//   keys.feed(bytes);
//   while (auto event = keys.next()) ...
//   if (keys.waiting()) { /* no more bytes within the Esc time-out: */ keys.flush(); }
//
// A lone Esc is told apart from the start of a sequence only by time: when nothing follows it
// within a short time-out, the caller calls flush() and it becomes the Esc key. Esc followed by
// a character is that character with Alt; control bytes are letters with Ctrl (0x11 is Ctrl-q).
// CSI and SS3 sequences give the arrows and other named keys, with their modifiers and, where
// the terminal reports it, the key's kind (press, repeat, release).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::ui {

enum class KeyCode : std::uint8_t {
  Char,  // `ch` holds the character
  Esc,
  Enter,
  Tab,
  BackTab,
  Backspace,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  F,  // `ch` holds the number of the function key
  Other,
};

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

namespace modifier {
inline constexpr std::uint8_t SHIFT = 1;
inline constexpr std::uint8_t ALT = 2;
inline constexpr std::uint8_t CTRL = 4;
}  // namespace modifier

struct KeyEvent {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;
  std::uint8_t modifiers = 0;
  KeyKind kind = KeyKind::Press;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

class KeyDecoder {
 public:
  // Sequences longer than this are garbage and dropped.
  static constexpr std::size_t MAX_SEQUENCE = 64;

  void feed(std::string_view bytes) { pending_ += bytes; }
  // The next complete key event, or none while the bytes left are incomplete (or there are none).
  // Swallowed input yields nothing.
  std::optional<KeyEvent> next();
  // True when the bytes left begin a sequence that needs more input.
  bool waiting() const { return !pending_.empty() && !in_paste_; }
  // No more input came in time: a lone Esc (or Esc with an unfinished sequence) becomes Esc and
  // the unfinished rest is dropped. Call next() afterwards for the Esc.
  void flush();

 private:
  enum class Step { Event, Swallowed, Incomplete };
  Step decode(KeyEvent& event, std::size_t& used) const;
  Step decode_csi(std::size_t at, KeyEvent& event, std::size_t& used) const;

  std::string pending_;
  bool in_paste_ = false;
  bool flushed_esc_ = false;
};

}  // namespace tarnwick::ui
