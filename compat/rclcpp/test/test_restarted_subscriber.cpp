// A subscriber process that is killed and started again, as a crashed viewer is, must receive
// from a publisher that went on publishing all along. The new process takes the dead one's
// participant id and so its shared-memory port name, while this process still has the dead
// one's port open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/string.hpp"
#include "test_support.hpp"

using sensor_msgs::msg::PointCloud2;
using std_msgs::msg::String;
using test_support::Process;
using namespace std::chrono_literals;

namespace {

bool waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(RestartedSubscriber, EachSubscriberStartedAfterAKilledOneReceives) {
  constexpr int kRestarts = 10;
  constexpr auto kReceiveTimeout = 10s;
  rclcpp::init(0, nullptr);
  char tmpl[] = "/tmp/restarted_subscriber_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  {
    auto node = std::make_shared<rclcpp::Node>("talker");
    auto texts = node->create_publisher<String>("chatter", 10);
    auto clouds = node->create_publisher<PointCloud2>("cloud", 10);
    // Full frames of the device at its rate, as the driver sends them, and a string between
    // them that tells when a subscriber receives.
    const PointCloud2 frame = test_support::makeCloud(166000, 1);
    std::atomic<bool> publishing{true};
    std::thread talker([&] {
      for (uint64_t i = 0; publishing; ++i) {
        String s;
        s.data = "text " + std::to_string(i);
        texts->publish(s);
        if (i % 5 == 0) clouds->publish(frame);
        std::this_thread::sleep_for(20ms);
      }
    });

    auto receiver = [&](int round) {
      return std::make_unique<Process>(std::vector<std::string>{
          TRANSPORT_PEER, "receive", dir + "/received" + std::to_string(round)});
    };
    std::unique_ptr<Process> current = receiver(0);
    const bool first_received = waitForFile(dir + "/received0", kReceiveTimeout);
    EXPECT_TRUE(first_received) << "the first subscriber received nothing";

    std::vector<int> silent;
    for (int round = 1; first_received && round <= kRestarts; ++round) {
      // The next one starts at once, so it finds what the killed one left in shared memory.
      current->signal(SIGKILL);
      current->wait();
      current = receiver(round);
      if (!waitForFile(dir + "/received" + std::to_string(round), kReceiveTimeout)) {
        silent.push_back(round);
      }
    }
    std::string rounds;
    for (int r : silent) rounds += " " + std::to_string(r);
    EXPECT_TRUE(silent.empty()) << silent.size() << " of " << kRestarts
                                << " restarted subscribers received nothing within "
                                << kReceiveTimeout.count() << " s, restarts" << rounds;

    current->signal(SIGTERM);
    EXPECT_EQ(current->wait(), 0);
    publishing = false;
    talker.join();
  }
  rclcpp::shutdown();
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
