#pragma once
// Test scaffolding for tunnels between network namespaces: namespaces joined by
// a veth pair, daemons started inside them, HTTP requests to a daemon's
// loopback control port, and WireGuard key pairs. Every test binary that uses
// it runs in a network namespace of its own, so nothing here touches the host.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/process.h"

namespace velmoriad::test {

// Runs a command and fails the current test when it does not succeed.
std::string mustRun(const std::vector<std::string>& argv);

// Starts `argv` in the namespace `ns` (through `ip netns exec`, which execs
// it, so the pid is the program's) with its output in `logPath`; -1 on failure.
pid_t spawnIn(const std::string& ns, const std::vector<std::string>& argv, const std::string& logPath);

// Runs `fn` on a thread that has entered the network namespace `ns`.
void inNetns(const std::string& ns, const std::function<void()>& fn);

// Two named namespaces joined by a veth pair with underlay addresses
// 198.51.100.1 (first) and 198.51.100.2 (second). Removed on destruction.
class NamespacePair {
 public:
  NamespacePair(std::string first, std::string second);
  ~NamespacePair();
  const std::string first;
  const std::string second;
  static constexpr const char* kFirstUnderlay = "198.51.100.1";
  static constexpr const char* kSecondUnderlay = "198.51.100.2";
};

struct HttpReply {
  int status = 0;  // 0 when the request did not get an answer
  std::string body;
};

// A velmoriad-daemon running in a namespace, from a folder of its own (its
// token file lies beside the executable), with a private /run/wireguard.
class DaemonUnderTest {
 public:
  DaemonUnderTest(std::string ns, std::string name);
  ~DaemonUnderTest();

  // Waits until the daemon answers "/ping" and has written its token.
  bool start();
  HttpReply request(const std::string& path, const std::string& body = "") const;
  // SIGTERM and wait; returns the exit status (-1 if it did not end in time).
  int stop();
  // SIGKILL and reap.
  void kill();
  pid_t pid() const { return pid_; }
  std::string log() const;
  // A UAPI "get" straight from the daemon's wireguard-go, secrets included.
  std::string deviceDump() const;

  const std::string ns;

 private:
  std::filesystem::path dir_;
  std::string token_;
  pid_t pid_ = -1;
};

// The process ids that live in the namespace `ns`, with their program names.
std::vector<std::pair<pid_t, std::string>> processesIn(const std::string& ns);

// True when `ns` has a link named `name`.
bool linkExists(const std::string& ns, const std::string& name);

// One ping from `ns` to `address`, retried a few times (the first packet also
// carries the handshake).
bool pingFrom(const std::string& ns, const std::string& address);

// Polls `condition` every 10 ms for up to `timeoutMs`.
bool eventually(const std::function<bool()>& condition, int timeoutMs = 3000);

struct KeyPair {
  std::string privateHex;     // what "/up" takes
  std::string privateBase64;  // what wg takes
  std::string publicBase64;   // what "/add_peer" takes
  std::string publicHex;      // what UAPI shows
};
KeyPair newKeyPair();

// The JSON body of "/up" and "/add_peer".
std::string upBody(const std::string& virtualIP, const std::string& privateKey);
std::string peerBody(const std::string& publicKey, const std::string& endpoint, const std::string& virtualIP);

}  // namespace velmoriad::test
