/*
 * Validates and normalises a server address, then derives the relay endpoint from it.
 * normalizarServidor trims the text, refuses spaces, quotes, paths and queries, and splits off a
 * scheme and a port. It then accepts an IP literal or a dotted host name and fills in defaults.
 * CambiarServidor stores the resulting base, host and relay endpoint together under mu, and only
 * while no room session is active. obtenerRelayIP recovers the host with hostOfBase and resolves a
 * name to IPv4.
 */
#include "app/server_selection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <regex>

#include "app/app.h"
#include "app/text.h"
#include "common/log.h"

namespace velmoriad::app {
namespace {

const std::string kInvalidHostName = "host no válido: usa un dominio (ej. midominio.com) o una IP";

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Dotted decimal in its standard form: four parts of 0-255 without leading
// zeros ("010.0.0.5" is read as octal by some resolvers, so it is no literal).
bool isIPv4Literal(const std::string& host) {
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  for (std::size_t start = 0; start < host.size();) {
    auto end = host.find('.', start);
    if (end == std::string::npos) end = host.size();
    if (end - start > 1 && host[start] == '0') return false;
    start = end + 1;
  }
  return true;
}

bool isIPLiteral(const std::string& host) {
  in6_addr addr6{};
  return isIPv4Literal(host) || ::inet_pton(AF_INET6, host.c_str(), &addr6) == 1;
}

// Decimal digits with an optional sign, between 1 and 65535.
bool validPort(const std::string& text) {
  // "+80" is accepted as 80. "-80" is parsed, negated and refused. "" and "+" alone are refused.
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return false;
  bool negative = text[0] == '-';
  long value = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
    // The loop stops as soon as the value passes 65535, so a long run of digits cannot overflow.
    if (value > 65535) return false;
  }
  if (negative) value = -value;
  return value >= 1 && value <= 65535;
}

const std::regex& hostNamePattern() {
  // The first and last characters must be letters or digits, with hyphens and dots allowed only
  // between them; a single "a" matches.
  static const std::regex pattern("^[a-zA-Z0-9]([a-zA-Z0-9\\-\\.]*[a-zA-Z0-9])?$");
  return pattern;
}

}  // namespace

Result<ServerAddress> normalizarServidor(const std::string& text) {
  using R = Result<ServerAddress>;
  std::string rest = trimSpace(text);
  if (rest.empty()) return R::failure("el servidor no puede estar vacío");
  // This check runs before the scheme is removed, so it covers the whole typed text.
  if (rest.find_first_of(" \t\n\"'<>") != std::string::npos) {
    return R::failure("el servidor contiene caracteres no válidos");
  }

  std::string scheme;
  if (startsWith(rest, "https://")) {
    scheme = "https";
    rest.erase(0, 8);
  } else if (startsWith(rest, "http://")) {
    scheme = "http";
    rest.erase(0, 7);
  }
  if (rest.find_first_of("/?#") != std::string::npos) {
    return R::failure("no se permiten rutas ni parámetros, solo host[:puerto]");
  }

  std::string host = rest;
  std::string port;
  bool hasPort = false;
  // The split happens at the first colon, so "host:80:90" gives the port "80:90", which validPort
  // refuses.
  if (auto colon = rest.find(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    hasPort = true;
    if (!validPort(port)) return R::failure("puerto no válido");
  }
  if (host.empty()) return R::failure("host no válido");

  bool isIP = isIPLiteral(host);
  if (!isIP) {
    // A name needs at least one dot, so "localhost" is refused; 253 is the longest DNS name.
    if (host.size() > 253 || !std::regex_match(host, hostNamePattern()) ||
        host.find('.') == std::string::npos) {
      return R::failure(kInvalidHostName);
    }
  }
  if (scheme.empty()) scheme = isIP ? "http" : "https";
  if (!hasPort && scheme == "http") {
    port = "8000";
    hasPort = true;
  }

  std::string base = scheme + "://" + host;
  if (hasPort) base += ":" + port;
  return R::success(ServerAddress{host, base});
}

Result<ServerAddress> defaultServerAddress(const std::string& setting) {
  std::string value = trimSpace(setting);
  // Only a value with a scheme gets the full check; a bare host needs just the pattern, so no dot
  // is required here, unlike a typed server.
  if (value.find("://") != std::string::npos) return normalizarServidor(value);
  if (value.empty() || !std::regex_match(value, hostNamePattern())) {
    return Result<ServerAddress>::failure("servidor por defecto no válido: \"" + value + "\"");
  }
  return Result<ServerAddress>::success(ServerAddress{value, "https://" + value});
}

std::string hostOfBase(const std::string& base) {
  std::string rest = base;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest.erase(0, scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest.erase(0, at + 1);
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    return close == std::string::npos ? rest.substr(1) : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

std::string obtenerRelayIP(const std::string& base) {
  const std::string port = ":" + std::to_string(kRelayPort);
  std::string host = hostOfBase(base);
  if (isIPv4Literal(host)) return host + port;
  // An IPv6 literal is bracketed so that the port's colon cannot be read as part of the address.
  if (isIPLiteral(host)) return "[" + host + "]" + port;

  // IPv4 only: the tunnel and the relay speak IPv4, and an endpoint must be an
  // IPv4 address and a port.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
    char text[INET_ADDRSTRLEN] = {0};
    // Only the first address found is used.
    auto* addr = reinterpret_cast<sockaddr_in*>(found->ai_addr);
    ::inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text);
    ::freeaddrinfo(found);
    log::line("[RELAY] Resuelto " + host + " -> " + text + port);
    return std::string(text) + port;
  }
  if (found) ::freeaddrinfo(found);
  log::line("[WARN] No se pudo resolver " + host + ", usando como fallback");
  // An unresolved name still comes back with the port appended, so callers always receive
  // host:port text.
  return host + port;
}

nlohmann::json App::CambiarServidor(const std::string& servidor) {
  // Held for the whole change, the name lookup included, so that no room
  // operation or other change runs against a half-switched server.
  std::lock_guard lock(mu);
  // While a room session is active, nothing is changed.
  if (sesionActiva) {
    return {{"ok", false},
            {"error",
             "No se puede cambiar de servidor mientras estás conectado a una sala. "
             "Desconéctate primero."}};
  }
  auto address = normalizarServidor(servidor);
  if (!address.ok()) return {{"ok", false}, {"error", *address.error}};

  apiBase = address.value.base;
  servidorActual = address.value.host;
  // A failed normalisation has already returned, so these three fields change together or not at
  // all.
  relayIP = obtenerRelayIP(address.value.base);
  log::line("[Servidor] Cambiado a " + servidorActual + " (API: " + apiBase + ", Relay: " + relayIP +
            ")");
  return {{"ok", true}, {"api_base", apiBase}, {"relay_ip", relayIP}, {"server", servidorActual}};
}

}  // namespace velmoriad::app
