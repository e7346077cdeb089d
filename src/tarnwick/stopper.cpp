#include "tarnwick/stopper.h"

#include "trace/trace.h"

namespace tarnwick::stopper {
namespace {
constexpr std::string_view TRACE_TARGET = "tarnwick::stopper";
}

Stopper::~Stopper() {
  if (std::uncaught_exceptions() > unwinding_at_birth_) {
    TRACE_ERROR("Panic detected, halting system");
    stop();
  }
}

}  // namespace tarnwick::stopper
