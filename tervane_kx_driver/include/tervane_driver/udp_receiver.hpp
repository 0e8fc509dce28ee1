// Reception of device packets on one UDP port, without any ROS dependency:
// InputSocket wraps it for the node, and tests drive it directly.
#ifndef TERVANE_DRIVER__UDP_RECEIVER_HPP_
#define TERVANE_DRIVER__UDP_RECEIVER_HPP_

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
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
  // Datagrams taken from the queue by one system call. At five times the device's rate one
  // batch interval brings about 45.
  static constexpr std::size_t kBatchSize = 64;
  // After a batch the receiver rests this long before it takes the next: at the device's rate
  // it wakes once for about eight packets rather than once for each, and a packet that arrives
  // just after a batch waits at most this long (plus the timer's slack) before it is handed on.
  static constexpr std::chrono::microseconds kBatchInterval{700};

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

  // Hands on the next datagram, in arrival order, as `data` (kPacketSize bytes), waiting up
  // to kPollTimeoutMs when none is queued. 0: `data` holds a whole packet from the device (or
  // from anyone when no device address was given). 1: nothing usable this time; `data` may
  // hold a rejected datagram. `data` is left untouched when the wait ended because of the stop.
  // The queue is read in batches of up to kBatchSize datagrams, kBatchInterval apart while
  // datagrams keep coming; the stop is checked before each batch is taken.
  int receive(uint8_t* data);

  // When the datagram last handed on by receive arrived, in nanoseconds of the system clock
  // since 1970: the kernel's receive time, so that a packet read in a batch keeps its own.
  int64_t arrivalNanoseconds() const { return arrival_ns; }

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

  // One datagram of a batch: its bytes (a longer one cut to kPacketSize), sender and the
  // kernel's receive time.
  struct Slot {
    std::array<uint8_t, kPacketSize> data;
    sockaddr_in sender;
    alignas(cmsghdr) std::array<unsigned char, 64> control;
  };
  // Takes the next batch into the slots: 0 when it holds at least one datagram, 1 when the
  // wait ended without one (silence, the stop, an error).
  int takeBatch();
  // Reads what is queued, without waiting; true when that was at least one datagram.
  bool readQueued();
  // Waits up to kPollTimeoutMs for a datagram; false, after its line if any, when none came.
  bool waitReadable();
  void prepareSlots();
  int64_t slotArrival(const mmsghdr& header) const;

  std::array<Slot, kBatchSize> slots{};
  std::array<mmsghdr, kBatchSize> headers{};
  std::array<iovec, kBatchSize> vectors{};
  std::size_t batch_count = 0;
  std::size_t batch_next = 0;
  // Whether the last batch held datagrams (the stream is flowing), and when it was taken.
  bool flowing = false;
  bool batch_full = false;
  std::chrono::steady_clock::time_point batch_time{};
  int64_t batch_realtime_ns = 0;
  int64_t arrival_ns = 0;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__UDP_RECEIVER_HPP_
