// The tarnwick service.

#include <csignal>
#include <exception>

#include "tarnwick/descriptors.h"
#include "tarnwick/fatal.h"
#include "tarnwick/start.h"
#include "tarnwick/ui/cell_buffer.h"
#include "tarnwick/ui/run.h"

int main(int argc, char** argv) {
  // First of all, before any thread exists: a stop requested during start-up is kept for the
  // orderly stop, not lost (nor taken by its default action before anything can be stored).
  tarnwick::hold_termination_signals();
  // Before any file is opened: a database file must never take the place of a closed stdout.
  tarnwick::open_closed_standard_descriptors();
  // A write to a closed pipe or socket is an error for the writer, never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The terminal UI measures and writes text in UTF-8; set before any other thread exists.
  tarnwick::ui::use_utf8_ctype();
  // Likewise: every thread but the terminal UI's leaves SIGCONT to it.
  tarnwick::keep_sigcont_for_the_ui();
  try {
    tarnwick::main(argc, argv);
  } catch (const std::exception& e) {
    tarnwick::fatal_stop("start-up", e.what());
  }
  tarnwick::exit_process(0);
}
