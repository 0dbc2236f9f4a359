/*
 * Turns request bodies of the tunnel routes into UpReq and PeerReq values and builds from them the
 * "set" configuration texts the device receives. Each decoder reads one JSON object and leaves a
 * field empty when its key is missing or null. upConfig and peerConfig check the values strictly
 * before placing them into "key=value" lines. withoutSecrets filters a "get" dump before it leaves
 * the daemon.
 */
#include "daemon/tunnel_requests.h"

#include <arpa/inet.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/encoding.h"

namespace velmoriad::daemon {
namespace {

using nlohmann::json;

// Reads the first JSON value of the body; what follows it is not looked at.
std::optional<json> firstValue(std::string_view body) {
  try {
    // Stream extraction stops after the first complete value, so "{} junk" still yields the
    // object; a parse error, which includes an empty body, throws and becomes nullopt.
    std::istringstream in{std::string(body)};
    json value;
    in >> value;
    return value;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Copies a text field; false when the key holds anything but a text or null.
bool readText(const json& object, const char* key, std::string& field) {
  auto it = object.find(key);
  // An absent or null key leaves the field as it was, the empty string of a new request, and still
  // counts as success.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  field = it->get<std::string>();
  return true;
}

std::optional<json> decodeObject(std::string_view body) {
  auto value = firstValue(body);
  if (!value) return std::nullopt;
  // A literal "null" body decodes as an empty object, so it yields a request whose fields are all
  // empty.
  if (value->is_null()) return json::object();
  if (!value->is_object()) return std::nullopt;
  return value;
}

bool isHexKey(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Upper- and lower-case hex digits both pass; the cast keeps a negative char away from
    // isxdigit, where it would be undefined.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::optional<UpReq> decodeUpReq(std::string_view body) {
  auto object = decodeObject(body);
  if (!object) return std::nullopt;
  UpReq req;
  // Short-circuit evaluation stops at the first key that holds a non-text value.
  if (!readText(*object, "virtual_ip", req.VirtualIP) || !readText(*object, "private_key", req.PrivateKey)) {
    return std::nullopt;
  }
  return req;
}

std::optional<PeerReq> decodePeerReq(std::string_view body) {
  auto object = decodeObject(body);
  if (!object) return std::nullopt;
  PeerReq req;
  if (!readText(*object, "public_key", req.PublicKey) || !readText(*object, "endpoint", req.Endpoint) ||
      !readText(*object, "virtual_ip", req.VirtualIP)) {
    return std::nullopt;
  }
  return req;
}

bool isIPv4Address(std::string_view text) {
  // inet_pton takes only the four-part dotted decimal form.
  in_addr addr{};
  return text.size() < INET_ADDRSTRLEN && ::inet_pton(AF_INET, std::string(text).c_str(), &addr) == 1;
}

bool isIPv4Endpoint(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !isIPv4Address(text.substr(0, colon))) return false;
  auto port = text.substr(colon + 1);
  // Five digits at most keeps the value small, while "0" and "65536" still fail the range test
  // below.
  if (port.empty() || port.size() > 5) return false;
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

Result<std::string> upConfig(const std::string& privateKeyHex) {
  if (!isHexKey(privateKeyHex)) {
    return Result<std::string>::failure("invalid private_key: expected 64 hexadecimal characters");
  }
  // The key was checked to hold hex digits only, so it cannot carry a line end that would add a
  // line; the listen port is fixed.
  return Result<std::string>::success("private_key=" + privateKeyHex + "\nlisten_port=51820\n");
}

Result<std::string> peerConfig(const wg::Key& publicKey, const std::string& endpoint,
                               const std::string& virtualIP) {
  if (!isIPv4Endpoint(endpoint)) {
    return Result<std::string>::failure("invalid endpoint: expected an IPv4 address and a port");
  }
  if (!isIPv4Address(virtualIP)) {
    return Result<std::string>::failure("invalid virtual_ip: expected an IPv4 address");
  }
  // The key is written as hex of its parsed bytes, not as the base64 text received, and "/32"
  // turns the virtual address into a single-address route.
  return Result<std::string>::success("public_key=" + hexEncode(publicKey.data(), publicKey.size()) +
                                      "\nendpoint=" + endpoint + "\nallowed_ip=" + virtualIP +
                                      "/32\npersistent_keepalive_interval=12\n");
}

std::string withoutSecrets(const std::string& dump) {
  std::string out;
  std::istringstream lines(dump);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind with position 0 only tests whether the line starts with the prefix; every kept line is
    // re-terminated with '\n'.
    if (line.rfind("private_key=", 0) == 0 || line.rfind("preshared_key=", 0) == 0) continue;
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace velmoriad::daemon
