#include "tervane_driver/udp_receiver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>

#include "tervane_driver/console.hpp"
#include "tervane_driver/ipv4_address.hpp"

namespace tervane_driver {

namespace {

// Local date and time without zero padding, e.g. 2024-3-5 9:7:2.
std::string localTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::snprintf(text, sizeof(text), "%d-%d-%d %d:%d:%d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// Whether `descriptor` is readable now.
bool isReadable(int descriptor) {
  if (descriptor < 0) {
    return false;
  }
  pollfd event{descriptor, POLLIN, 0};
  return poll(&event, 1, 0) == 1 && (event.revents & POLLIN) != 0;
}

// The kernel's drop count that came with a datagram (SO_RXQ_OVFL), or -1 when none came: the
// kernel adds it only once it has dropped a datagram.
int64_t dropCountOf(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
        c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
      uint32_t count = 0;
      std::memcpy(&count, CMSG_DATA(c), sizeof(count));
      return count;
    }
  }
  return -1;
}

}  // namespace

UdpReceiver::UdpReceiver(uint16_t port, const std::string& device_ip, bool add_multicast,
                         const std::string& group_ip, int stop_descriptor, LogSink& log)
    : port(port), log_sink(&log), accept_any_sender(device_ip.empty()), stop_fd(stop_descriptor) {
  // An address that does not parse leaves 0.0.0.0, which no sender has, so
  // nothing is accepted rather than everything. Read as the launch parameter
  // was checked: "127.0.0.05" is the device 127.0.0.5.
  if (!accept_any_sender) {
    if (const std::optional<ipv4::Octets> parsed = ipv4::parse(device_ip)) {
      std::memcpy(&device_address, parsed->data(), parsed->size());
    }
  }

  sockfd = socket(AF_INET, SOCK_DGRAM, 0);
  if (sockfd == -1) {
    log.systemError("socket", errno);
    return;
  }

  // Members of a multicast group share its port, so they need address reuse. Without a group
  // it would let another socket bind the same port and take the datagrams meant for this one:
  // a second driver, or any local user, would silently receive the device's stream.
  if (add_multicast) {
    int reuse = 1;
    if (setsockopt(sockfd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) == -1) {
      log.systemError("setsockopt error!\n", errno);
      return;
    }
  }

  // Datagrams that arrive while the reading thread is held up wait in the receive queue, and
  // those that find it full are dropped. The kernel's default queue (212992 bytes, charged at
  // 2304 bytes per 1206-byte datagram) lasts 8 ms at the device's rate, less than a busy host
  // can keep a thread from running. The kernel grants at most net.core.rmem_max (doubled for
  // its bookkeeping); a smaller grant or a refusal leaves the queue smaller, never the socket
  // unusable, so the result is not checked.
  const int receive_buffer = kReceiveBufferBytes;
  setsockopt(sockfd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  // Those drops are counted by the kernel, and handed over with each datagram received after
  // one, for the diagnostics.
  const int report_drops = 1;
  if (setsockopt(sockfd, SOL_SOCKET, SO_RXQ_OVFL, &report_drops, sizeof(report_drops)) == 0) {
    kernel_drops = 0;
  }

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(sockfd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == -1) {
    log.systemError("bind", errno);
    return;
  }
  open = true;

  if (add_multicast) {
    ip_mreq group{};
    // A group that does not parse is the broadcast address, which no socket can join: the
    // join fails and ends the process as for any other group that cannot be joined.
    const std::optional<ipv4::Octets> group_address = ipv4::parse(group_ip);
    group.imr_multiaddr.s_addr = htonl(INADDR_NONE);
    if (group_address) {
      std::memcpy(&group.imr_multiaddr.s_addr, group_address->data(), group_address->size());
    }
    group.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(sockfd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) < 0) {
      log.systemError("Adding multicast group error ", errno);
      close(sockfd);
      std::exit(1);
    }
    log.plainLine("Adding multicast group...OK.");
  }

  if (fcntl(sockfd, F_SETFL, O_NONBLOCK | O_ASYNC) < 0) {
    log.systemError("non-block", errno);
  }
}

UdpReceiver::~UdpReceiver() {
  if (sockfd != -1) {
    close(sockfd);
  }
}

int UdpReceiver::receive(uint8_t* data) {
  pollfd fds[2];
  fds[0].fd = sockfd;
  fds[0].events = POLLIN;
  // Polled beside the socket, so that a process that is ending is not held
  // up, nor its console written to, by a wait that began before.
  fds[1].fd = stop_fd;
  fds[1].events = POLLIN;
  sockaddr_in sender{};

  // A descriptor of -1 is ignored by poll, so a receiver whose set-up failed
  // waits the full time like one that nobody sends to.
  while (true) {
    fds[0].revents = 0;
    fds[1].revents = 0;
    const int ready = poll(fds, 2, kPollTimeoutMs);
    if (ready < 0) {
      if (errno != EINTR) {
        log_sink->line(console::kRed, "poll() error: ", std::strerror(errno));
      }
      return 1;
    }
    if (fds[1].revents != 0) {
      return 1;
    }
    if (ready == 0) {
      // The stop may have come just as the wait ran out.
      if (!isReadable(stop_fd)) {
        log_sink->line(console::kYellow, localTimeText(), " tervane poll() timeout, port: ", port);
      }
      return 1;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      log_sink->line(console::kRed, "poll() reports tervane error");
      return 1;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      break;
    }
  }

  // A longer datagram is cut to its first kPacketSize bytes and still counts.
  iovec buffer{data, kPacketSize};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof(sender);
  message.msg_iov = &buffer;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  const ssize_t received = recvmsg(sockfd, &message, 0);
  if (received >= 0) {
    const int64_t drops = dropCountOf(message);
    if (drops >= 0) {
      kernel_drops.store(drops, std::memory_order_relaxed);
    }
  }
  if (received != static_cast<ssize_t>(kPacketSize)) {
    return 1;
  }
  if (accept_any_sender || sender.sin_addr.s_addr == device_address) {
    return 0;
  }
  return 1;
}

}  // namespace tervane_driver
