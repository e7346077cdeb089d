#pragma once
// The newest lines written to a stream, kept in memory: with the terminal UI on the console, the
// console's error lines are written here instead, and printed once the UI has given the terminal
// back (when a task's failure has halted the service, they say why).
//
//   ErrorLines kept;
//   subscriber.with(std::make_unique<trace::ConsoleLayer>(kept.stream()), error_filter);
//   ...
//   for (const std::string& line : kept.take()) std::cerr << line;

#include <cstddef>
#include <deque>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace tarnwick {

class ErrorLines {
 public:
  static constexpr std::size_t KEPT = 20;
  // Longer lines are cut here (and end with a line feed all the same).
  static constexpr std::size_t MAX_LINE = 4096;

  ErrorLines() : stream_(&buffer_) {}
  ErrorLines(const ErrorLines&) = delete;
  ErrorLines& operator=(const ErrorLines&) = delete;

  // Where the lines are written; thread-safe.
  std::ostream& stream() { return stream_; }
  // The KEPT newest whole lines, oldest first, each with its line feed; they are kept no more.
  std::vector<std::string> take();

 private:
  class Buffer final : public std::streambuf {
   public:
    std::vector<std::string> take();

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    void put(char c);  // under mutex_
    std::mutex mutex_;
    std::string line_;
    std::deque<std::string> lines_;
  };

  Buffer buffer_;
  std::ostream stream_;
};

}  // namespace tarnwick
