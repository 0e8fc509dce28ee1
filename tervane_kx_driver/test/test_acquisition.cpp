// The acquisition loop on a node of the test's own, with a scripted packet
// source: retries, end of input, both stamp sources, the packet-loss check
// and its topic. Runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/int64.hpp>
#include <thread>
#include <vector>

#include "node_test_peer.hpp"
#include "packet_builder.hpp"
#include "tervane_driver/input.hpp"
#include "tervane_driver/tervane_driver.hpp"

using namespace std::chrono_literals;
using tervane_driver::internals;
using tervane_driver::tervaneDriver;
using tervane_driver::TervaneKxPacket;
using tervane_driver::testing::PacketBuilder;

namespace {

// Plays back a script of results; a 0 delivers the next scripted packet.
class ScriptedInput : public tervane_driver::Input {
 public:
  // Both scripts are copied into deques so they can be consumed from the front, one entry per
  // call. `after` is the answer once the results run out: -1 reads as the end of input, 1 as
  // another try.
  explicit ScriptedInput(std::vector<int> results,
                         std::vector<std::array<uint8_t, 1206>> packets = {}, int after = -1)
      : Input(2368),
        results_(results.begin(), results.end()),
        packets_(packets.begin(), packets.end()),
        after_(after) {}

  // The call is counted before the script is looked at, so calls past its end count too. The
  // buffer is written just when the result is 0 and a packet is left; a 0 with no packet left
  // reports success and leaves the buffer as it was.
  int getPacket(std::unique_ptr<TervaneKxPacket>& packet) override {
    ++calls;
    if (results_.empty()) {
      return after_;
    }
    const int result = results_.front();
    results_.pop_front();
    if (result == 0 && !packets_.empty()) {
      std::memcpy(packet->data.data(), packets_.front().data(), 1206);
      packets_.pop_front();
    }
    return result;
  }

  // Atomic because the poll thread raises it while the test thread reads it.
  std::atomic<int> calls{0};

 private:
  std::deque<int> results_;
  std::deque<std::array<uint8_t, 1206>> packets_;
  int after_;
};

// Runs `step` between checks, so a test can spin a node while it waits. The condition is tested
// before the clock: one that already holds returns true without a step or a sleep. False means the
// timeout passed first.
template <typename Predicate>
bool eventually(Predicate done, const std::function<void()>& step,
                std::chrono::seconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    step();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Decoded {
  builtin_interfaces::msg::Time stamp;
  double current_packet_time;
  uint8_t first_byte;
};

class Acquisition : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  void SetUp() override {
    node = std::make_shared<tervaneDriver>();
    ASSERT_TRUE(node->loadParameters());
    // Records what the decoder would be given.
    internals(node).packet_process = [this](const std::unique_ptr<TervaneKxPacket>& packet) {
      // The packet is lent by reference, so the values are copied out here. current_packet_time is
      // read inside the callback, which shows that it was already set when the packet was handed
      // on.
      decoded.push_back({packet->stamp, internals(node).path.current_packet_time, packet->data[0]});
    };
  }

  void TearDown() override {
    // The stop flag goes up before the join, or the join would wait for a loop that has no reason
    // to end. This also covers a test left early by a failed ASSERT, since destroying a joinable
    // std::thread terminates the process.
    internals(node).stop_requested = true;
    if (poll_thread.joinable()) {
      poll_thread.join();
    }
  }

  // Puts the script in place of the node's own packet source and returns it as well, so the test
  // can read the call count.
  std::shared_ptr<ScriptedInput> source(std::vector<int> results,
                                        std::vector<std::array<uint8_t, 1206>> packets = {},
                                        int after = -1) {
    auto input = std::make_shared<ScriptedInput>(results, packets, after);
    internals(node).msop_input = input;
    return input;
  }

  std::shared_ptr<tervaneDriver> node;
  std::vector<Decoded> decoded;
  std::thread poll_thread;
};

TEST_F(Acquisition, RetriesUntilAPacketAndEndsTheCycleAtTheEndOfInput) {
  PacketBuilder packet;
  packet.bytes[0] = 0x42;
  // The first polling() takes four results: three 1s that are retried, then the 0 that delivers
  // the packet. The -1 stays in the script for the second polling(), which must return false and
  // decode nothing more.
  auto input = source({1, 1, 1, 0, -1}, {packet.bytes});
  EXPECT_TRUE(node->polling());
  EXPECT_EQ(input->calls.load(), 4);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].first_byte, 0x42);
  EXPECT_FALSE(node->polling());
  EXPECT_EQ(decoded.size(), 1u);
}

TEST_F(Acquisition, DeviceTimeStampsThePacket) {
  internals(node).time_synchronization = true;
  struct Case {
    std::array<uint8_t, 10> bytes;
    int32_t sec;
    uint32_t nanosec;
  };
  // In the first row the leading six bytes are calendar fields, one per byte, ending in 3 h 4 min
  // 5 s. In the second, 0xFF is followed by seconds in big-endian order: 0x6593A000 is 1704173568.
  // The last four bytes are nanoseconds in both, so 0x64 gives 100.
  const Case cases[] = {
      {{0x18, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00, 0x64}, 1704164645, 100},
      {{0xFF, 0x00, 0x65, 0x93, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x01}, 1704173568, 1},
  };
  std::vector<std::array<uint8_t, 1206>> packets;
  for (const Case& c : cases) {
    PacketBuilder packet;
    packet.timeBytes(c.bytes);
    packets.push_back(packet.bytes);
  }
  source({0, 0}, packets);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(node->polling());
    EXPECT_EQ(decoded[i].stamp.sec, cases[i].sec);
    EXPECT_EQ(decoded[i].stamp.nanosec, cases[i].nanosec);
    // Exact comparison of doubles works here because the expected value goes through the same
    // rclcpp::Time conversion to seconds.
    EXPECT_EQ(decoded[i].current_packet_time,
              rclcpp::Time(cases[i].sec, cases[i].nanosec, RCL_SYSTEM_TIME).seconds());
  }
  // Checked as an integer: near 1.7e9 seconds a double moves in steps of about 240 ns, so it would
  // lose the final 1 ns.
  EXPECT_EQ(internals(node).packet_time.nanoseconds(), 1704173568000000001LL);
}

TEST_F(Acquisition, WithoutDeviceTimeTheNodeClockStampsAtReception) {
  internals(node).time_synchronization = false;
  PacketBuilder packet;
  // A valid device time is put into the packet on purpose. Had it been used, the stamp would lie
  // far outside the before and after readings.
  packet.timeBytes({0x18, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00, 0x64});
  source({0}, {packet.bytes});
  const double before = node->now().seconds();
  ASSERT_TRUE(node->polling());
  const double after = node->now().seconds();
  ASSERT_EQ(decoded.size(), 1u);
  const double stamp = rclcpp::Time(decoded[0].stamp).seconds();
  EXPECT_EQ(decoded[0].current_packet_time, stamp);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST_F(Acquisition, TheLoopRestsOnceNoPacketWillCome) {
  // With an empty script the source answers -1 from the first call on.
  auto input = source({}, {}, -1);
  poll_thread = std::thread([this] { node->pollThread(); });
  // At one attempt per 100 ms this window holds about five calls; the upper bound of 20 leaves
  // room for a slow machine and still catches a loop without a rest.
  std::this_thread::sleep_for(500ms);
  // About one attempt per 100 ms, not a spinning core.
  EXPECT_LE(input->calls.load(), 20);
  EXPECT_GE(input->calls.load(), 1);
  internals(node).stop_requested = true;
  poll_thread.join();
}

TEST_F(Acquisition, AStopRequestEndsTheWaitForASilentDevice) {
  auto input = source({}, {}, 1);
  poll_thread = std::thread([this] { node->pollThread(); });
  // More than ten calls show that the thread is inside its retries before the stop is requested.
  // Nothing needs spinning here, hence the empty step.
  ASSERT_TRUE(eventually([&] { return input->calls.load() > 10; }, [] {}));
  internals(node).stop_requested = true;
  // This join is part of the check: if the retry loop overlooked the stop flag, the test would
  // hang here.
  poll_thread.join();
  EXPECT_TRUE(decoded.empty());
}

class PacketLoss : public Acquisition {
 protected:
  void SetUp() override {
    Acquisition::SetUp();
    internals(node).packet_loss_pub =
        node->create_publisher<std_msgs::msg::Int64>("packet_loss", 10);
    probe = std::make_shared<rclcpp::Node>("loss_probe");
    subscription = probe->create_subscription<std_msgs::msg::Int64>(
        "packet_loss", 10, [this](std::shared_ptr<std_msgs::msg::Int64> message) {
          std::lock_guard<std::mutex> lock(mutex);
          totals.push_back(message->data);
        });
    // Messages published before the subscription is matched would not reach the probe, so
    // discovery is waited for first.
    ASSERT_TRUE(eventually([this] { return subscription->get_publisher_count() > 0; },
                           [this] { rclcpp::spin_some(probe); }));
    internals(node).path.conversion = tervane_driver::Conversion::kSpherical;
  }

  // The flag picks both the layout the builder writes and the method that reads it, so the two
  // cannot disagree.
  void feed(uint64_t counter, bool double_echo) {
    PacketBuilder built(double_echo);
    built.counter(counter);
    auto packet = std::make_unique<TervaneKxPacket>();
    std::memcpy(packet->data.data(), built.data(), 1206);
    if (double_echo) {
      node->packetProcessDouble(packet);
    } else {
      node->packetProcessSingle(packet);
    }
  }

  // The result of the wait is not looked at: after a timeout the totals received so far are
  // returned, and the caller's comparison shows what is missing.
  std::vector<int64_t> waitForTotals(std::size_t count) {
    eventually(
        [&] {
          // The lock ends with this predicate. The subscription callback takes the same mutex
          // during spin_some, so holding it across the step would deadlock.
          std::lock_guard<std::mutex> lock(mutex);
          return totals.size() >= count;
        },
        [this] { rclcpp::spin_some(probe); });
    std::lock_guard<std::mutex> lock(mutex);
    return totals;
  }

  std::shared_ptr<rclcpp::Node> probe;
  std::shared_ptr<rclcpp::Subscription<std_msgs::msg::Int64>> subscription;
  std::mutex mutex;
  std::vector<int64_t> totals;
};

TEST_F(PacketLoss, TheRunningTotalGoesOutAtEachGap) {
  internals(node).packet_loss = true;
  // The first counter just sets the reference. From 7 to 9 one packet is missing, total 1; 9 to 20
  // runs without a gap; from 20 to 24 three are missing, total 4. Two messages go out, not one per
  // packet.
  for (const uint64_t counter : {7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 24}) {
    feed(counter, false);
  }
  EXPECT_EQ(waitForTotals(2), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(internals(node).path.total_packet_loss, 4);
  // The double-echo counter is six bytes wide, wrapping at 16 bits all the same.
  for (const uint64_t counter : {70000, 70002, 5}) {
    feed(counter, true);
  }
  // The last counter was 24, so 70000 adds 70000 - 24 - 1 = 69975, and 70002 adds one more. For
  // the final 5, even 5 + 65536 = 65541 is below 70002, so no fifth total is listed.
  EXPECT_EQ(waitForTotals(4), (std::vector<int64_t>{1, 4, 4 + 69975, 4 + 69975 + 1}));
}

TEST_F(PacketLoss, NoCounterIsReadWhileTheCheckIsOff) {
  internals(node).packet_loss = false;
  feed(10, false);
  feed(13, false);
  EXPECT_EQ(internals(node).path.last_packet_number, -1);
  EXPECT_EQ(internals(node).path.total_packet_loss, 0);
  internals(node).packet_loss = true;
  // Counter 20 is the first one read, so it becomes the reference and neither the gap from 10 to
  // 13 nor the one from 13 to 20 is counted. Going on to 22 loses one packet.
  feed(20, false);
  feed(22, false);
  // The first message is this gap's: nothing went out before it.
  EXPECT_EQ(waitForTotals(1), (std::vector<int64_t>{1}));
}

}  // namespace
