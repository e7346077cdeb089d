#include "tarnwick/ui/keys.h"

#include <array>
#include <charconv>
#include <vector>

#include "fsio/utf8.h"

namespace tarnwick::ui {

namespace {

constexpr char ESC = '\x1b';
constexpr std::string_view PASTE_END = "\x1b[201~";

// The numbers of one parameter of a sequence: "5:3" gives {5, 3}; missing numbers are 0.
std::vector<unsigned> sub_params(std::string_view field) {
  std::vector<unsigned> out;
  for (;;) {
    const std::size_t colon = field.find(':');
    const std::string_view part = field.substr(0, colon);
    unsigned v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    out.push_back(v);
    if (colon == std::string_view::npos) return out;
    field.remove_prefix(colon + 1);
  }
}

std::vector<std::vector<unsigned>> params_of(std::string_view params) {
  std::vector<std::vector<unsigned>> out;
  for (;;) {
    const std::size_t semicolon = params.find(';');
    out.push_back(sub_params(params.substr(0, semicolon)));
    if (semicolon == std::string_view::npos) return out;
    params.remove_prefix(semicolon + 1);
  }
}

// Applies the "modifiers[:kind]" parameter of a key sequence.
void apply_modifiers(KeyEvent& event, const std::vector<std::vector<unsigned>>& params) {
  if (params.size() < 2) return;
  const std::vector<unsigned>& field = params[1];
  if (field[0] > 1) {
    const unsigned bits = field[0] - 1;
    if (bits & 1) event.modifiers |= modifier::SHIFT;
    if (bits & 2) event.modifiers |= modifier::ALT;
    if (bits & 4) event.modifiers |= modifier::CTRL;
  }
  if (field.size() > 1) {
    if (field[1] == 2) event.kind = KeyKind::Repeat;
    if (field[1] == 3) event.kind = KeyKind::Release;
  }
}

// A key named by the final byte of a CSI or SS3 sequence; Other when it names none.
KeyEvent letter_key(char final) {
  KeyEvent e;
  switch (final) {
    case 'A':
      e.code = KeyCode::Up;
      break;
    case 'B':
      e.code = KeyCode::Down;
      break;
    case 'C':
      e.code = KeyCode::Right;
      break;
    case 'D':
      e.code = KeyCode::Left;
      break;
    case 'H':
      e.code = KeyCode::Home;
      break;
    case 'F':
      e.code = KeyCode::End;
      break;
    case 'Z':
      e.code = KeyCode::BackTab;
      break;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      e.code = KeyCode::F;
      e.ch = static_cast<char32_t>(final - 'P' + 1);
      break;
    default:
      break;
  }
  return e;
}

// The key of "CSI number ~".
KeyEvent tilde_key(unsigned number) {
  KeyEvent e;
  switch (number) {
    case 1:
    case 7:
      e.code = KeyCode::Home;
      break;
    case 4:
    case 8:
      e.code = KeyCode::End;
      break;
    case 2:
      e.code = KeyCode::Insert;
      break;
    case 3:
      e.code = KeyCode::Delete;
      break;
    case 5:
      e.code = KeyCode::PageUp;
      break;
    case 6:
      e.code = KeyCode::PageDown;
      break;
    default:
      if (number >= 11 && number <= 15) {
        e.code = KeyCode::F, e.ch = number - 10;
      } else if (number >= 17 && number <= 21) {
        e.code = KeyCode::F, e.ch = number - 11;
      } else if (number == 23 || number == 24) {
        e.code = KeyCode::F, e.ch = number - 12;
      }
      break;
  }
  return e;
}

// The key of a character code (a byte of the input, or the code of a "CSI code u" report).
KeyEvent char_key(char32_t c) {
  KeyEvent e;
  if (c == '\r' || c == '\n') {
    e.code = KeyCode::Enter;
  } else if (c == '\t') {
    e.code = KeyCode::Tab;
  } else if (c == 0x7F || c == 0x08) {
    e.code = KeyCode::Backspace;
  } else if (c == 0x1B) {
    e.code = KeyCode::Esc;
  } else if (c == 0) {
    e.code = KeyCode::Char, e.ch = U' ', e.modifiers = modifier::CTRL;
  } else if (c <= 0x1A) {
    e.code = KeyCode::Char, e.ch = U'a' + c - 1, e.modifiers = modifier::CTRL;
  } else if (c <= 0x1F) {
    e.code = KeyCode::Char, e.ch = U'4' + c - 0x1C, e.modifiers = modifier::CTRL;
  } else {
    e.code = KeyCode::Char, e.ch = c;
  }
  return e;
}

// Bytes a UTF-8 sequence with this lead byte takes; 0 for a byte that leads none.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

KeyDecoder::Step KeyDecoder::decode_csi(std::size_t at, KeyEvent& event, std::size_t& used) const {
  const std::string& p = pending_;
  if (at >= p.size()) return Step::Incomplete;
  if (p[at] == 'M') {  // legacy mouse report: three raw bytes follow
    if (p.size() < at + 4) return Step::Incomplete;
    used = at + 4;
    return Step::Swallowed;
  }
  std::size_t i = at;
  while (i < p.size() && p[i] >= 0x30 && p[i] <= 0x3F) ++i;
  while (i < p.size() && p[i] >= 0x20 && p[i] <= 0x2F) ++i;
  if (i >= p.size()) {
    if (p.size() > MAX_SEQUENCE) {
      used = p.size();
      return Step::Swallowed;
    }
    return Step::Incomplete;
  }
  const char final = p[i];
  used = i + 1;
  if (final < 0x40 || final > 0x7E) {  // broken sequence: drop it, keep the byte that broke it
    used = i;
    return Step::Swallowed;
  }
  const std::string_view params(p.data() + at, i - at);
  if (!params.empty() && (params[0] == '<' || params[0] == '?' || params[0] == '>')) {
    return Step::Swallowed;  // mouse reports (SGR) and replies to queries
  }
  if (final == 'M' || final == 'm') return Step::Swallowed;  // mouse reports (urxvt)
  if ((final == 'I' || final == 'O') && params.empty()) return Step::Swallowed;  // focus
  const auto numbers = params_of(params);
  if (final == '~') {
    const unsigned number = numbers[0][0];
    if (number == 200) return Step::PasteStart;
    if (number == 201) return Step::Swallowed;  // a paste's end without its start
    event = tilde_key(number);
  } else if (final == 'u') {
    event = char_key(numbers[0][0]);
  } else {
    event = letter_key(final);
  }
  apply_modifiers(event, numbers);
  return Step::Event;
}

KeyDecoder::Step KeyDecoder::decode_ss3(std::size_t at, KeyEvent& event, std::size_t& used) const {
  const std::string& p = pending_;
  std::size_t i = at;
  while (i < p.size() && p[i] >= 0x30 && p[i] <= 0x3F) ++i;  // modifiers some terminals add
  if (i >= p.size()) {
    if (p.size() <= MAX_SEQUENCE) return Step::Incomplete;
    used = p.size();
    return Step::Swallowed;
  }
  if (p[i] < 0x40 || p[i] > 0x7E) {
    used = i;
    return Step::Swallowed;
  }
  event = letter_key(p[i]);
  apply_modifiers(event, params_of(std::string_view(p.data() + at, i - at)));
  used = i + 1;
  return Step::Event;
}

KeyDecoder::Step KeyDecoder::decode(KeyEvent& event, std::size_t& used) const {
  const std::string& p = pending_;
  std::size_t at = 0;
  bool alt = false;
  if (p[0] == ESC) {
    if (p.size() == 1) return Step::Incomplete;
    // ESC ESC: the key or sequence after the second ESC, with Alt.
    const bool doubled = p[1] == ESC;
    if (doubled && p.size() == 2) return Step::Incomplete;
    const std::size_t intro = doubled ? 1 : 0;  // the ESC that may start a sequence
    const char kind = p[intro + 1];
    if (kind == '[' || kind == 'O') {
      Step step =
          kind == '[' ? decode_csi(intro + 2, event, used) : decode_ss3(intro + 2, event, used);
      if (doubled && step == Step::Event) event.modifiers |= modifier::ALT;
      if (doubled && step == Step::PasteStart) step = Step::Swallowed;
      return step;
    }
    if (doubled && kind == ESC) {  // three in a row: the first two are Alt-Esc
      event = char_key(0x1B);
      event.modifiers |= modifier::ALT;
      used = 2;
      return Step::Event;
    }
    alt = true;
    at = intro + 1;
  }
  const std::size_t length = utf8_length(static_cast<unsigned char>(p[at]));
  if (length == 0) {
    used = at + 1;
    return Step::Swallowed;
  }
  if (p.size() - at < length) {
    for (std::size_t i = at + 1; i < p.size(); ++i) {
      if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) {
        used = at + 1;
        return Step::Swallowed;
      }
    }
    return Step::Incomplete;
  }
  std::size_t next = at;
  const std::optional<char32_t> c = fsio::utf8::decode(p, next);
  if (!c) {
    used = at + 1;
    return Step::Swallowed;
  }
  event = char_key(*c);
  if (alt) event.modifiers |= modifier::ALT;
  used = next;
  return Step::Event;
}

void KeyDecoder::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  if (after_timed_out_esc_ && pending_.empty() && !in_paste_ &&
      (bytes[0] == '[' || bytes[0] == 'O')) {
    // The rest of a sequence whose ESC timed out alone: its introducer back in front, dropped.
    pending_ += ESC;
    stale_ = true;
  }
  after_timed_out_esc_ = false;
  pending_ += bytes;
}

std::optional<KeyEvent> KeyDecoder::next() {
  if (esc_ready_) {
    esc_ready_ = false;
    return char_key(0x1B);
  }
  while (!pending_.empty()) {
    if (in_paste_) {
      const std::size_t end = pending_.find(PASTE_END);
      if (end != std::string::npos) {
        pending_.erase(0, end + PASTE_END.size());
        in_paste_ = false;
        continue;
      }
      // Pasted text is dropped, however long the paste: only what may begin its end marker is kept.
      const std::size_t last_esc = pending_.rfind(ESC);
      if (last_esc != std::string::npos &&
          PASTE_END.starts_with(std::string_view(pending_).substr(last_esc))) {
        pending_.erase(0, last_esc);
      } else {
        pending_.clear();
      }
      return std::nullopt;
    }
    KeyEvent event;
    std::size_t used = 0;
    const Step step = decode(event, used);
    if (step == Step::Incomplete) return std::nullopt;
    pending_.erase(0, used);
    const bool stale = stale_;
    stale_ = false;
    if (step == Step::PasteStart) in_paste_ = true;
    if (step == Step::Event && !stale) return event;
  }
  return std::nullopt;
}

void KeyDecoder::time_out() {
  if (!waiting()) return;
  if (in_paste_) {
    pending_.clear();
    in_paste_ = false;
    return;
  }
  if (pending_ == "\x1b" || pending_ == "\x1b\x1b") {  // Esc pressed (once or twice)
    pending_.clear();
    esc_ready_ = true;
    after_timed_out_esc_ = true;
    return;
  }
  stale_ = true;
}

}  // namespace tarnwick::ui
