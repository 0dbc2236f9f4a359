#pragma once
// Small text helpers shared by App's concerns.
#include <string>
#include <string_view>

namespace velmoriad::app {

// Without white space (blank, tab, line ends, vertical tab, form feed) at
// either end.
inline std::string trimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return "";
  auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace velmoriad::app
