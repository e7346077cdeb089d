// The tarnwick service. Start-up so far: command line, data directory, configuration; the
// registry, tracing, the terminal UI and the long-running tasks come next.

#include <csignal>
#include <exception>
#include <utility>

#include "tarnwick/cli.h"
#include "tarnwick/data_dir.h"
#include "tarnwick/fatal.h"
#include "tarnwick/prep_config.h"

int main(int argc, char** argv) {
  // A write to a closed pipe or socket is an error for the writer, never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    tarnwick::cli::Cli cli = tarnwick::cli::parse_or_exit(argc, argv);
    const auto data_dir = tarnwick::data_dir_or_exit();
    const auto config = tarnwick::prep_config(std::move(cli.config_path), data_dir);
    static_cast<void>(config);
  } catch (const std::exception& e) {
    tarnwick::fatal_stop("start-up", e.what());
  }
  tarnwick::exit_process(0);
}
