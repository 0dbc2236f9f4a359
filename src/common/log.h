#pragma once
// The one logger of every program: standard error, each line prefixed with the
// local time as "YYYY/MM/DD HH:MM:SS ". No log file is ever opened.
#include <string_view>

namespace velmoriad::log {

// Writes one line (a line end is added).
void line(std::string_view text);

// Writes the line, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view text);

}  // namespace velmoriad::log
