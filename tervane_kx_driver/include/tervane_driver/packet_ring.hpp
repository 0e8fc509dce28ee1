// A bounded first-in-first-out ring of packet messages, all allocated when it is made, between
// one side that must never wait (the acquisition thread, a subscription callback) and one that
// may (a publishing thread, the acquisition waiting for its next packet). A full ring drops
// what is pushed and counts it: the pushing side never waits for the other.
#ifndef TERVANE_DRIVER__PACKET_RING_HPP_
#define TERVANE_DRIVER__PACKET_RING_HPP_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "tervane_kx_driver/msg/tervane_kx_packet.hpp"

namespace tervane_driver {

class PacketRing {
 public:
  using Packet = tervane_kx_driver::msg::TervaneKxPacket;

  // At least one slot.
  explicit PacketRing(std::size_t capacity) : slots(capacity > 0 ? capacity : 1) {}

  PacketRing(const PacketRing&) = delete;
  PacketRing& operator=(const PacketRing&) = delete;

  // Copies `packet` into the next free slot (the message holds fixed arrays only, so nothing is
  // allocated); false, with the packet counted as dropped, when every slot is taken or the ring
  // is closed.
  bool push(const Packet& packet) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed || count == slots.size()) {
        ++dropped;
        return false;
      }
      slots[(first + count) % slots.size()] = packet;
      ++count;
    }
    ready.notify_one();
    return true;
  }

  // Waits up to `timeout` for the oldest packet and gives it to `take(const Packet&)`, which runs
  // under the ring's lock and should do no more than copy it. False when none came in time or
  // the ring is closed.
  template <typename Take>
  bool pop(Take&& take, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!ready.wait_for(lock, timeout, [this] { return closed || count > 0; }) || closed) {
      return false;
    }
    std::forward<Take>(take)(static_cast<const Packet&>(slots[first]));
    first = (first + 1) % slots.size();
    --count;
    return true;
  }

  // Wakes every wait; from now on nothing is pushed or popped.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
    }
    ready.notify_all();
  }

  bool isClosed() const {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
  }

  // Packets refused by push so far.
  uint64_t drops() const {
    std::lock_guard<std::mutex> lock(mutex);
    return dropped;
  }

  std::size_t capacity() const { return slots.size(); }

 private:
  mutable std::mutex mutex;
  std::condition_variable ready;
  std::vector<Packet> slots;
  std::size_t first = 0;
  std::size_t count = 0;
  uint64_t dropped = 0;
  bool closed = false;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__PACKET_RING_HPP_
