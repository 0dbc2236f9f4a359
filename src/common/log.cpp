/*
 * Writes lines to standard error, each prefixed with the local time; fatal logs its line and then
 * ends the process.
 */
#include "common/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace velmoriad::log {

void line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out;
  out.reserve(n + text.size() + 1);
  out.append(prefix, n);
  out.append(text);
  out.push_back('\n');
  // One write per line keeps lines from concurrent tasks whole.
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    // On a failed or zero write, the rest of the line is dropped, and the caller is never told.
    if (w <= 0) break;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

void fatal(std::string_view text) {
  line(text);
  // std::_Exit ends the process at once, without running atexit handlers or flushing stdio
  // buffers.
  std::_Exit(1);
}

}  // namespace velmoriad::log
