#pragma once
// Text clean-up shared by the account and organisation code.
#include <string>

namespace velmoriad::server {

// Without blanks, tabs and line ends at both ends.
inline std::string trimBlanks(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace velmoriad::server
