// The relay against the real server process: greetings, routing by mac1 and
// receiver index, and everything it must drop.
#include <gtest/gtest.h>

#include <thread>

#include "server_harness.h"

namespace velmoriad::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// How long a datagram that should not arrive is waited for. Forwarding on
// loopback takes well under a millisecond.
constexpr auto kQuiet = 250ms;

// One member: its keys, its UDP socket, and what the server gave it.
struct Member {
  Identity id = newIdentity();
  std::unique_ptr<UdpPeer> udp = std::make_unique<UdpPeer>();
  std::string code, role, udpToken;

  void greet(const std::string& token) { udp->sendToRelay(greeting(code, role, id.publicKeyBase64, token)); }
};

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    server = ServerProcess::start();
    ASSERT_TRUE(server) << "velmoriad-server did not start";
  }

  Member createRoom() {
    Member m;
    auto r = api.post("/crear", jugador(m.id, "host"));
    EXPECT_EQ(r.status, 200);
    m.code = r.body.value("codigo", "");
    m.udpToken = r.body.value("udp_token", "");
    lastAdminToken = r.body.value("admin_token", "");
    m.role = "HOST";
    return m;
  }
  Member joinRoom(const std::string& code) {
    Member m;
    auto r = api.post("/unirse/" + code, jugador(m.id, "guest"));
    EXPECT_EQ(r.status, 200);
    m.code = code;
    m.udpToken = r.body.value("udp_token", "");
    m.role = "CLIENTE";
    return m;
  }
  // Greets with the right token and waits until the room shows the endpoint.
  void greetAndWait(Member& m) {
    m.greet(m.udpToken);
    std::string expected = "127.0.0.1:" + std::to_string(m.udp->port());
    ASSERT_TRUE(waitForState(api, m.code, [&](const Reply& r) {
      auto rec = findMember(r.body, m.id.publicKeyBase64);
      return rec && (*rec)["endpoint"] == expected;
    })) << "greeting of " << m.role << " was not recorded";
  }

  // `to` receives exactly `datagram`, and the others nothing.
  static void expectOnly(Member& to, const Bytes& datagram, std::vector<Member*> others) {
    auto got = to.udp->receiveOne(2s);
    ASSERT_TRUE(got) << "nothing arrived";
    EXPECT_EQ(*got, datagram);
    for (auto* other : others) EXPECT_TRUE(other->udp->receiveFor(kQuiet).empty()) << "arrived at a bystander";
    EXPECT_TRUE(to.udp->receiveFor(kQuiet).empty()) << "arrived twice";
  }
  static void expectNobody(std::vector<Member*> members) {
    for (auto* m : members) EXPECT_TRUE(m->udp->receiveFor(kQuiet).empty()) << "a dropped datagram arrived";
  }

  // A full handshake between a and b through the relay, returning the indices
  // (a's, b's) that transport datagrams then carry.
  std::pair<std::uint32_t, std::uint32_t> handshake(Member& a, Member& b, std::uint32_t ia, std::uint32_t ib) {
    Bytes init = initiation(ia, b.id.publicKey);
    a.udp->sendToRelay(init);
    auto got = b.udp->receiveOne(2s);
    EXPECT_TRUE(got && *got == init);
    Bytes resp = response(ib, ia);
    b.udp->sendToRelay(resp);
    got = a.udp->receiveOne(2s);
    EXPECT_TRUE(got && *got == resp);
    return {ia, ib};
  }

  std::unique_ptr<ServerProcess> server;
  ApiClient api;
  std::string lastAdminToken;  // of the room createRoom() made last
};

TEST_F(Relay, InARoomOfThreeEachDatagramReachesTheOneMemberItIsFor) {
  Member host = createRoom();
  Member c1 = joinRoom(host.code), c2 = joinRoom(host.code);
  for (auto* m : {&host, &c1, &c2}) greetAndWait(*m);

  // An initiation reaches the member whose key its mac1 was made for.
  Bytes init = initiation(0x11111111, c2.id.publicKey);
  c1.udp->sendToRelay(init);
  expectOnly(c2, init, {&host, &c1});

  Bytes resp = response(0x22222222, 0x11111111);
  c2.udp->sendToRelay(resp);
  expectOnly(c1, resp, {&host, &c2});

  // Transport datagrams follow their receiver index, both ways.
  Bytes toC2 = transport(0x22222222, 64);
  c1.udp->sendToRelay(toC2);
  expectOnly(c2, toC2, {&host, &c1});
  Bytes toC1 = transport(0x11111111, 1344);
  c2.udp->sendToRelay(toC1);
  expectOnly(c1, toC1, {&host, &c2});

  // The host's own handshake with c1 is kept apart from c1's with c2.
  Bytes hostInit = initiation(0x33333333, c1.id.publicKey);
  host.udp->sendToRelay(hostInit);
  expectOnly(c1, hostInit, {&host, &c2});
  Bytes c1Resp = response(0x44444444, 0x33333333);
  c1.udp->sendToRelay(c1Resp);
  expectOnly(host, c1Resp, {&c1, &c2});
  Bytes toHost = transport(0x33333333);
  c1.udp->sendToRelay(toHost);
  expectOnly(host, toHost, {&c1, &c2});
  Bytes toC1FromHost = transport(0x44444444);
  host.udp->sendToRelay(toC1FromHost);
  expectOnly(c1, toC1FromHost, {&host, &c2});

  // A cookie reply goes by its receiver index too.
  Bytes cookie = cookieReply(0x11111111);
  c2.udp->sendToRelay(cookie);
  expectOnly(c1, cookie, {&host, &c2});
}

TEST_F(Relay, DatagramsFromSourcesNobodyGreetedAreDropped) {
  Member host = createRoom();
  Member guest = joinRoom(host.code);
  greetAndWait(host);
  greetAndWait(guest);
  handshake(guest, host, 0xA1, 0xB2);

  // Same kinds of datagram, same indices, from a socket that never greeted.
  UdpPeer stranger;
  stranger.sendToRelay(transport(0xB2));
  stranger.sendToRelay(transport(0xA1));
  stranger.sendToRelay(initiation(0xC3, host.id.publicKey));
  stranger.sendToRelay(cookieReply(0xA1));
  expectNobody({&host, &guest});

  // A member whose greeting never arrived is such a source as well.
  Member silent = joinRoom(host.code);
  silent.udp->sendToRelay(initiation(0xD4, host.id.publicKey));
  silent.udp->sendToRelay(transport(0xA1));
  expectNobody({&host, &guest});
}

TEST_F(Relay, AGreetingWithAWrongTokenIsIgnored) {
  Member host = createRoom();
  Member guest = joinRoom(host.code);
  greetAndWait(host);

  Member other = createRoom();  // a token that is real, but another member's
  for (const std::string& token : {std::string("falso"), other.udpToken, host.udpToken}) {
    guest.greet(token);
  }
  // Malformed greetings with the right token do not count either.
  guest.udp->sendToRelay(greeting(host.code, "INVITADO", guest.id.publicKeyBase64, guest.udpToken));
  guest.udp->sendToRelay(greeting(host.code, "CLIENTE", guest.id.publicKeyBase64, guest.udpToken) + ":extra");
  // Let the relay take everything in, then look: no endpoint, nothing routed.
  std::this_thread::sleep_for(kQuiet);
  auto state = api.get("/estado/" + host.code);
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ((*findMember(state.body, guest.id.publicKeyBase64))["endpoint"], "");
  guest.udp->sendToRelay(initiation(0x51, host.id.publicKey));
  expectNobody({&host, &guest});

  // The right token is accepted.
  greetAndWait(guest);
  Bytes init = initiation(0x52, host.id.publicKey);
  guest.udp->sendToRelay(init);
  expectOnly(host, init, {&guest});
}

TEST_F(Relay, TwoRoomsAreIsolated) {
  Member hostA = createRoom();
  Member guestA = joinRoom(hostA.code);
  Member hostB = createRoom();
  Member guestB = joinRoom(hostB.code);
  for (auto* m : {&hostA, &guestA, &hostB, &guestB}) greetAndWait(*m);
  handshake(guestB, hostB, 0x1000, 0x2000);

  // An initiation for a member of the other room goes nowhere.
  guestA.udp->sendToRelay(initiation(0x3000, hostB.id.publicKey));
  // Indices learned in room B mean nothing in room A.
  guestA.udp->sendToRelay(transport(0x2000));
  guestA.udp->sendToRelay(transport(0x1000));
  guestA.udp->sendToRelay(cookieReply(0x1000));
  guestA.udp->sendToRelay(response(0x3001, 0x1000));
  expectNobody({&hostA, &guestA, &hostB, &guestB});

  // Room B still works, and room A on its own indices too, even the same ones.
  Bytes b = transport(0x2000);
  guestB.udp->sendToRelay(b);
  expectOnly(hostB, b, {&hostA, &guestA, &guestB});
  handshake(guestA, hostA, 0x1000, 0x2000);
  Bytes a = transport(0x2000);
  guestA.udp->sendToRelay(a);
  expectOnly(hostA, a, {&hostB, &guestA, &guestB});
}

TEST_F(Relay, MalformedAndOversizedDatagramsAreDropped) {
  Member host = createRoom();
  Member guest = joinRoom(host.code);
  greetAndWait(host);
  greetAndWait(guest);
  handshake(guest, host, 0x77, 0x88);

  auto withReserved = [](Bytes b) { b[2] = 1; return b; };
  auto resized = [](Bytes b, std::size_t n) { b.resize(n); return b; };
  const struct {
    const char* name;
    Bytes datagram;
  } cases[] = {
      {"initiation one byte long", resized(initiation(0x90, host.id.publicKey), 149)},
      {"initiation one byte short", resized(initiation(0x90, host.id.publicKey), 147)},
      {"initiation with a mac1 for no member", initiation(0x90, newIdentity().publicKey)},
      {"response of the wrong size", resized(response(0x91, 0x88), 93)},
      {"cookie reply of the wrong size", resized(cookieReply(0x88), 65)},
      {"transport shorter than a tag", resized(transport(0x88), 31)},
      {"transport beyond the largest datagram", transport(0x88, 3000)},
      {"reserved bytes set", withReserved(transport(0x88))},
      {"unknown type", [] { Bytes b = transport(0x88); b[0] = 5; return b; }()},
      {"empty-looking", Bytes{4}},
      {"unknown receiver index", transport(0x99)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guest.udp->sendToRelay(c.datagram);
    expectNobody({&host, &guest});
  }
  // The largest datagram that is carried.
  Bytes big = transport(0x88, 2048 - 16);
  guest.udp->sendToRelay(big);
  expectOnly(host, big, {&guest});
}

TEST_F(Relay, AMemberThatLeavesIsForgotten) {
  Member host = createRoom();
  std::string adminToken = lastAdminToken;
  Member stays = joinRoom(host.code), leaves = joinRoom(host.code);
  for (auto* m : {&host, &stays, &leaves}) greetAndWait(*m);
  handshake(stays, leaves, 0x501, 0x502);
  handshake(leaves, host, 0x503, 0x504);

  ASSERT_EQ(api.del("/cerrar/" + host.code + "?pubkey=" + q(leaves.id.publicKeyBase64)).status, 200);
  stays.udp->sendToRelay(transport(0x502));               // its index
  stays.udp->sendToRelay(initiation(0x505, leaves.id.publicKey));  // its key
  leaves.udp->sendToRelay(transport(0x504));              // its own datagrams
  leaves.udp->sendToRelay(initiation(0x506, host.id.publicKey));
  expectNobody({&host, &stays, &leaves});

  // Greeting again with its old token does not bring it back.
  leaves.greet(leaves.udpToken);
  std::this_thread::sleep_for(50ms);
  leaves.udp->sendToRelay(transport(0x504));
  expectNobody({&host, &stays});

  // Closing the room forgets everyone left in it.
  handshake(stays, host, 0x507, 0x508);
  ASSERT_EQ(api.del("/cerrar/" + host.code + "?admin_token=" + q(adminToken)).status, 200);
  stays.udp->sendToRelay(transport(0x508));
  host.udp->sendToRelay(transport(0x507));
  stays.udp->sendToRelay(initiation(0x509, host.id.publicKey));
  expectNobody({&host, &stays, &leaves});
}

TEST_F(Relay, AMemberGreetingFromANewAddressIsReachedThere) {
  Member host = createRoom();
  Member guest = joinRoom(host.code);
  greetAndWait(host);
  greetAndWait(guest);
  handshake(guest, host, 0x601, 0x602);

  // Its NAT gave it a new port: it greets again from there.
  auto oldSocket = std::move(guest.udp);
  guest.udp = std::make_unique<UdpPeer>();
  greetAndWait(guest);
  Bytes toGuest = transport(0x601);
  host.udp->sendToRelay(toGuest);
  auto got = guest.udp->receiveOne(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, toGuest);
  EXPECT_TRUE(oldSocket->receiveFor(kQuiet).empty()) << "sent to the old address";
  // The old address is no longer a member's.
  oldSocket->sendToRelay(transport(0x602));
  expectNobody({&host, &guest});
  Bytes fromNew = transport(0x602);
  guest.udp->sendToRelay(fromNew);
  expectOnly(host, fromNew, {&guest});
}

// A member quiet over HTTP but carrying tunnel traffic through the relay is alive.
TEST(RelayLiveness, RelayTrafficKeepsAMemberInItsRoom) {
  auto server = ServerProcess::start({"--member-timeout-ms", "1500", "--client-address-header", "X-Real-IP"});
  ASSERT_TRUE(server);
  ApiClient api;
  const httplib::Headers fromHost = {{"X-Real-IP", "198.51.100.1"}};
  Identity host = newIdentity(), talker = newIdentity(), mute = newIdentity();
  auto created = api.post("/crear", jugador(host, "h"), fromHost);
  std::string code = created.body["codigo"];
  auto joinedTalker = api.post("/unirse/" + code, jugador(talker, "t"), {{"X-Real-IP", "198.51.100.2"}});
  auto joinedMute = api.post("/unirse/" + code, jugador(mute, "m"), {{"X-Real-IP", "198.51.100.3"}});
  UdpPeer talkerUdp;
  talkerUdp.sendToRelay(greeting(code, "CLIENTE", talker.publicKeyBase64, joinedTalker.body["udp_token"]));

  bool muteGone = false;
  for (int i = 0; i < 80 && !muteGone; ++i) {
    talkerUdp.sendToRelay(transport(0x1234));  // a keepalive to a peer not yet known
    auto state = api.get("/estado/" + code, fromHost);
    ASSERT_EQ(state.status, 200);
    muteGone = !findMember(state.body, mute.publicKeyBase64);
    EXPECT_TRUE(findMember(state.body, talker.publicKeyBase64)) << "a member carrying traffic was dropped";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(muteGone);
}

}  // namespace
}  // namespace velmoriad::test
