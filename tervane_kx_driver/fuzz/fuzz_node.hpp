// One driver node per fuzzer process, wired as the node wires itself, with its
// packet sources replaced by ones that deliver the fuzzer's packets.
//
// The node creates DDS participants and sends its configuration commands to
// 127.0.0.1, so the process has to run in a network namespace of its own with
// only loopback up (scripts/fuzz and the tests do that); it refuses to start
// anywhere else.
#ifndef TERVANE_DRIVER_FUZZ__FUZZ_NODE_HPP_
#define TERVANE_DRIVER_FUZZ__FUZZ_NODE_HPP_

#include <net/if.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <vector>

#include "node_test_peer.hpp"
#include "tervane_driver/input.hpp"
#include "tervane_driver/tervane_driver.hpp"
#include "tervane_driver/thread_pool.hpp"

namespace tervane_fuzz {

using tervane_driver::internals;
using tervane_driver::tervaneDriver;
using tervane_driver::TervaneKxPacket;

inline constexpr std::size_t kPacketSize = tervaneDriver::kPacketSize;
// Where the node's configuration commands go.
inline constexpr const char* kDeviceAddress = "127.0.0.1";

inline void requireIsolation() {
  struct if_nameindex* interfaces = if_nameindex();
  bool only_lo = interfaces != nullptr;
  for (struct if_nameindex* i = interfaces; only_lo && i->if_index != 0; ++i) {
    only_lo = std::strcmp(i->if_name, "lo") == 0;
  }
  if (interfaces != nullptr) {
    if_freenameindex(interfaces);
  }
  if (!only_lo) {
    std::fprintf(stderr,
                 "this fuzz target starts a driver node: run it in a network namespace of its "
                 "own with only lo up (unshare -n), as scripts/fuzz does\n");
    std::exit(2);
  }
}

// A packet source that plays a script: each packet in turn, optionally after
// one "nothing this time" answer, then "no packet will come".
class ScriptedInput : public tervane_driver::Input {
 public:
  ScriptedInput() : Input(0) {}

  // `packets` must stay valid until the script has been played.
  void load(std::vector<const uint8_t*> packets, bool answer_again_first) {
    packets_ = std::move(packets);
    next_ = 0;
    again_first_ = answer_again_first;
    again_given_ = false;
  }

  std::size_t delivered() const { return next_; }

  int getPacket(std::unique_ptr<TervaneKxPacket>& packet) override {
    if (next_ >= packets_.size()) {
      return -1;
    }
    if (again_first_ && !again_given_) {
      again_given_ = true;
      return 1;
    }
    again_given_ = false;
    std::memcpy(packet->data.data(), packets_[next_++], kPacketSize);
    return 0;
  }

 private:
  std::vector<const uint8_t*> packets_;
  std::size_t next_ = 0;
  bool again_first_ = false;
  bool again_given_ = false;
};

// The node as initialize() leaves it just before it reads the first data
// packet: parameters loaded, publishers and services created, packet sources
// made, and the device-information thread started. The sources replay a file
// that cannot be opened, so that thread ends at once; it is joined here and
// the fuzzer then drives every stage itself.
inline tervaneDriver* wiredNode(std::vector<rclcpp::Parameter> parameters) {
  requireIsolation();
  if (!rclcpp::ok()) {
    rclcpp::init(0, nullptr);
  }
  parameters.emplace_back("pcap", std::string("/nonexistent/tervane_fuzz.pcap"));
  parameters.emplace_back("device_ip", std::string(kDeviceAddress));
  // Kept for the whole process: the fuzzer ends it with exit().
  auto* node = new tervaneDriver(rclcpp::NodeOptions().parameter_overrides(parameters));
  if (!node->loadParameters() || !node->createRosIO()) {
    std::fprintf(stderr, "cannot set up the driver node\n");
    std::exit(2);
  }
  internals(*node).difop_thread->join();
  return node;
}

// Returns once every task queued on the node's pool before the call has run.
// Each of the pool's two workers is held by one fence until both are held, so
// neither can still be inside an earlier task.
inline void drainPool(tervane_driver::ThreadPool& pool) {
  constexpr int kWorkers = 2;  // as the node starts its pool
  std::mutex mutex;
  std::condition_variable all_held;
  int held = 0;
  auto fence = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    ++held;
    all_held.notify_all();
    all_held.wait(lock, [&] { return held == kWorkers; });
  };
  std::vector<std::future<void>> fences;
  for (int i = 0; i < kWorkers; ++i) {
    fences.push_back(pool.enqueue(fence));
  }
  for (auto& f : fences) {
    f.wait();
  }
}

}  // namespace tervane_fuzz

#endif  // TERVANE_DRIVER_FUZZ__FUZZ_NODE_HPP_
