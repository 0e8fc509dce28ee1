// Reception of device packets on one UDP port, without any ROS dependency:
// InputSocket wraps it for the node, and tests drive it directly.
#ifndef TERVANE_DRIVER__UDP_RECEIVER_HPP_
#define TERVANE_DRIVER__UDP_RECEIVER_HPP_

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tervane_driver/log_sink.hpp"
#include "tervane_driver/protocol.hpp"
#include "tervane_driver/run_flag.hpp"

namespace tervane_driver {

class UdpReceiver {
 public:
  static constexpr std::size_t kPacketSize = protocol::kPacketSize;
  static constexpr int kPollTimeoutMs = 2000;
  // Receive queue asked of the kernel: granted in full (doubled), it holds about 3600 packets,
  // a third of a second at the device's rate.
  static constexpr int kReceiveBufferBytes = 4 << 20;

  // Never throws for a socket failure: each failed step is reported to `log`
  // as a system error and leaves a receiver that is not open, whose every wait
  // times out. A multicast group that cannot be joined ends the process with
  // status 1. Every wait also ends, silently, once `stop_descriptor` is
  // readable (-1: nothing but the socket ends it). `log` outlives the receiver.
  UdpReceiver(uint16_t port, const std::string& device_ip, bool add_multicast,
              const std::string& group_ip, int stop_descriptor = stopDescriptor(),
              LogSink& log = consoleSink());
  ~UdpReceiver();

  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  // Waits up to kPollTimeoutMs for one datagram and receives it straight into
  // `data` (kPacketSize bytes). 0: `data` holds a whole packet from the
  // device (or from anyone when no device address was given). 1: nothing
  // usable this time; `data` may hold a rejected datagram.
  // `data` is left untouched when the wait ended because of the stop.
  int receive(uint8_t* data);

  // False when the socket could not be made or bound: nothing can ever arrive.
  bool isOpen() const { return open; }

  // Datagrams the kernel dropped on this socket because its receive queue was full, as of the
  // latest datagram received (the kernel's count, 32 bits wide); -1 when the kernel does not
  // report them. Safe to call from any thread.
  int64_t kernelDrops() const { return kernel_drops.load(std::memory_order_relaxed); }

 private:
  uint16_t port;
  LogSink* log_sink;
  bool accept_any_sender;
  int sockfd = -1;
  int stop_fd = -1;
  bool open = false;
  in_addr_t device_address = 0;  // network byte order
  std::atomic<int64_t> kernel_drops{-1};
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__UDP_RECEIVER_HPP_
