// The key decoder: whole sequences, sequences cut at every byte with a gap past the time-out,
// the lone Esc, Alt-keys and pastes.

#include "tarnwick/ui/keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::ui {
namespace {

namespace m = modifier;
using Keys = std::vector<KeyEvent>;

KeyEvent key(KeyCode code, char32_t ch = 0, std::uint8_t modifiers = 0,
             KeyKind kind = KeyKind::Press) {
  return KeyEvent{code, ch, modifiers, kind};
}

Keys drain(KeyDecoder& decoder) {
  Keys keys;
  while (auto k = decoder.next()) keys.push_back(*k);
  return keys;
}

// Between two parts of the input nothing comes for this long: past the Esc time-out, within a
// paste's quiet time.
constexpr std::chrono::milliseconds GAP = KeyDecoder::ESC_TIMEOUT * 3;
static_assert(GAP < KeyDecoder::PASTE_QUIET);

// Feeds the parts one after the other, with `gap` between two of them (the caller's poll runs
// out, so it calls time_out() when the decoder waits for less than that).
Keys with_gaps(const std::vector<std::string_view>& parts, std::chrono::milliseconds gap = GAP) {
  KeyDecoder decoder;
  Keys keys;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    decoder.feed(parts[i]);
    for (const KeyEvent& k : drain(decoder)) keys.push_back(k);
    if (decoder.waiting() && decoder.time_out_after() <= gap) decoder.time_out();
    for (const KeyEvent& k : drain(decoder)) keys.push_back(k);
  }
  return keys;
}

std::string printable(std::string_view bytes) { return testing::PrintToString(std::string(bytes)); }

TEST(KeyDecoder, WholeSequencesGiveKeysAndSwallowedInputGivesNone) {
  const struct {
    std::string_view bytes;
    Keys keys;
  } cases[] = {
      {"q", {key(KeyCode::Char, U'q')}},
      {"Q", {key(KeyCode::Char, U'Q')}},
      {"\x11", {key(KeyCode::Char, U'q', m::CTRL)}},
      {"\x1bq", {key(KeyCode::Char, U'q', m::ALT)}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D",
       {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
      {"\x1bOA\x1bOD", {key(KeyCode::Up), key(KeyCode::Left)}},
      {"\x1b[1;5C", {key(KeyCode::Right, 0, m::CTRL)}},
      {"\x1b[1;3A", {key(KeyCode::Up, 0, m::ALT)}},
      {"\x1b[1;1:2D", {key(KeyCode::Left, 0, 0, KeyKind::Repeat)}},
      {"\x1b[1;1:3A", {key(KeyCode::Up, 0, 0, KeyKind::Release)}},
      {"\x1b[113;5u", {key(KeyCode::Char, U'q', m::CTRL)}},
      {"\x1b[27u", {key(KeyCode::Esc)}},
      {"\x1b[5~\x1b[15~", {key(KeyCode::PageUp), key(KeyCode::F, 5)}},
      {"\x1b\x1b[A", {key(KeyCode::Up, 0, m::ALT)}},  // Alt-Up as rxvt sends it
      {"\x1b\x1bq", {key(KeyCode::Char, U'q', m::ALT)}},
      {"\x1b\x1b\x1b[B", {key(KeyCode::Esc, 0, m::ALT), key(KeyCode::Down)}},
      {"\xc3\xa9\r", {key(KeyCode::Char, U'é'), key(KeyCode::Enter)}},
      {"\x1b[<0;10;5M\x1b[<0;10;5mq", {key(KeyCode::Char, U'q')}},  // SGR mouse press, release
      {"\x1b[<35;113;5M\x1b[<35;114;5M", {}},                       // SGR mouse motion
      {"\x1b[M !!q", {key(KeyCode::Char, U'q')}},                   // legacy mouse
      {"\x1b[M#q!", {}},  // legacy mouse at column 81: its 'q' is no key
      {"\x1b[32;10;5Mq", {key(KeyCode::Char, U'q')}},                 // urxvt mouse
      {"\x1b[I\x1b[O", {}},                                           // focus
      {"\x1b[200~q\x1b[A\x1b\x1b[201~\x1b[B", {key(KeyCode::Down)}},  // paste
      {"\x1b[201~q", {key(KeyCode::Char, U'q')}},                     // a paste's end alone
      {"\xff\x80q", {key(KeyCode::Char, U'q')}},                      // stray bytes
      {"\x1b[1;5\x1b[A", {key(KeyCode::Up)}},  // a broken sequence, then a whole one
  };
  for (const auto& c : cases) {
    KeyDecoder decoder;
    decoder.feed(c.bytes);
    EXPECT_EQ(drain(decoder), c.keys) << printable(c.bytes);
    EXPECT_FALSE(decoder.waiting()) << printable(c.bytes);
  }
}

// Every sequence the terminal sends for a key, a mouse report or a focus change, cut at every byte
// after its ESC with a gap past the time-out: no key, no Esc, then the decoder reads what follows
// as usual. (Cut right after the ESC byte, the ESC is a lone ESC, below.)
TEST(KeyDecoder, SequencesCutAfterTheirEscAtEveryByteGiveNoKeyAndNoEsc) {
  const std::string_view sequences[] = {
      "\x1b[A",           "\x1b[B",        "\x1bOD",         "\x1b[1;5C",  "\x1b[1;1:3A",
      "\x1b[5~",          "\x1b[15;2~",    "\x1b[113;5u",    "\x1b[27u",   "\x1b[<0;10;5M",
      "\x1b[<35;120;40M", "\x1b[<64;3;3M", "\x1b[32;113;5M", "\x1b[M !!",  "\x1b[M#q!",
      "\x1b[I",           "\x1b[O",        "\x1b\x1b[A",     "\x1b\x1bOB", "\x1b[200~q\x1b[201~",
  };
  for (std::string_view s : sequences) {
    const std::size_t first_cut = s.starts_with("\x1b\x1b") ? 3 : 2;
    for (std::size_t cut = first_cut; cut < s.size(); ++cut) {
      SCOPED_TRACE(printable(s.substr(0, cut)) + " | " + printable(s.substr(cut)));
      EXPECT_EQ(with_gaps({s.substr(0, cut), s.substr(cut), "\x1b[B"}), Keys{key(KeyCode::Down)});
      EXPECT_EQ(with_gaps({s.substr(0, cut), s.substr(cut), "q"}), Keys{key(KeyCode::Char, U'q')});
      // The rest in pieces of its own, each after a gap.
      std::vector<std::string_view> pieces{s.substr(0, cut)};
      for (std::size_t i = cut; i < s.size(); ++i) pieces.push_back(s.substr(i, 1));
      pieces.push_back("q");
      EXPECT_EQ(with_gaps(pieces), Keys{key(KeyCode::Char, U'q')});
    }
  }
}

TEST(KeyDecoder, ALoneEscIsEscOnlyOnceTheTimeOutHasPassed) {
  KeyDecoder decoder;
  decoder.feed("\x1b");
  EXPECT_EQ(drain(decoder), Keys{});
  EXPECT_TRUE(decoder.waiting());
  decoder.time_out();
  EXPECT_EQ(drain(decoder), Keys{key(KeyCode::Esc)});
  EXPECT_FALSE(decoder.waiting());

  // Within the time-out, what follows makes it Alt with that key.
  EXPECT_EQ(with_gaps({"\x1b"}), Keys{key(KeyCode::Esc)});
  EXPECT_EQ(with_gaps({"\x1bq"}), Keys{key(KeyCode::Char, U'q', m::ALT)});
  EXPECT_EQ(with_gaps({"\x1b", "q"}), (Keys{key(KeyCode::Esc), key(KeyCode::Char, U'q')}));
  // Pressed twice within the time-out: one Esc.
  EXPECT_EQ(with_gaps({"\x1b\x1b"}), Keys{key(KeyCode::Esc)});
  // A sequence cut right after its ESC cannot be told from Esc; its CSI or SS3 rest, when it
  // comes, is dropped rather than read as keys.
  EXPECT_EQ(with_gaps({"\x1b", "[B", "q"}), (Keys{key(KeyCode::Esc), key(KeyCode::Char, U'q')}));
  EXPECT_EQ(with_gaps({"\x1b", "[<35;10;5M"}), Keys{key(KeyCode::Esc)});
  EXPECT_EQ(with_gaps({"\x1b", "OA"}), Keys{key(KeyCode::Esc)});
}

TEST(KeyDecoder, AltKeys) {
  EXPECT_EQ(with_gaps({"\x1bx\x1b\x7f\x1b\xc3\xa9"}),
            (Keys{key(KeyCode::Char, U'x', m::ALT), key(KeyCode::Backspace, 0, m::ALT),
                  key(KeyCode::Char, U'é', m::ALT)}));
  EXPECT_EQ(with_gaps({"\x1b[1;3B", "\x1b\x1b[D"}),
            (Keys{key(KeyCode::Down, 0, m::ALT), key(KeyCode::Left, 0, m::ALT)}));
  // Alt with a character cut inside its UTF-8 bytes: dropped, never Esc.
  EXPECT_EQ(with_gaps({"\x1b\xc3", "\xa9", "q"}), Keys{key(KeyCode::Char, U'q')});
  EXPECT_EQ(with_gaps({"\xc3", "\xa9", "q"}), Keys{key(KeyCode::Char, U'q')});
}

TEST(KeyDecoder, PastesAreSwallowedWholeWhateverTheyHoldAndHoweverTheyCome) {
  const std::string_view paste = "\x1b[200~quit q\x1b\x1b[A\x1b[<0;1;1M\r\nq\x1b[201~";
  EXPECT_EQ(with_gaps({paste}), Keys{});
  EXPECT_EQ(with_gaps({paste, "q"}), Keys{key(KeyCode::Char, U'q')});
  // Cut anywhere after the start marker's ESC, with gaps: still nothing.
  for (std::size_t cut = 2; cut < paste.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(with_gaps({paste.substr(0, cut), paste.substr(cut), "\x1b[C"}),
              Keys{key(KeyCode::Right)});
  }
  // A paste that comes byte by byte, with gaps between the bytes.
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < paste.size(); ++i) bytes.push_back(paste.substr(i, 1));
  bytes[0] = paste.substr(0, 2);  // (its first ESC alone would be Esc)
  bytes.erase(bytes.begin() + 1);
  bytes.push_back("q");
  EXPECT_EQ(with_gaps(bytes), Keys{key(KeyCode::Char, U'q')});
  // While a paste lasts, only its own quiet time counts.
  KeyDecoder decoder;
  decoder.feed("\x1b[200~abc\x1b[20");
  EXPECT_EQ(drain(decoder), Keys{});
  EXPECT_TRUE(decoder.waiting());
  EXPECT_EQ(decoder.time_out_after(), KeyDecoder::PASTE_QUIET);
  decoder.feed("1~q");
  EXPECT_EQ(drain(decoder), Keys{key(KeyCode::Char, U'q')});
  EXPECT_FALSE(decoder.waiting());
}

// However long a paste is, nothing of it is a key: it ends at its end marker, whichever reads its
// bytes come in. One whose end marker never comes (a connection cut in the middle of it) ends once
// the input has been quiet for PASTE_QUIET: keys work again.
TEST(KeyDecoder, APasteEndsAtItsEndMarkerHoweverLongOrAfterItsQuietTime) {
  const std::string_view start = "\x1b[200~";
  const std::string_view end = "\x1b[201~";
  // Past a mebibyte, then what would be keys: q, an arrow, Esc, a cut end marker, Alt-q.
  const std::string long_text = std::string(std::size_t{1} << 20, 'x') + "q\x1b[A\x1b\x1b[20q\x1bq";
  const std::string long_paste = std::string(start) + long_text;
  const std::string whole_text = long_paste + std::string(end) + "q";
  const std::string_view whole = whole_text;
  // As the UI reads the terminal: 512 bytes at a time.
  std::vector<std::string_view> reads;
  for (std::size_t at = 0; at < whole.size(); at += 512) reads.push_back(whole.substr(at, 512));
  struct Case {
    std::string name;
    std::vector<std::string_view> parts;
    std::chrono::milliseconds gap;
    Keys keys;
  };
  std::vector<Case> cases = {
      {"quiet after the text",
       {"\x1b[200~q quit", "q"},
       KeyDecoder::PASTE_QUIET,
       {key(KeyCode::Char, U'q')}},
      {"quiet inside the end marker",
       {"\x1b[200~q\x1b[20", "\x1b[A"},
       KeyDecoder::PASTE_QUIET,
       {key(KeyCode::Up)}},
      {"quiet right after the start",
       {"\x1b[200~", "\x1b[C"},
       KeyDecoder::PASTE_QUIET,
       {key(KeyCode::Right)}},
      {"a late end marker alone",
       {"\x1b[200~x", "\x1b[201~q"},
       KeyDecoder::PASTE_QUIET,
       {key(KeyCode::Char, U'q')}},
      {"shorter gaps", {"\x1b[200~q", "q", "q"}, GAP, {}},
      {"a long paste in one read", {whole}, GAP, {key(KeyCode::Char, U'q')}},
      {"a long paste in reads of 512 bytes", reads, GAP, {key(KeyCode::Char, U'q')}},
      {"a long paste without its end, then keys", {long_paste, "\x1b[Bq"}, GAP, {}},
      {"a long paste without its end, quiet, then keys",
       {long_paste, "\x1b[Bq"},
       KeyDecoder::PASTE_QUIET,
       {key(KeyCode::Down), key(KeyCode::Char, U'q')}},
  };
  // Its end marker cut in two at every byte, the two parts in reads of their own, with gaps.
  for (std::size_t cut = 1; cut < end.size(); ++cut) {
    cases.push_back({"end marker cut after " + std::to_string(cut) + " bytes",
                     {long_paste, end.substr(0, cut), end.substr(cut), "q"},
                     GAP,
                     {key(KeyCode::Char, U'q')}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_gaps(c.parts, c.gap), c.keys);
  }
}

TEST(KeyDecoder, OverlongSequencesAreDropped) {
  std::string long_csi = "\x1b[";
  long_csi.append(KeyDecoder::MAX_SEQUENCE + 8, '1');
  EXPECT_EQ(with_gaps({long_csi, "~q"}),
            (Keys{key(KeyCode::Char, U'~'), key(KeyCode::Char, U'q')}));
}

}  // namespace
}  // namespace tarnwick::ui
