// The tarnwick service.

#include <malloc.h>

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
  // glibc's own thresholds, fixed: blocks of 128 KiB and more are mappings of their own, gone when
  // freed, and an arena hands its free top back past 128 KiB. Left to itself glibc raises both
  // after each large block freed (4 and 8 MiB after a few minutes here): every thread's arena then
  // kept up to 8 MiB free at its top for good, and blocks of up to 4 MiB went in among small ones.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  try {
    tarnwick::main(argc, argv);
  } catch (const std::exception& e) {
    tarnwick::fatal_stop("start-up", e.what());
  }
  tarnwick::exit_process(0);
}
