// Sockets on loopback for the UDP tests: a free port to listen on, datagrams
// from a chosen 127.0.0.x sender, and whether anything could leave the machine.
#ifndef TERVANE_DRIVER_TEST__UDP_PEER_HPP_
#define TERVANE_DRIVER_TEST__UDP_PEER_HPP_

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace udp_peer {

inline sockaddr_in address(const std::string& ip, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + ip);
  }
  return addr;
}

// A port that nobody on this host uses right now; other tests run in
// parallel, so fixed ports would clash.
inline uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = address("0.0.0.0", 0);
  socklen_t len = sizeof(addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free UDP port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// Sends one datagram from `from_ip` (any port) to `to_ip`:`port`.
inline void send(const std::string& from_ip, const std::string& to_ip, uint16_t port,
                 const std::vector<uint8_t>& bytes) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in local = address(from_ip, 0);
  const sockaddr_in remote = address(to_ip, port);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    throw std::runtime_error("cannot bind a sender to " + from_ip);
  }
  const ssize_t sent = sendto(fd, bytes.data(), bytes.size(), 0,
                              reinterpret_cast<const sockaddr*>(&remote), sizeof(remote));
  close(fd);
  if (sent != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot send to " + to_ip);
  }
}

// The next datagram on `fd` within `timeout_ms`, whole; empty when none came. What a device
// stand-in reads the driver's commands with.
inline std::vector<uint8_t> nextDatagram(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return {};
  std::vector<uint8_t> buffer(70000);
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  buffer.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return buffer;
}

// True when loopback is the only network interface, as in a namespace the
// test made itself: only there may a test send to an address off the machine.
inline bool onlyLoopback() {
  struct if_nameindex* interfaces = if_nameindex();
  if (interfaces == nullptr) {
    return false;
  }
  bool only_lo = true;
  for (struct if_nameindex* i = interfaces; i->if_index != 0; ++i) {
    if (std::string(i->if_name) != "lo") {
      only_lo = false;
    }
  }
  if_freenameindex(interfaces);
  return only_lo;
}

}  // namespace udp_peer

#endif  // TERVANE_DRIVER_TEST__UDP_PEER_HPP_
