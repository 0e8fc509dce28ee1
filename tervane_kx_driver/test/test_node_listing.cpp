// The configuration listing, byte for byte, on a node of the test's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <vector>

#include "tervane_driver/tervane_driver.hpp"

namespace {

class NodeListing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  static std::string listingOf(const std::vector<rclcpp::Parameter>& overrides) {
    auto node = std::make_shared<tervane_driver::tervaneDriver>(
        rclcpp::NodeOptions().parameter_overrides(overrides));
    EXPECT_TRUE(node->loadParameters());
    testing::internal::CaptureStdout();
    node->outputParameters();
    return testing::internal::GetCapturedStdout();
  }
};

const std::string kBlue = "\033[1m\033[34m";
const std::string kCyan = "\033[1m\033[36m";
const std::string kReset = "\033[0m\n";

std::string blue(const std::string& text) { return kBlue + text + kReset; }
std::string cyan(const std::string& text) { return kCyan + text + kReset; }

std::string defaultListing(const std::string& group_line) {
  return blue("******** KX3300 ROS2 driver version: 1.0.5 ********") + blue("dump file: ") +
         blue("packet rate: 11111") + blue("add multicast: 0") + blue("use time service: 0") +
         blue("packet loss check: 0") + blue("min range: 0.3") + blue("max range: 150") +
         blue("scan start angle: -60") + blue("scan end angle: 60") + blue("frame id: laser_link") +
         blue("pointcloud topic: tervane_point_cloud") +
         cyan("Accepting packets from IP address: 192.168.1.200") + group_line +
         cyan("Opening UDP socket msop port: 2368") + cyan("Opening UDP socket difop port: 2369");
}

}  // namespace

TEST_F(NodeListing, DefaultsWithoutLaunchValues) { EXPECT_EQ(listingOf({}), defaultListing("")); }

// The QoS parameters are not part of the listing, whatever their values.
TEST_F(NodeListing, QosValuesLeaveTheListingAsItIs) {
  EXPECT_EQ(listingOf({rclcpp::Parameter("cloud_reliability", "best_effort"),
                       rclcpp::Parameter("cloud_depth", 1),
                       rclcpp::Parameter("fault_code_reliability", "best_effort"),
                       rclcpp::Parameter("fault_code_depth", 1000)}),
            defaultListing(""));
}

TEST_F(NodeListing, MulticastAddsTheGroupLineBeforeThePorts) {
  std::string expected = defaultListing(cyan("Opening UDP socket: group address: 234.2.3.2"));
  const std::string off = blue("add multicast: 0");
  expected.replace(expected.find(off), off.size(), blue("add multicast: 1"));
  EXPECT_EQ(listingOf({rclcpp::Parameter("add_multicast", true)}), expected);
}

TEST_F(NodeListing, LaunchValuesInTheStreamsDefaultFormat) {
  const std::string listing = listingOf({
      rclcpp::Parameter("pcap", std::string("/data/run 1.pcap")),
      rclcpp::Parameter("packet_rate", 1234.5678),
      rclcpp::Parameter("min_range", 0.05),
      rclcpp::Parameter("max_range", 1e7),
      rclcpp::Parameter("scan_start_angle", -180),
      rclcpp::Parameter("packet_loss", true),
      rclcpp::Parameter("device_ip", std::string("")),
      rclcpp::Parameter("msop_port", 0),
      rclcpp::Parameter("difop_port", 65535),
  });
  for (const std::string& line :
       {blue("dump file: /data/run 1.pcap"), blue("packet rate: 1234.57"), blue("min range: 0.05"),
        blue("max range: 1e+07"), blue("scan start angle: -180"), blue("packet loss check: 1"),
        cyan("Accepting packets from IP address: "), cyan("Opening UDP socket msop port: 0"),
        cyan("Opening UDP socket difop port: 65535")}) {
    EXPECT_NE(listing.find(line), std::string::npos) << line;
  }
}

// The extremes that are still taken; the address is listed as it was given.
TEST_F(NodeListing, ValuesAtTheLimitsAreListedAsGiven) {
  const std::string listing = listingOf({
      rclcpp::Parameter("packet_rate", 1.0),
      rclcpp::Parameter("scan_start_angle", INT64_C(-2147483648)),
      rclcpp::Parameter("scan_end_angle", INT64_C(2147483647)),
      rclcpp::Parameter("device_ip", std::string("192.168.001.200")),
  });
  for (const std::string& line : {blue("packet rate: 1"), blue("scan start angle: -2147483648"),
                                  blue("scan end angle: 2147483647"),
                                  cyan("Accepting packets from IP address: 192.168.001.200")}) {
    EXPECT_NE(listing.find(line), std::string::npos) << line;
  }
}
