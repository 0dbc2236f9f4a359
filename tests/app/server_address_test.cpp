/*
 * Checks how normalizarServidor turns a server typed by the user into a host and a base address,
 * or into an error message. It also checks how defaultServerAddress accepts a host or a whole
 * base, and how hostOfBase and obtenerRelayIP get the relay address from a base. Table rows run
 * one by one under a trace naming the input. A success row compares host and base. An error row
 * compares the message and requires both fields to be empty.
 */
#include <gtest/gtest.h>

#include "app/server_selection.h"

namespace velmoriad::app {
namespace {

// `host` picks the branch: non-null means the input must be accepted, null means it must be
// rejected with `error`.
struct Case {
  const char* input;
  const char* host;   // expected host, or nullptr when an error is expected
  const char* base;   // expected base
  const char* error;  // expected message when host is nullptr
};

// Shared by every row rejected for its name, including the length check further down.
const char* kNameError = "host no válido: usa un dominio (ej. midominio.com) o una IP";
const char* kPathError = "no se permiten rutas ni parámetros, solo host[:puerto]";

// Every rule of the validation, in the order the checks run.
const Case kCases[] = {
    {"", nullptr, nullptr, "el servidor no puede estar vacío"},
    {"   \t ", nullptr, nullptr, "el servidor no puede estar vacío"},
    {"mi dominio.com", nullptr, nullptr, "el servidor contiene caracteres no válidos"},
    {"midominio.com\"", nullptr, nullptr, "el servidor contiene caracteres no válidos"},
    {"<midominio.com>", nullptr, nullptr, "el servidor contiene caracteres no válidos"},
    {"midominio.com", "midominio.com", "https://midominio.com", nullptr},
    {"  midominio.com\n", "midominio.com", "https://midominio.com", nullptr},
    {"midominio.com:9000", "midominio.com", "https://midominio.com:9000", nullptr},
    {"http://midominio.com", "midominio.com", "http://midominio.com:8000", nullptr},
    {"https://10.0.0.5", "10.0.0.5", "https://10.0.0.5", nullptr},
    {"10.0.0.5", "10.0.0.5", "http://10.0.0.5:8000", nullptr},
    {"10.0.0.5:0080", "10.0.0.5", "http://10.0.0.5:0080", nullptr},
    {"10.0.0.5:+80", "10.0.0.5", "http://10.0.0.5:+80", nullptr},
    {"a.b", "a.b", "https://a.b", nullptr},
    {"midominio.com/api", nullptr, nullptr, kPathError},
    {"midominio.com?x=1", nullptr, nullptr, kPathError},
    {"midominio.com#top", nullptr, nullptr, kPathError},
    {"HTTPS://midominio.com", nullptr, nullptr, kPathError},
    {"midominio.com:70000", nullptr, nullptr, "puerto no válido"},
    {"midominio.com:", nullptr, nullptr, "puerto no válido"},
    {"midominio.com:0", nullptr, nullptr, "puerto no válido"},
    {"midominio.com:-80", nullptr, nullptr, "puerto no válido"},
    {"midominio.com:80a", nullptr, nullptr, "puerto no válido"},
    {"::1", nullptr, nullptr, "puerto no válido"},
    {":8000", nullptr, nullptr, "host no válido"},
    {"localhost", nullptr, nullptr, kNameError},
    {"-midominio.com", nullptr, nullptr, kNameError},
    {"midominio.com-", nullptr, nullptr, kNameError},
    {"mi_dominio.com", nullptr, nullptr, kNameError},
    // Not an address in its standard form, so it is taken as a name.
    {"010.0.0.5", "010.0.0.5", "https://010.0.0.5", nullptr},
};

TEST(NormalizarServidor, FollowsEveryRule) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("input: \"") + c.input + "\"");
    // The inputs are taken as given, so surrounding whitespace and newlines reach the check.
    auto result = normalizarServidor(c.input);
    if (c.host) {
      // The error is printed when an input that should pass is rejected, so the trace shows why.
      ASSERT_TRUE(result.ok()) << *result.error;
      EXPECT_EQ(result.value.host, c.host);
      EXPECT_EQ(result.value.base, c.base);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(*result.error, c.error);
      // A rejected input leaves no partial host or base behind.
      EXPECT_EQ(result.value.host, "");
      EXPECT_EQ(result.value.base, "");
    }
  }
}

TEST(NormalizarServidor, LimitsHostNamesTo253Characters) {
  std::string label(60, 'a');
  // These 247 characters stay under the limit, because each label is valid and only 60 long.
  std::string name = label + "." + label + "." + label + "." + label + ".com";  // 248
  ASSERT_TRUE(normalizarServidor(name).ok());
  // Four 60-character labels, four dots and "abcdefgh.com" make 256 characters, three over the
  // limit, and the result is the generic name error.
  std::string tooLong = label + "." + label + "." + label + "." + label + "." + "abcdefgh.com";
  ASSERT_GT(tooLong.size(), 253u);
  EXPECT_EQ(*normalizarServidor(tooLong).error, kNameError);
}

TEST(DefaultServerAddress, TakesAHostOrABaseAddress) {
  auto name = defaultServerAddress("velmoriad.example");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name.value.base, "https://velmoriad.example");
  EXPECT_EQ(name.value.host, "velmoriad.example");

  auto base = defaultServerAddress("http://127.0.0.1:8123");
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(base.value.base, "http://127.0.0.1:8123");
  EXPECT_EQ(base.value.host, "127.0.0.1");

  EXPECT_FALSE(defaultServerAddress("").ok());
  // A base with a path is refused here just as it is in normalizarServidor.
  EXPECT_FALSE(defaultServerAddress("http://127.0.0.1:8000/api").ok());
}

TEST(ObtenerRelayIP, UsesAnAddressLiteralWithoutLookup) {
  // The relay is always the base's host with port 51820 in place of the base's own port.
  EXPECT_EQ(obtenerRelayIP("http://10.0.0.5:8000"), "10.0.0.5:51820");
  EXPECT_EQ(obtenerRelayIP("https://203.0.113.7"), "203.0.113.7:51820");
  // hostOfBase drops the IPv6 brackets, and obtenerRelayIP puts them back before it appends the
  // port.
  EXPECT_EQ(hostOfBase("https://[::1]:443"), "::1");
  EXPECT_EQ(obtenerRelayIP("https://[::1]:443"), "[::1]:51820");
}

}  // namespace
}  // namespace velmoriad::app
