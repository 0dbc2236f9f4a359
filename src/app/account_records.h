#pragma once
// The records of the account layer: the coordination server's reply to a
// sign-in request, and the sign-in result the page receives.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmoriad::app {

// The server's reply to "/auth/registro", "/auth/login", "/auth/me" and the
// provider sign-ins. Keys that are missing, or of another type, read as empty;
// a body that is not JSON leaves every field empty.
struct authAPIResponse {
  struct Account {
    std::string email;
    std::string nombre;
    // The organisations as the server sent them (objects only).
    std::vector<nlohmann::json> organizaciones;
  };

  bool OK = false;
  std::string Detail;
  std::string Token;
  Account Usuario;
};

authAPIResponse decodeAuthAPIResponse(const std::string& body);

// What every sign-in method hands the page. "ok" is always present; the other
// keys are left out when empty.
struct ResultadoLogin {
  bool OK = false;
  std::string Error;
  std::string Email;
  std::string Nombre;
  std::vector<nlohmann::json> Organizaciones;

  static ResultadoLogin failure(std::string message) {
    ResultadoLogin result;
    result.Error = std::move(message);
    return result;
  }
  // A successful sign-in with the account of the server's reply.
  static ResultadoLogin signedIn(const authAPIResponse& reply) {
    ResultadoLogin result;
    result.OK = true;
    result.Email = reply.Usuario.email;
    result.Nombre = reply.Usuario.nombre;
    result.Organizaciones = reply.Usuario.organizaciones;
    return result;
  }
};

void to_json(nlohmann::json& out, const ResultadoLogin& result);

}  // namespace velmoriad::app
