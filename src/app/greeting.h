#pragma once
// The greeting to the relay before the tunnel starts: it tells the relay which
// room, role, key and UDP token the sender's public endpoint belongs to. It is
// sent from the tunnel's own port (51820) so that the NAT mapping the relay
// learns is the one the tunnel will use.
#include <string>

namespace velmoriad::app {

// Sends "Velmoriad_HELLO:<code>:<role>:<public key>:<udp token>" five times to
// `relayAddress` ("host:port"), 10 ms apart. Failures are only logged. Returns
// `relayAddress` unchanged, the endpoint for the room's peers.
std::string perforarCGNAT(const std::string& relayAddress, const std::string& roomCode,
                          const std::string& role, const std::string& publicKey,
                          const std::string& udpToken);

}  // namespace velmoriad::app
