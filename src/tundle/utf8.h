#pragma once

#include <string_view>

namespace tundle::utf8 {

// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_valid(std::string_view s);

}  // namespace tundle::utf8
