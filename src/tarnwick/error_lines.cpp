/*
 * Gathers characters written to a stream into lines and hands over the newest whole ones. No put
 * area is set, so every character passes through overflow or xsputn, which take the mutex before
 * calling put. Taking the lines leaves an unfinished one in place.
 */
#include "tarnwick/error_lines.h"

namespace tarnwick {

std::vector<std::string> ErrorLines::take() { return buffer_.take(); }

std::vector<std::string> ErrorLines::Buffer::take() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out(lines_.begin(), lines_.end());
  lines_.clear();
  return out;
}

void ErrorLines::Buffer::put(char c) {
  if (c != '\n') {
    if (line_.size() < MAX_LINE) line_ += c;
    return;
  }
  line_ += '\n';
  lines_.push_back(std::move(line_));
  // A moved-from string has no specified content, so it is emptied before the next line.
  line_.clear();
  if (lines_.size() > KEPT) lines_.pop_front();
}

ErrorLines::Buffer::int_type ErrorLines::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  std::lock_guard lock(mutex_);
  put(traits_type::to_char_type(c));
  return c;
}

std::streamsize ErrorLines::Buffer::xsputn(const char* s, std::streamsize n) {
  std::lock_guard lock(mutex_);
  for (std::streamsize i = 0; i < n; ++i) put(s[i]);
  return n;
}

}  // namespace tarnwick
