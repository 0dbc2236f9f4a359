/*
 * Looks up a bound method by name and runs its handler, turning an unknown name or non-array
 * arguments into a failed outcome before any handler runs; buildMethodTable fills one table from
 * each concern's registration.
 */
#include "app/shell/method_table.h"

namespace velmoriad::app {

std::vector<std::string> MethodTable::names() const {
  std::vector<std::string> out;
  // std::map iterates in key order, so the names come out sorted.
  for (const auto& entry : handlers_) out.push_back(entry.first);
  return out;
}

CallOutcome MethodTable::call(App& app, const std::string& name, const nlohmann::json& args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    CallOutcome outcome;
    outcome.status = CallOutcome::Status::kUnknownMethod;
    outcome.message = "unknown method " + name;
    return outcome;
  }
  if (!args.is_array()) {
    CallOutcome outcome;
    outcome.status = CallOutcome::Status::kBadArguments;
    outcome.message = name + ": the arguments must be a JSON array";
    return outcome;
  }
  return it->second(app, args);
}

MethodTable buildMethodTable() {
  MethodTable table;
  bindClientCoreMethods(table);
  bindAccountMethods(table);
  bindRoomSessionMethods(table);
  return table;
}

}  // namespace velmoriad::app
