// The least a relay can do: read datagrams in batches with recvmmsg and send
// each, unchanged, to one fixed address with sendmmsg. Its rate is the
// ceiling against which the relay's forwarding rate is measured.
//   minimal_forwarder LISTEN_PORT DEST_PORT   (both on 127.0.0.1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Reads datagrams on a loopback port and sends each one on, unchanged, to another loopback port,
// batching both directions; it runs until the process is killed.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: minimal_forwarder PUERTO_ESCUCHA PUERTO_DESTINO\n");
    return 2;
  }
  // Up to 64 datagrams are taken per receive call, each into its own 2048-byte buffer; a longer
  // datagram keeps only its first 2048 bytes.
  constexpr std::size_t kBatch = 64, kMax = 2048;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // 4 << 20 is 4 MiB, asked for both directions so bursts can queue in the kernel; the kernel may
  // grant a different size.
  int bufferSize = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  sockaddr_in local{}, dest{};
  local.sin_family = dest.sin_family = AF_INET;
  local.sin_addr.s_addr = dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  dest.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind");
    return 1;
  }
  std::vector<std::array<char, kMax>> buffers(kBatch);
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> in{}, out{};
  std::array<sockaddr_in, kBatch> from{};
  while (true) {
    // Every slot is rebuilt on each pass: the previous send shortened iov_len to that datagram's
    // length, and recvmmsg writes msg_len and msg_namelen back into these headers.
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {buffers[i].data(), kMax};
      in[i] = {};
      in[i].msg_hdr.msg_name = &from[i];
      in[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      in[i].msg_hdr.msg_iov = &iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_WAITFORONE blocks until one datagram is queued, then takes whatever else is already
    // queued without waiting, so n is between 1 and 64.
    int n = ::recvmmsg(fd, in.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) {
      // The send reuses the receive buffer, cut to the received length, so the bytes go out
      // unchanged and are never copied; the sender's address left in `from` is not used.
      iov[i].iov_len = in[i].msg_len;
      out[i] = {};
      out[i].msg_hdr.msg_name = &dest;
      out[i].msg_hdr.msg_namelen = sizeof dest;
      out[i].msg_hdr.msg_iov = &iov[i];
      out[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = 0;
    // sendmmsg may send fewer than asked, so the loop resumes at the first unsent message; on an
    // error or zero the rest of the batch is dropped and the next receive begins.
    while (sent < n) {
      int m = ::sendmmsg(fd, out.data() + sent, static_cast<unsigned>(n - sent), 0);
      if (m <= 0) break;
      sent += m;
    }
  }
}
