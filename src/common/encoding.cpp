/*
 * Hexadecimal, base64 and URL escaping: base64 goes through libsodium with the variant picked by
 * each public wrapper, while hex and percent escaping are hand-written over hexValue and
 * unreserved. Decoding accepts either case; hex encoding writes lower case and percent escapes
 * upper case.
 */
#include "common/encoding.h"

#include <sodium.h>

namespace velmoriad {
namespace {

// Gives -1 for a non-hex character, which each caller treats as a decode failure.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string base64With(const std::uint8_t* data, std::size_t size, int variant) {
  // The length libsodium reports includes a terminating NUL, trimmed after encoding; for example,
  // 32 bytes give 44 characters plus the NUL.
  std::string out(sodium_base64_encoded_len(size, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, variant);
  out.resize(out.size() - 1);  // drop the terminating NUL
  return out;
}

std::optional<Bytes> base64DecodeWith(std::string_view text, int variant) {
  // Four characters decode to at most three bytes, and the extra 3 cover a final unpadded group;
  // for example, 43 characters get room for 33 bytes.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // With nothing to ignore, decoding stops at the first character outside the variant's form, and
  // the end check below turns any leftover into a failure.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        variant) != 0) {
    return std::nullopt;
  }
  if (end != text.data() + text.size()) return std::nullopt;  // trailing garbage
  out.resize(len);
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  // For example, '/' (47) becomes "%2F", high half first.
  out.push_back('%');
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 15]);
}

}  // namespace

std::string hexEncode(const std::uint8_t* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
  // An odd length cannot form whole bytes, so "abc" fails while "" yields an empty result.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
  return base64With(data, size, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<Bytes> base64Decode(std::string_view text) {
  return base64DecodeWith(text, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64UrlEncode(const std::uint8_t* data, std::size_t size) {
  return base64With(data, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
  return base64DecodeWith(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string escapePathSegment(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string escapeQueryComponent(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A blank is tested only after unreserved; escapePathSegment has no such case, so there it
      // becomes "%20".
      out.push_back('+');
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::optional<std::string> unescapeQueryComponent(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A '%' needs two characters after it, so "%4" at the end or "%G1" yields nothing rather
      // than a partial string.
      if (i + 2 >= value.size()) return std::nullopt;
      int hi = hexValue(value[i + 1]);
      int lo = hexValue(value[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace velmoriad
