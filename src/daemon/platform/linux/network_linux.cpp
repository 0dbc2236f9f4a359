// Linux network settings: the two inbound rules as nftables rules named by their
// comment in a table of our own, and the adapter's address through iproute2.
#include <filesystem>
#include <sstream>

#include "common/log.h"
#include "common/paths.h"
#include "common/process.h"
#include "daemon/network.h"

namespace velmoriad::daemon {
namespace {

const char* const kTable = "velmoriad";
const char* const kChain = "input";

void ensureChain() {
  runProcess({"nft", "add", "table", "inet", kTable});
  runProcess({"nft", "add", "chain", "inet", kTable, kChain,
              "{ type filter hook input priority 0 ; policy accept ; }"});
}

// Deletes every rule of our chain whose comment is `name`. A missing table or
// chain means there is nothing to delete.
void deleteRule(const std::string& name) {
  auto listing = runProcess({"nft", "-a", "list", "chain", "inet", kTable, kChain});
  if (listing.error) return;
  const std::string marker = "comment \"" + name + "\"";
  const std::string handleTag = "# handle ";
  std::istringstream lines(listing.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(marker) == std::string::npos) continue;
    auto pos = line.rfind(handleTag);
    if (pos == std::string::npos) continue;
    std::string handle = line.substr(pos + handleTag.size());
    runProcess({"nft", "delete", "rule", "inet", kTable, kChain, "handle", handle});
  }
}

}  // namespace

void osConfigureNetwork(const std::string& adapterName, const std::string& virtualIP) {
  log::line("[UP] Configurando firewall y dirección IP en Windows");
  ensureChain();
  deleteRule(kRuleVirtualNetwork);
  deleteRule(kRuleWireGuardPort);
  runProcess({"nft", "add", "rule", "inet", kTable, kChain, "ip", "daddr", kVirtualNetwork, "accept",
              "comment", std::string("\"") + kRuleVirtualNetwork + "\""});
  runProcess({"nft", "add", "rule", "inet", kTable, kChain, "udp", "dport",
              std::to_string(kWireGuardPort), "accept", "comment",
              std::string("\"") + kRuleWireGuardPort + "\""});

  // A static address with a /24 mask replaces whatever the adapter had.
  runProcess({"ip", "-4", "address", "flush", "dev", adapterName});
  auto outcome = runProcess({"ip", "address", "add", virtualIP + "/24", "dev", adapterName});
  if (!outcome.error) outcome = runProcess({"ip", "link", "set", "dev", adapterName, "up"});
  if (outcome.error) {
    log::line("[UP] Error configurando IP: " + *outcome.error + ", output: " + outcome.output);
  } else {
    log::line("[UP] IP configurada correctamente");
  }
}

void osCleanupNetwork() {
  deleteRule(kRuleVirtualNetwork);
  deleteRule(kRuleWireGuardPort);
}

void osExtractDLL() {
  // Nothing to carry on Linux: the TUN driver is part of the kernel.
  std::error_code ec;
  auto dir = executableDir().value_or(std::filesystem::current_path(ec));
  std::filesystem::current_path(dir, ec);
}

}  // namespace velmoriad::daemon
