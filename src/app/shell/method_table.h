#pragma once
// The bound methods of App by name: what the page (through the window or the
// headless bridge) may call. Arguments arrive as a JSON array, results leave as
// JSON. Each concern registers its own methods in a file of its own
// (shell/bind_<concern>.cpp) and buildMethodTable() lists those registrations.
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"

namespace velmoriad::app {

struct CallOutcome {
  enum class Status { kOk, kUnknownMethod, kBadArguments };
  Status status = Status::kOk;
  nlohmann::json result;  // the method's result when kOk
  std::string message;    // why the call was not made otherwise
};

class MethodTable {
 public:
  // Takes the arguments array (already checked to be an array); fills the
  // outcome's result, or reports bad arguments.
  using Handler = std::function<CallOutcome(App&, const nlohmann::json& args)>;

  void add(const std::string& name, Handler handler) { handlers_[name] = std::move(handler); }

  // Binds a member function of App: each argument is converted from its JSON
  // value (text, boolean, integer or any JSON), the result to JSON (a method
  // without result gives null).
  template <class R, class... Args>
  void bind(const std::string& name, R (App::*method)(Args...));

  bool has(const std::string& name) const { return handlers_.count(name) > 0; }
  std::vector<std::string> names() const;

  // Calls the method; `args` must be a JSON array.
  CallOutcome call(App& app, const std::string& name, const nlohmann::json& args) const;

 private:
  std::map<std::string, Handler> handlers_;
};

// Every bound method of the program.
MethodTable buildMethodTable();

// Registrations, one per concern.
void bindClientCoreMethods(MethodTable& table);
void bindAccountMethods(MethodTable& table);
void bindRoomSessionMethods(MethodTable& table);

// ---- Argument conversion ----------------------------------------------------

namespace binding {

template <class T>
bool fromJson(const nlohmann::json& value, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return false;
    out = value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!value.is_number_integer()) return false;
    out = value.get<T>();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = value;
  } else {
    static_assert(sizeof(T) == 0, "unsupported argument type for a bound method");
  }
  return true;
}

inline const char* typeName(const std::string*) { return "text"; }
inline const char* typeName(const bool*) { return "boolean"; }
inline const char* typeName(const nlohmann::json*) { return "JSON value"; }
template <class T>
const char* typeName(const T*) { return "integer"; }

}  // namespace binding

template <class R, class... Args>
void MethodTable::bind(const std::string& name, R (App::*method)(Args...)) {
  add(name, [name, method](App& app, const nlohmann::json& args) {
    CallOutcome outcome;
    constexpr std::size_t arity = sizeof...(Args);
    if (args.size() != arity) {
      outcome.status = CallOutcome::Status::kBadArguments;
      outcome.message = name + ": expected " + std::to_string(arity) + " arguments, received " +
                        std::to_string(args.size());
      return outcome;
    }
    std::tuple<std::decay_t<Args>...> values;
    bool converted = true;
    std::size_t index = 0;
    std::apply(
        [&](auto&... value) {
          ((converted = converted && [&] {
              bool ok = binding::fromJson(args[index], value);
              if (!ok) {
                outcome.message = name + ": argument " + std::to_string(index + 1) + " must be a " +
                                  binding::typeName(&value);
              }
              ++index;
              return ok;
            }()),
           ...);
        },
        values);
    if (!converted) {
      outcome.status = CallOutcome::Status::kBadArguments;
      return outcome;
    }
    if constexpr (std::is_void_v<R>) {
      std::apply([&](auto&... value) { (app.*method)(value...); }, values);
      outcome.result = nullptr;
    } else {
      outcome.result =
          nlohmann::json(std::apply([&](auto&... value) { return (app.*method)(value...); }, values));
    }
    return outcome;
  });
}

}  // namespace velmoriad::app
