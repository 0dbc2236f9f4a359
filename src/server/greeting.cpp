/*
 * Recognises and splits the relay greeting: a datagram must start with the fixed prefix and be at
 * most 512 bytes, the rest is cut at every colon, and exactly four non-empty fields with a role of
 * HOST or CLIENTE become a Greeting.
 */
#include "server/greeting.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace velmoriad::server {
namespace {

constexpr std::string_view kPrefix = "Velmoriad_HELLO:";
// Generous for a code, a role, a 44-character key and a token.
constexpr std::size_t kMaxGreetingSize = 512;

}  // namespace

bool looksLikeGreeting(const std::uint8_t* data, std::size_t size) {
  return size >= kPrefix.size() && std::memcmp(data, kPrefix.data(), kPrefix.size()) == 0;
}

std::optional<Greeting> parseGreeting(const std::uint8_t* data, std::size_t size) {
  if (!looksLikeGreeting(data, size) || size > kMaxGreetingSize) return std::nullopt;
  std::string_view rest(reinterpret_cast<const char*>(data) + kPrefix.size(), size - kPrefix.size());
  std::vector<std::string> fields;
  // Each pass takes the text up to the next colon, so "a:b:c:d" gives four fields, while a
  // trailing colon adds a fifth, empty field that is refused below.
  while (true) {
    auto colon = rest.find(':');
    fields.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (fields.size() != 4) return std::nullopt;
  for (const auto& f : fields) {
    if (f.empty()) return std::nullopt;
  }
  if (fields[1] != "HOST" && fields[1] != "CLIENTE") return std::nullopt;
  return Greeting{fields[0], fields[1], fields[2], fields[3]};
}

}  // namespace velmoriad::server
