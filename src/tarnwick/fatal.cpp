#include "tarnwick/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tarnwick {

void exit_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

void fatal_stop(std::string_view step, std::string_view cause) {
  std::cerr << "Fatal error: " << step << ": " << cause << '\n';
  exit_process(EXIT_FATAL_STOP);
}

}  // namespace tarnwick
