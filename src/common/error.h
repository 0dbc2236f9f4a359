#pragma once
// Error values: internal operations report failure by value, never by throwing
// across a module border.
#include <optional>
#include <string>
#include <utility>

namespace velmoriad {

// Empty on success; otherwise the failure's message.
using Error = std::optional<std::string>;

// A value or the reason there is none.
template <class T>
struct Result {
  T value{};
  Error error;

  bool ok() const { return !error.has_value(); }
  static Result success(T v) { return Result{std::move(v), std::nullopt}; }
  static Result failure(std::string message) { return Result{T{}, std::move(message)}; }
};

}  // namespace velmoriad
