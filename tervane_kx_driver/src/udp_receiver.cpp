#include "tervane_driver/udp_receiver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  prepareSlots();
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

  // Datagrams are read in batches after a rest, so each keeps the time the kernel received it.
  // Without it (never refused on Linux) a datagram has the time its batch was read.
  const int timestamps = 1;
  setsockopt(sockfd, SOL_SOCKET, SO_TIMESTAMPNS, &timestamps, sizeof(timestamps));

  if (fcntl(sockfd, F_SETFL, O_NONBLOCK | O_ASYNC) < 0) {
    log.systemError("non-block", errno);
  }
}

void UdpReceiver::prepareSlots() {
  for (std::size_t i = 0; i < kBatchSize; ++i) {
    vectors[i].iov_base = slots[i].data.data();
    vectors[i].iov_len = kPacketSize;
    msghdr& message = headers[i].msg_hdr;
    message.msg_name = &slots[i].sender;
    message.msg_iov = &vectors[i];
    message.msg_iovlen = 1;
    message.msg_control = slots[i].control.data();
  }
}

UdpReceiver::~UdpReceiver() {
  if (sockfd != -1) {
    close(sockfd);
  }
}

int UdpReceiver::receive(uint8_t* data) {
  if (batch_next == batch_count && takeBatch() != 0) {
    return 1;
  }
  const Slot& slot = slots[batch_next];
  mmsghdr& header = headers[batch_next];
  ++batch_next;
  const int64_t drops = dropCountOf(header.msg_hdr);
  if (drops >= 0) {
    kernel_drops.store(drops, std::memory_order_relaxed);
  }
  // A longer datagram is cut to its first kPacketSize bytes and still counts.
  const std::size_t length = std::min<std::size_t>(header.msg_len, kPacketSize);
  std::memcpy(data, slot.data.data(), length);
  arrival_ns = slotArrival(header);
  if (length != kPacketSize) {
    return 1;
  }
  if (accept_any_sender || slot.sender.sin_addr.s_addr == device_address) {
    return 0;
  }
  return 1;
}

int UdpReceiver::takeBatch() {
  batch_count = 0;
  batch_next = 0;
  // While datagrams keep coming, rest out the batch interval first, unless the last batch
  // filled every slot and more are surely queued. The rest is a wait on the stop descriptor,
  // which ends it early; without a rest it checks for the stop alone, so that a datagram is
  // left queued once the process is stopping.
  timespec rest{0, 0};
  if (flowing && !batch_full) {
    const auto now = std::chrono::steady_clock::now();
    const auto due = batch_time + kBatchInterval;
    if (due > now) {
      const auto nanoseconds =
          std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
      rest.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
      rest.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    }
  }
  pollfd stop{stop_fd, POLLIN, 0};
  if (ppoll(&stop, 1, &rest, nullptr) > 0) {
    flowing = false;
    return 1;
  }
  if (readQueued()) {
    return 0;
  }
  // Nothing queued: wait for the next datagram as for the first.
  if (!waitReadable()) {
    return 1;
  }
  return readQueued() ? 0 : 1;
}

bool UdpReceiver::readQueued() {
  batch_time = std::chrono::steady_clock::now();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  batch_realtime_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  for (std::size_t i = 0; i < kBatchSize; ++i) {
    msghdr& message = headers[i].msg_hdr;
    message.msg_namelen = sizeof(sockaddr_in);
    message.msg_controllen = slots[i].control.size();
    message.msg_flags = 0;
  }
  const int count =
      recvmmsg(sockfd, headers.data(), static_cast<unsigned>(kBatchSize), MSG_DONTWAIT, nullptr);
  flowing = count > 0;
  batch_full = count == static_cast<int>(kBatchSize);
  batch_count = count > 0 ? static_cast<std::size_t>(count) : 0;
  return flowing;
}

bool UdpReceiver::waitReadable() {
  pollfd fds[2];
  fds[0].fd = sockfd;
  fds[0].events = POLLIN;
  // Polled beside the socket, so that a process that is ending is not held
  // up, nor its console written to, by a wait that began before.
  fds[1].fd = stop_fd;
  fds[1].events = POLLIN;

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
      return false;
    }
    if (fds[1].revents != 0) {
      return false;
    }
    if (ready == 0) {
      // The stop may have come just as the wait ran out.
      if (!isReadable(stop_fd)) {
        log_sink->line(console::kYellow, localTimeText(), " tervane poll() timeout, port: ", port);
      }
      return false;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      log_sink->line(console::kRed, "poll() reports tervane error");
      return false;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      return true;
    }
  }
}

int64_t UdpReceiver::slotArrival(const mmsghdr& header) const {
  // The kernel's control messages are read in place; nothing in them is written.
  auto* message = const_cast<msghdr*>(&header.msg_hdr);
  for (cmsghdr* control = CMSG_FIRSTHDR(message); control != nullptr;
       control = CMSG_NXTHDR(message, control)) {
    if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SCM_TIMESTAMPNS &&
        control->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(control), sizeof(stamp));
      return static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
    }
  }
  // Without the kernel's time, the time the batch was taken.
  return batch_realtime_ns;
}

}  // namespace tervane_driver
