#pragma once
// Terminal input as key events. The decoder takes the bytes as they come (a read may end in the
// middle of a sequence) and yields key events; mouse reports, focus reports and pasted text are
// recognised and swallowed, so their bytes never turn into keys.
//
//   KeyDecoder keys;
//   keys.feed(bytes);
//   while (auto event = keys.next()) ...
//   if (keys.waiting()) { /* no more bytes within app::ESC_TIMEOUT: */ keys.time_out(); }
//
// Esc is a lone ESC byte with nothing after it within the time-out: time_out() then makes it the
// Esc key. Any other unfinished input that times out (the start of a CSI or SS3 sequence, of a
// mouse or focus report, of a UTF-8 character) is never a key: it is dropped, and so is the rest of
// it when that comes, however late. A lone ESC cannot be told from a sequence cut right after its
// ESC byte, which is why the time-out is generous; a CSI or SS3 rest that comes right after such an
// Esc is dropped too. ESC followed by a character, or by a whole sequence, is that key with Alt;
// control bytes are letters with Ctrl (0x11 is Ctrl-q). CSI and SS3 sequences give the arrows and
// other named keys, with their modifiers and, where the terminal reports it, the key's kind (press,
// repeat, release). A bracketed paste (ESC [200~ ... ESC [201~) is swallowed whole, whenever its
// parts come and however long it is: nothing of it is ever a key, and nothing of it is held but the
// few bytes that may begin its end marker. A paste that goes PASTE_QUIET without input (its end
// marker lost with a connection cut in the middle of it) has ended, and what comes after is keys
// again.

#include <chrono>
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
  // How long a lone ESC waits for the rest of a sequence before it counts as the Esc key.
  // Generous: a sequence cut right after its ESC byte by a slow link cannot be told from Esc
  // (which quits).
  static constexpr std::chrono::milliseconds ESC_TIMEOUT{100};
  // How long a paste may go without input before it counts as ended: long enough for the gaps of a
  // paste over a slow link, short enough that keys work again soon after a lost end marker.
  static constexpr std::chrono::milliseconds PASTE_QUIET{1000};

  void feed(std::string_view bytes);
  // The next complete key event, or none while the bytes left are incomplete (or there are none).
  // Swallowed input yields nothing.
  std::optional<KeyEvent> next();
  // True when the bytes left are unfinished, or a paste lasts, and their time-out matters: the
  // caller calls time_out() when nothing more comes within time_out_after().
  bool waiting() const { return in_paste_ || (!pending_.empty() && !stale_); }
  std::chrono::milliseconds time_out_after() const { return in_paste_ ? PASTE_QUIET : ESC_TIMEOUT; }
  // No more input came in time: a lone ESC becomes the Esc key (call next() for it); a paste has
  // ended (what is held of it is dropped); anything else unfinished is dropped, now and when its
  // rest comes.
  void time_out();

 private:
  enum class Step { Event, Swallowed, PasteStart, Incomplete };
  Step decode(KeyEvent& event, std::size_t& used) const;
  Step decode_csi(std::size_t at, KeyEvent& event, std::size_t& used) const;
  Step decode_ss3(std::size_t at, KeyEvent& event, std::size_t& used) const;

  std::string pending_;
  bool in_paste_ = false;
  // The sequence at the start of pending_ timed out: whatever it turns out to be is dropped.
  bool stale_ = false;
  // A lone ESC timed out: next() yields Esc.
  bool esc_ready_ = false;
  // The Esc of a time-out was the last thing decoded: a CSI or SS3 rest that comes next is the
  // rest of a sequence cut after its ESC byte.
  bool after_timed_out_esc_ = false;
};

}  // namespace tarnwick::ui
