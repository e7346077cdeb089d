#include "brindle/error.h"

namespace brindle::error {

std::string Error::to_string() const {
  static constexpr const char* NAMES[] = {"Io",     "InvalidVersion", "Encode",
                                          "Decode", "Compress",       "Decompress"};
  std::string out = NAMES[static_cast<int>(kind)];
  if (!message.empty()) out += "(" + message + ")";
  return out;
}

}  // namespace brindle::error
