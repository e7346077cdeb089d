#pragma once
// The short, source-like text of a schema: named structs and enums are spelled out at the top
// level only; inside, every named type is given by its name.

#include <string>

#include "velloc_schema/owned.h"

namespace velloc_schema::schema::fmt {

// Appends the text of t to buf; top_level is true for the outermost call only.
void fmt_owned_nt_to_buf(const owned::OwnedNamedType& t, std::string& buf, bool top_level);

}  // namespace velloc_schema::schema::fmt
