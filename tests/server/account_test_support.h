#pragma once
// Test support for the account side of velmoriad-server: the real server as a
// child process on loopback, a small JSON client, and account helpers.
#include <httplib.h>
#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmoriad::testing {

using nlohmann::json;

inline constexpr const char* kApiKey = "clave-de-prueba";

// A free TCP port on 127.0.0.1 (asked from the kernel, then released).
int freeLoopbackPort();

class ServerProcess {
 public:
  // Starts the server with a fresh database, a cheap password hash and
  // `extraArgs`; waits (bounded) until it answers HTTP.
  explicit ServerProcess(std::vector<std::string> extraArgs = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  std::filesystem::path dbPath() const { return dir_ / "server.db"; }
  bool running() const { return pid_ > 0; }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

struct Reply {
  int status = 0;  // 0: no answer
  json body;       // null when the body is not JSON
};

class ApiClient {
 public:
  explicit ApiClient(int port) : port_(port) {}
  Reply call(const std::string& method, const std::string& path, const json& body = nullptr,
             const std::string& token = "") const;

 private:
  int port_;
};

struct Account {
  std::string token, id, email;
};

// Registers a new account with a unique address; fails the test on refusal.
Account registerAccount(const ApiClient& api, const std::string& prefix = "user",
                        const std::string& password = "contraseña-segura");

// A fresh, unique e-mail address for this process.
std::string uniqueEmail(const std::string& prefix);

}  // namespace velmoriad::testing
