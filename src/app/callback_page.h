#pragma once
// The page the browser shows after a sign-in's redirect to the loopback
// listener: the outcome's heading and text in the product's dark frame, closed
// by its own script shortly after.
#include <string>

namespace velmoriad::app {

// `heading` and `text` are fixed texts of the program, never request input.
std::string callbackPage(const std::string& heading, const std::string& text);

}  // namespace velmoriad::app
