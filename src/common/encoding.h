#pragma once
// Text encodings shared by every program: hexadecimal, base64 and URL escaping.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoriad {

using Bytes = std::vector<std::uint8_t>;

// Lower-case hexadecimal, two characters per byte, high half first.
std::string hexEncode(const std::uint8_t* data, std::size_t size);
inline std::string hexEncode(const Bytes& b) { return hexEncode(b.data(), b.size()); }
// Accepts upper and lower case; nothing on odd length or a foreign character.
std::optional<Bytes> hexDecode(std::string_view text);

// Standard base64 with padding.
std::string base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string base64Encode(const Bytes& b) { return base64Encode(b.data(), b.size()); }
// Strict standard base64 with padding; nothing on any other form.
std::optional<Bytes> base64Decode(std::string_view text);
// URL-safe alphabet without padding.
std::string base64UrlEncode(const std::uint8_t* data, std::size_t size);
std::optional<Bytes> base64UrlDecode(std::string_view text);

// Escapes a value so that it stays one path segment ("/", "?", "#", "%" and
// everything outside the unreserved set are percent-encoded).
std::string escapePathSegment(std::string_view value);
// Escapes a value for a query component (blank becomes "+").
std::string escapeQueryComponent(std::string_view value);
// Decodes a query component ("+" is a blank); nothing on a broken escape.
std::optional<std::string> unescapeQueryComponent(std::string_view value);

}  // namespace velmoriad
