// The frame's output: only what changed, one cursor move per run of cells, no scroll regions; and
// what a terminal shows after it (a small VT emulator that knows only what the screen may send)
// is the new frame, over many random frames.

#include "tarnwick/ui/screen.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fsio/utf8.h"

namespace tarnwick::ui {
namespace {

// A terminal that understands cursor moves (CUP), erase of the whole screen, SGR 0 and 7, private
// modes (ignored) and UTF-8 text with wide characters and combining marks; anything else fails
// the test, so the screen can send nothing else (no scroll regions, no scrolling, no line
// insertion).
class Vt {
 public:
  Vt(std::uint16_t width, std::uint16_t height) { resize(width, height); }

  void resize(std::uint16_t width, std::uint16_t height) {
    width_ = width;
    height_ = height;
    cells_.assign(std::size_t{width} * height, VtCell{});
  }

  void feed(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      if (bytes[at] == '\x1b') {
        ASSERT_LT(at + 1, bytes.size());
        ASSERT_EQ(bytes[at + 1], '[') << "not a CSI at " << at;
        std::size_t end = at + 2;
        while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7E)) ++end;
        ASSERT_LT(end, bytes.size());
        csi(bytes.substr(at + 2, end - at - 2), bytes[end]);
        at = end + 1;
        continue;
      }
      ASSERT_GE(static_cast<unsigned char>(bytes[at]), 0x20) << "control byte at " << at;
      const std::optional<char32_t> c = fsio::utf8::decode(bytes, at);
      ASSERT_TRUE(c);
      print(*c);
    }
  }

  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (std::uint16_t y = 0; y < height_; ++y) {
      std::string row;
      for (std::uint16_t x = 0; x < width_; ++x) {
        const VtCell& c = at(x, y);
        if (c.continuation) continue;
        for (char32_t ch : c.chars) {
          Cell cell;
          cell.chars[0] = ch;
          row += cell.symbol();
        }
      }
      out.push_back(row);
    }
    return out;
  }
  std::vector<std::string> style_rows() const {
    std::vector<std::string> out;
    for (std::uint16_t y = 0; y < height_; ++y) {
      std::string row;
      for (std::uint16_t x = 0; x < width_; ++x) {
        row += at(x, y).continuation ? '_' : at(x, y).reversed ? 'R' : '.';
      }
      out.push_back(row);
    }
    return out;
  }

 private:
  struct VtCell {
    std::u32string chars = U" ";
    bool continuation = false;
    bool reversed = false;
  };

  VtCell& at(std::uint16_t x, std::uint16_t y) { return cells_[std::size_t{y} * width_ + x]; }
  const VtCell& at(std::uint16_t x, std::uint16_t y) const {
    return cells_[std::size_t{y} * width_ + x];
  }

  void csi(std::string_view params, char final) {
    if (!params.empty() && params[0] == '?') {
      ASSERT_TRUE(final == 'h' || final == 'l');
      return;
    }
    switch (final) {
      case 'H': {
        unsigned row = 1, col = 1;
        if (!params.empty()) {
          ASSERT_EQ(std::sscanf(std::string(params).c_str(), "%u;%u", &row, &col), 2);
        }
        ASSERT_GE(row, 1u);
        ASSERT_LE(row, height_);
        ASSERT_GE(col, 1u);
        ASSERT_LE(col, width_);
        y_ = static_cast<std::uint16_t>(row - 1);
        x_ = static_cast<std::uint16_t>(col - 1);
        return;
      }
      case 'J':
        ASSERT_EQ(params, "2");
        for (VtCell& c : cells_) c = VtCell{U" ", false, reversed_};
        return;
      case 'm':
        ASSERT_TRUE(params == "0" || params == "0;7") << params;
        reversed_ = params == "0;7";
        return;
      default:
        FAIL() << "unexpected CSI " << params << final;
    }
  }

  void print(char32_t c) {
    const int width = char_width(c);
    ASSERT_GE(width, 0);
    if (width == 0) {  // joins the character before the cursor
      ASSERT_GT(x_, 0);
      std::uint16_t x = static_cast<std::uint16_t>(x_ - 1);
      while (x > 0 && at(x, y_).continuation) --x;
      at(x, y_).chars += c;
      return;
    }
    ASSERT_LE(x_ + width, width_) << "written past the right edge";
    // Overwriting half of a wide character blanks its other half, as terminals do.
    for (int i = 0; i < width; ++i) {
      const std::uint16_t x = static_cast<std::uint16_t>(x_ + i);
      if (at(x, y_).continuation && x > 0) at(static_cast<std::uint16_t>(x - 1), y_) = VtCell{};
      if (x + 1 < width_ && at(static_cast<std::uint16_t>(x + 1), y_).continuation) {
        at(static_cast<std::uint16_t>(x + 1), y_) = VtCell{};
      }
    }
    at(x_, y_) = VtCell{std::u32string(1, c), false, reversed_};
    for (int i = 1; i < width; ++i) {
      at(static_cast<std::uint16_t>(x_ + i), y_) = VtCell{U"", true, reversed_};
    }
    x_ = static_cast<std::uint16_t>(x_ + width);
  }

  std::uint16_t width_ = 0, height_ = 0;
  std::uint16_t x_ = 0, y_ = 0;
  bool reversed_ = false;
  std::vector<VtCell> cells_;
};

// The buffer's styles as the Vt shows them: a wide character's right half ('_') takes the style
// of its left half on a terminal, whatever the buffer holds for it.
std::vector<std::string> styles_of(const Buffer& b) {
  std::vector<std::string> rows = b.style_rows();
  for (std::uint16_t y = 0; y < b.area().height; ++y) {
    for (std::uint16_t x = 0; x < b.area().width; ++x) {
      if (b.at(x, y).is_continuation()) rows[y][x] = '_';
    }
  }
  return rows;
}

class Compose : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(use_utf8_ctype()); }
};

TEST_F(Compose, NothingChangedSendsNothing) {
  Buffer a(Rect{0, 0, 20, 4});
  a.set_string(0, 0, "hello", 20, {});
  Buffer b = a;
  std::string out;
  compose_frame(a, b, false, out);
  EXPECT_EQ(out, "");
}

TEST_F(Compose, OneChangedCellIsOneMoveAndOneCharacter) {
  Buffer a(Rect{0, 0, 20, 4});
  Buffer b = a;
  b.set_string(4, 2, "X", 1, {});
  std::string out;
  compose_frame(a, b, false, out);
  EXPECT_EQ(out, "\x1b[?2026h\x1b[3;5HX\x1b[?2026l");
  // Two changes a short gap apart are one run (the gap sent again); far apart, two moves.
  Buffer c = b;
  c.set_string(7, 2, "Y", 1, {});
  c.set_string(4, 2, "Z", 1, {});
  c.set_string(19, 3, "W", 1, Style::reversed_video());
  out.clear();
  compose_frame(b, c, false, out);
  EXPECT_EQ(out, "\x1b[?2026h\x1b[3;5HZ  Y\x1b[4;20H\x1b[0;7mW\x1b[0m\x1b[?2026l");
}

TEST_F(Compose, AWholeFrameClearsFirstAndSendsOnlyWhatIsNotBlank) {
  Buffer a;
  Buffer b(Rect{0, 0, 10, 3});
  b.set_string(2, 1, "ab", 10, {});
  std::string out;
  compose_frame(a, b, false, out);  // a new size: whole
  EXPECT_EQ(out, "\x1b[?2026h\x1b[0m\x1b[H\x1b[2J\x1b[2;3Hab\x1b[?2026l");
  out.clear();
  compose_frame(b, b, true, out);
  EXPECT_EQ(out, "\x1b[?2026h\x1b[0m\x1b[H\x1b[2J\x1b[2;3Hab\x1b[?2026l");
}

TEST_F(Compose, RandomFramesLeaveTheTerminalShowingTheLastOne) {
  const std::string_view words[] = {"a",       "bc", "TARNWICK", "│",   "┌──┐", "日本", "é",
                                    "e\u0301", "x̃y", " ",        "---", "表",   "🙂", "ñandú"};
  std::mt19937 rng(12345);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  std::uint16_t width = 23, height = 7;
  Vt vt(width, height);
  Buffer shown;
  Buffer next(Rect{0, 0, width, height});
  for (int frame = 0; frame < 2000; ++frame) {
    SCOPED_TRACE(frame);
    if (frame % 97 == 96) {  // a new size now and then
      width = static_cast<std::uint16_t>(10 + pick(30));
      height = static_cast<std::uint16_t>(2 + pick(8));
      vt.resize(width, height);
    }
    // Mostly small changes to the last frame, sometimes a new one.
    if (frame % 31 == 0 || next.area() != Rect{0, 0, width, height}) {
      next.reset(Rect{0, 0, width, height});
    }
    for (std::size_t edits = 1 + pick(6); edits > 0; --edits) {
      const auto x = static_cast<std::uint16_t>(pick(width));
      const auto y = static_cast<std::uint16_t>(pick(height));
      const Style style = pick(4) == 0 ? Style::reversed_video() : Style{};
      next.set_string(x, y, words[pick(std::size(words))], width, style);
      if (pick(8) == 0) {
        next.set_style(Rect{x, y, static_cast<std::uint16_t>(1 + pick(5)), 1},
                       Style::reversed_video());
      }
    }
    std::string out;
    compose_frame(shown, next, frame == 0, out);
    vt.feed(out);
    ASSERT_FALSE(HasFatalFailure()) << testing::PrintToString(out);
    ASSERT_EQ(vt.rows(), next.rows()) << testing::PrintToString(out);
    ASSERT_EQ(vt.style_rows(), styles_of(next)) << testing::PrintToString(out);
    shown = next;
  }
}

// Over a terminal: one frame goes out in one piece, and a frame that the terminal does not take
// whole holds back the next one until the rest is out.
TEST_F(Compose, TheScreenSendsWhatChangedAndHoldsFramesWhileTheTerminalIsFull) {
  int master = -1, slave = -1;
  winsize ws{5, 30, 0, 0};
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  auto screen = Screen::open(slave);
  ASSERT_TRUE(screen);
  auto drain = [&] {
    std::string got;
    char buf[65536];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) return got;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  };
  std::string text = "one";
  auto draw = [&] { return (*screen)->draw([&](Buffer& b) { b.set_string(0, 0, text, 30, {}); }); };
  ASSERT_EQ(draw(), true);
  EXPECT_EQ(drain(), "\x1b[?2026h\x1b[0m\x1b[H\x1b[2J\x1b[1;1Hone\x1b[?2026l");
  ASSERT_EQ(draw(), true);
  EXPECT_EQ(drain(), "");
  text = "two";
  ASSERT_EQ(draw(), true);
  EXPECT_EQ(drain(), "\x1b[?2026h\x1b[1;1Htwo\x1b[?2026l");

  // The terminal stops reading: frames of new text (whole, at a new size each) pile up until the
  // terminal takes no more; then no frame is drawn until it reads again.
  int frames = 0;
  for (; frames < 5000; ++frames) {
    ws.ws_col = static_cast<unsigned short>(frames % 2 == 0 ? 200 : 199);
    ws.ws_row = 60;
    ::ioctl(master, TIOCSWINSZ, &ws);
    text = std::string(190, static_cast<char>('a' + frames % 26));
    auto drawn = draw();
    ASSERT_TRUE(drawn);
    if (!*drawn) break;
  }
  EXPECT_LT(frames, 5000);
  EXPECT_TRUE((*screen)->sending());
  EXPECT_EQ(draw(), false);
  std::thread reader([&] { drain(); });  // reading again, while the rest goes out
  EXPECT_EQ((*screen)->finish(Clock::now() + std::chrono::seconds(30)), WriteEnd::Done);
  reader.join();
  EXPECT_FALSE((*screen)->sending());
  screen->reset();
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace tarnwick::ui
