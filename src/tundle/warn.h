#pragma once

#include <string_view>

namespace tundle {

// What the user of the database should hear of although nothing failed (data recovery had to
// leave out): one line, "tundle: WARN " and the message, written whole to standard error, where
// the database's other messages go. The database knows nothing of its user's logging, and a
// service opens it before its own logging is set up.
void warn(std::string_view message);

}  // namespace tundle
