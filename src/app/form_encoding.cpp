/*
 * Turns a map from keys to lists of values into a form-encoded string and back, with the escaping
 * and unescaping done by the shared query-component helpers.
 */
#include "app/form_encoding.h"

#include "common/encoding.h"

namespace velmoriad::app {

// The std::map gives the keys in ascending order, so {"b":["2"],"a":["1","3"]} encodes as
// "a=1&a=3&b=2". A key whose list is empty adds nothing.
std::string formEncode(const FormValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!out.empty()) out.push_back('&');
      out += escapeQueryComponent(key);
      out.push_back('=');
      out += escapeQueryComponent(value);
    }
  }
  return out;
}

std::optional<FormValues> formDecode(std::string_view text) {
  FormValues values;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    // The piece is cut off before the rest is examined. After the last "&", the rest is empty and
    // the loop ends.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view rawKey = piece.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // The test runs on the raw key, before unescaping, so "a%3Bb=1" still decodes.
    if (rawKey.find(';') != std::string_view::npos) return std::nullopt;
    auto key = unescapeQueryComponent(rawKey);
    auto value = unescapeQueryComponent(rawValue);
    if (!key || !value) return std::nullopt;
    // A repeated key appends its value after the earlier ones. For example, "a=1&a=2" gives a =
    // ["1","2"].
    values[*key].push_back(*value);
  }
  return values;
}

}  // namespace velmoriad::app
