#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "trace/layer.h"

namespace trace {

// The layers of the process-wide subscriber, innermost first. The span registry (ids, parents,
// each thread's entered spans) is built in.
class Subscriber {
 public:
  struct Entry {
    std::unique_ptr<Layer> layer;
    std::unique_ptr<Filter> filter;  // guards this layer alone; none: it takes everything
  };
  static constexpr size_t MAX_LAYERS = 31;

  // Adds a layer outside those added before. Throws std::length_error past MAX_LAYERS.
  Subscriber& with(std::unique_ptr<Layer> layer, std::unique_ptr<Filter> filter = nullptr) &;
  Subscriber&& with(std::unique_ptr<Layer> layer, std::unique_ptr<Filter> filter = nullptr) && {
    return std::move(with(std::move(layer), std::move(filter)));
  }

  std::vector<Entry> take_layers() && noexcept { return std::move(layers_); }

 private:
  std::vector<Entry> layers_;
};

enum class InstallError { AlreadyInstalled };

// Installs the one process-wide subscriber. Until then spans and events cost one atomic load and
// are neither stored nor printed. The subscriber is never destroyed: threads may trace until the
// process ends.
std::expected<void, InstallError> install(Subscriber subscriber);

}  // namespace trace
