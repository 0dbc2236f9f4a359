/*
 * Builds Settings from argv by walking flag/value pairs, applying the server's own flags and
 * handing the rest to parseAccountFlag. Afterwards it reads the API key from a file or the
 * environment and loads the account secrets. The first error stops parsing, and the error text is
 * returned for the caller to print with usage().
 */
#include "server/settings.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmoriad::server {
namespace {

Result<std::uint16_t> parsePort(const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits in the range 1..65535: "0", "80x", "-1" and "70000" all fail.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return Result<std::uint16_t>::failure("puerto inválido: " + text);
  }
  return Result<std::uint16_t>::success(static_cast<std::uint16_t>(value));
}

// "host:port"; the host may be empty (all addresses).
Error parseHostPort(const std::string& text, std::string& host, std::uint16_t& port) {
  // The last colon splits host from port, so "[::1]:8000" keeps "[::1]" as the host.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return "se esperaba HOST:PUERTO: " + text;
  auto parsed = parsePort(text.substr(colon + 1));
  if (!parsed.ok()) return parsed.error;
  // ":8000" listens on every address, at port 8000.
  host = colon == 0 ? "0.0.0.0" : text.substr(0, colon);
  port = parsed.value;
  return std::nullopt;
}

std::string trimLineEnd(std::string text) {
  // Strips the newline that an editor leaves at the end of a key file: "abc\r\n" gives "abc".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string usage() {
  return "uso: velmoriad-server [--listen HOST:PUERTO] [--relay-port PUERTO] [--relay-host HOST]\n"
         "                        [--db RUTA] [--api-key-file RUTA] [--member-timeout-ms MS]\n"
         "                        [--client-address-header CABECERA] [--http-threads N]\n"
         "La clave de API se lee de --api-key-file o de la variable VELMORIAD_API_KEY.\n" +
         accountUsage();
}

Result<Settings> parseSettings(const std::vector<std::string>& args) {
  using R = Result<Settings>;
  Settings s;
  std::string apiKeyFile;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Every flag takes a value, so a flag at the end of the list fails. A flag given twice keeps
    // its last value.
    if (i + 1 >= args.size()) return R::failure("falta el valor de " + flag);
    const std::string& value = args[++i];
    if (flag == "--listen") {
      if (auto err = parseHostPort(value, s.httpHost, s.httpPort)) return R::failure(*err);
    } else if (flag == "--relay-port") {
      auto port = parsePort(value);
      if (!port.ok()) return R::failure(*port.error);
      s.relayPort = port.value;
    } else if (flag == "--relay-host") {
      s.relayHost = value;
    } else if (flag == "--db") {
      s.dbPath = value;
    } else if (flag == "--api-key-file") {
      apiKeyFile = value;
    } else if (flag == "--member-timeout-ms") {
      long ms = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec != std::errc() || end != value.data() + value.size() || ms <= 0) {
        return R::failure("tiempo inválido: " + value);
      }
      s.memberTimeout = std::chrono::milliseconds(ms);
    } else if (flag == "--client-address-header") {
      s.clientAddressHeader = value;
    } else if (flag == "--http-threads") {
      int n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 4096) {
        return R::failure("número de hilos inválido: " + value);
      }
      s.httpThreads = n;
    } else if (auto outcome = parseAccountFlag(flag, value, s.accounts); outcome != FlagOutcome::NotMine) {
      if (outcome == FlagOutcome::Invalid) return R::failure("valor inválido para " + flag + ": " + value);
    } else {
      return R::failure("opción desconocida: " + flag);
    }
  }

  // A key file wins over the environment variable, and an unreadable file is an error even when
  // the variable is set.
  if (!apiKeyFile.empty()) {
    std::ifstream in(apiKeyFile);
    if (!in) return R::failure("no se pudo leer " + apiKeyFile);
    std::stringstream content;
    content << in.rdbuf();
    s.apiKey = trimLineEnd(content.str());
  } else if (const char* env = std::getenv("VELMORIAD_API_KEY")) {
    s.apiKey = env;
  }
  if (auto err = loadAccountSecrets(s.accounts)) return R::failure(*err);
  // A key file holding only whitespace or newlines also ends up here, because the key is empty
  // after trimming.
  if (s.apiKey.empty()) {
    return R::failure("falta la clave de API (--api-key-file o VELMORIAD_API_KEY)");
  }
  return R::success(std::move(s));
}

}  // namespace velmoriad::server
