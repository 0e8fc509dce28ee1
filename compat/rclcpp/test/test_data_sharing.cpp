// Clouds through data sharing between processes that ask for it (TERVANE_COMPAT_DATA_SHARING=1),
// and through the transport towards one that does not: this test shares, transport_peer's
// echo shares or not.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "test_support.hpp"

using sensor_msgs::msg::PointCloud2;
using test_support::Process;
using test_support::spinUntil;

namespace {

size_t sharingSegments() {
  size_t count = 0;
  if (DIR* d = opendir("/dev/shm")) {
    while (const dirent* e = readdir(d)) {
      count += std::string(e->d_name).rfind("fast_datasharing_", 0) == 0;
    }
    closedir(d);
  }
  return count;
}

class DataSharing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read once, at this process's first endpoint.
    setenv("TERVANE_COMPAT_DATA_SHARING", "1", 1);
    rclcpp::init(0, nullptr);
  }
  static void TearDownTestSuite() { rclcpp::shutdown(); }
};

TEST_F(DataSharing, CloudsArriveWholeWhetherOrNotThePeerShares) {
  const struct {
    const char* name;
    bool peer_shares;
    size_t segments;  // a pool per writer and a notification per reader that share
  } cases[] = {{"both share", true, 4}, {"the peer does not", false, 2}};
  const uint32_t sizes[] = {1, 130000, 330000};  // up to 10.6 MB
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.peer_shares) {
      setenv("TERVANE_COMPAT_DATA_SHARING", "1", 1);
    } else {
      unsetenv("TERVANE_COMPAT_DATA_SHARING");
    }
    auto node = std::make_shared<rclcpp::Node>("sharing_client");
    std::vector<PointCloud2::SharedPtr> clouds;
    auto cloud_pub = node->create_publisher<PointCloud2>("in_cloud", 10);
    auto cloud_sub = node->create_subscription<PointCloud2>(
        "out_cloud", 10, [&](const PointCloud2::SharedPtr& msg) { clouds.push_back(msg); });
    Process echo({TRANSPORT_PEER, "echo"});
    ASSERT_TRUE(spinUntil(node, [&] {
      return cloud_pub->get_subscription_count() == 1 && cloud_sub->get_publisher_count() == 1;
    }));
    for (uint32_t i = 0; i < 3; ++i) {
      const PointCloud2 sent = test_support::makeCloud(sizes[i], i);
      // A sharing reader that opens the writer's pool after the writer matched it starts at
      // the pool's end: send again until the echo is back.
      auto back = [&] {
        for (const auto& cloud : clouds) {
          if (*cloud == sent) return true;
        }
        return false;
      };
      for (int attempt = 0; attempt < 50 && !back(); ++attempt) {
        cloud_pub->publish(sent);
        spinUntil(node, back, std::chrono::milliseconds(200));
      }
      EXPECT_TRUE(back()) << "cloud " << i;
    }
    EXPECT_EQ(sharingSegments(), c.segments);
    echo.signal(SIGTERM);
    EXPECT_EQ(echo.wait(), 0);
  }
  EXPECT_EQ(sharingSegments(), 0u) << "every endpoint removes its segment as it closes";
}

}  // namespace
