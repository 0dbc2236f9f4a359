#pragma once
// What App may ask of the shell that hosts it (the window, or the headless
// bridge): send a named event to the page and open an address in the user's
// browser.
#include <string>

#include <nlohmann/json.hpp>

namespace velmoriad::app {

// The room events the page listens for.
inline constexpr const char* kEventSalaActualizada = "sala:actualizada";
inline constexpr const char* kEventSalaCerrada = "sala:cerrada";

class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // Delivers the event to the page; never blocks on the page.
  virtual void emitEvent(const std::string& name, const nlohmann::json& data) = 0;
  // Opens the address in the system's browser.
  virtual void openBrowser(const std::string& url) = 0;
};

}  // namespace velmoriad::app
