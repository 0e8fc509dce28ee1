// Publication of completed frames on a node of the test's own: the message a
// frame becomes, the stamp rule, the device-information gate, and frames
// decoded, handed over and published through the node's pool. Runs in a
// network namespace of its own.
#include <gtest/gtest.h>
#include <pcl_conversions/pcl_conversions.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <string>
#include <thread>
#include <vector>

#include "node_test_peer.hpp"
#include "packet_builder.hpp"
#include "tervane_driver/coordinate_conversion.hpp"
#include "tervane_driver/firing.hpp"
#include "tervane_driver/point_types.hpp"
#include "tervane_driver/tervane_driver.hpp"
#include "tervane_driver/thread_pool.hpp"

using namespace std::chrono_literals;
using sensor_msgs::msg::PointCloud2;
using tervane_driver::internals;
using tervane_driver::PointXYZIRT;
using tervane_driver::tervaneDriver;
using tervane_driver::testing::PacketBuilder;

namespace {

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

class Publication : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  void SetUp() override {
    node = std::make_shared<tervaneDriver>(rclcpp::NodeOptions().parameter_overrides(
        {rclcpp::Parameter("frame_id", std::string("kx_test_frame"))}));
    ASSERT_TRUE(node->loadParameters());
    const std::string topic =
        std::string("clouds_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    internals(node).pointcloud_pub = node->create_publisher<PointCloud2>(topic, 10);
    probe = std::make_shared<rclcpp::Node>("cloud_probe");
    subscription = probe->create_subscription<PointCloud2>(
        topic, 10, [this](std::shared_ptr<PointCloud2> message) {
          std::lock_guard<std::mutex> lock(mutex);
          clouds.push_back(message);
        });
    ASSERT_TRUE(eventually([this] { return subscription->get_publisher_count() > 0; },
                           [this] { rclcpp::spin_some(probe); }));
  }

  std::size_t received() {
    std::lock_guard<std::mutex> lock(mutex);
    return clouds.size();
  }

  bool receive(std::size_t count) {
    return eventually([this, count] { return received() >= count; },
                      [this] { rclcpp::spin_some(probe); });
  }

  std::shared_ptr<PointCloud2> cloud(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return clouds.at(i);
  }

  // Hands a cloud over as the decoder does, without a task.
  void handOver(std::shared_ptr<tervane_driver::PointCloudXYZIRT> completed, double stamp_time) {
    std::lock_guard<std::mutex> lock(internals(node).path.cloud_mutex);
    internals(node).path.publish_cloud = std::move(completed);
    internals(node).path.publish_stamp_time = stamp_time;
    internals(node).path.publish_pending = true;
  }

  void bindSingle(bool mirror) {
    internals(node).packet_process =
        [this](const std::unique_ptr<tervane_driver::TervaneKxPacket>& p) {
          node->packetProcessSingle(p);
        };
    internals(node).path.conversion =
        mirror ? tervane_driver::Conversion::kMirror : tervane_driver::Conversion::kSpherical;
  }

  void feed(const PacketBuilder& built, double time) {
    auto packet = std::make_unique<tervane_driver::TervaneKxPacket>();
    std::memcpy(packet->data.data(), built.data(), 1206);
    internals(node).path.current_packet_time = time;
    internals(node).packet_process(packet);
  }

  std::shared_ptr<tervaneDriver> node;
  std::shared_ptr<rclcpp::Node> probe;
  std::shared_ptr<rclcpp::Subscription<PointCloud2>> subscription;
  std::mutex mutex;
  std::vector<std::shared_ptr<PointCloud2>> clouds;
};

std::shared_ptr<tervane_driver::PointCloudXYZIRT> cloudOf(std::size_t n) {
  auto cloud = std::make_shared<tervane_driver::PointCloudXYZIRT>();
  auto other = std::make_shared<tervane_driver::PointCloudXYZIRT>();
  for (std::size_t i = 0; i < n; ++i) {
    tervane_driver::Firing f;
    f.intensity = static_cast<float>(i);
    f.ring = static_cast<int32_t>(i % 4);
    f.time = 0.001 * static_cast<double>(i);
    tervane_driver::appendPoint(*cloud, *other, {1.0 * i, 2.0, -3.0}, f);
  }
  return cloud;
}

TEST_F(Publication, AFrameBecomesOneRowOfThirtyTwoBytePoints) {
  internals(node).difop_ready = true;
  const auto frame = cloudOf(5);
  handOver(frame, 1700000000.5);
  node->publishPointCloud();
  ASSERT_TRUE(receive(1));
  const PointCloud2& m = *cloud(0);
  EXPECT_EQ(m.header.frame_id, "kx_test_frame");
  EXPECT_EQ(m.header.stamp.sec, 1700000000);
  EXPECT_EQ(m.header.stamp.nanosec, 500000000u);
  EXPECT_EQ(m.height, 1u);
  EXPECT_EQ(m.width, 5u);
  EXPECT_EQ(m.point_step, 32u);
  EXPECT_EQ(m.row_step, 160u);
  EXPECT_FALSE(m.is_bigendian);
  EXPECT_TRUE(m.is_dense);
  ASSERT_EQ(m.data.size(), 160u);
  EXPECT_EQ(std::memcmp(m.data.data(), frame->points.data(), 160), 0);
  const std::vector<std::pair<std::string, uint8_t>> fields = {
      {"x", 7}, {"y", 7}, {"z", 7}, {"intensity", 7}, {"ring", 4}, {"timestamp", 7}};
  const uint32_t offsets[] = {0, 4, 8, 16, 20, 24};
  ASSERT_EQ(m.fields.size(), fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(m.fields[i].name, fields[i].first);
    EXPECT_EQ(m.fields[i].datatype, fields[i].second);
    EXPECT_EQ(m.fields[i].offset, offsets[i]);
    EXPECT_EQ(m.fields[i].count, 1u);
  }
}

TEST_F(Publication, StampsCountedFrom1900AreMovedTo1970AndEmptyFramesGoOut) {
  internals(node).difop_ready = true;
  handOver(cloudOf(0), 3900000000.0);
  node->publishPointCloud();
  ASSERT_TRUE(receive(1));
  const PointCloud2& m = *cloud(0);
  EXPECT_EQ(m.header.stamp.sec, 1691011200);
  EXPECT_EQ(m.header.stamp.nanosec, 0u);
  EXPECT_EQ(m.width, 0u);
  EXPECT_EQ(m.height, 1u);
  EXPECT_TRUE(m.data.empty());
}

// Frame after frame, growing and shrinking, the message is what pcl::toROSMsg
// makes of the frame as one row, with the node's frame id and the frame's stamp,
// and nothing of an earlier frame is left in it. The frame's bytes are lent to the
// message for the publication and come back: the frame keeps its storage and its
// points, and the node's message holds none of them.
TEST_F(Publication, EveryFrameIsWhatToROSMsgMakesOfItAndKeepsItsStorage) {
  internals(node).difop_ready = true;
  const std::size_t sizes[] = {1000, 10, 0, 1500, 999, 1500, 3};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    auto frame = cloudOf(sizes[i]);
    frame->is_dense = i % 2 == 0;
    const tervane_driver::PointCloudXYZIRT before = *frame;
    const tervane_driver::PointXYZIRT* storage = frame->points.data();
    handOver(frame, 1700000000.0 + static_cast<double>(i));
    node->publishPointCloud();
    ASSERT_TRUE(receive(i + 1));

    PointCloud2 expected;
    pcl::toROSMsg(tervane_driver::toPcl(before), expected);
    expected.header.frame_id = "kx_test_frame";
    expected.header.stamp.sec = 1700000000 + static_cast<int32_t>(i);
    expected.header.stamp.nanosec = 0;
    EXPECT_EQ(*cloud(i), expected);

    std::lock_guard<std::mutex> lock(internals(node).path.cloud_mutex);
    EXPECT_EQ(frame->points.data(), storage);
    ASSERT_EQ(frame->size(), sizes[i]);
    EXPECT_TRUE(
        std::equal(frame->points.begin(), frame->points.end(), before.points.begin(),
                   [](const tervane_driver::PointXYZIRT& a, const tervane_driver::PointXYZIRT& b) {
                     return std::memcmp(&a, &b, sizeof(a)) == 0;
                   }));
    EXPECT_TRUE(internals(node).cloud_message.data.empty());
  }
}

TEST_F(Publication, NothingGoesOutWithoutDeviceInformation) {
  handOver(cloudOf(3), 10.0);
  node->publishPointCloud();  // difop_ready is clear: dropped
  internals(node).difop_ready = true;
  handOver(cloudOf(7), 20.0);
  node->publishPointCloud();
  // One writer's messages arrive in order, so the first one received would
  // be the dropped frame had it been sent.
  ASSERT_TRUE(receive(1));
  EXPECT_EQ(cloud(0)->width, 7u);
  EXPECT_EQ(cloud(0)->header.stamp.sec, 20);
}

// Records 0 to 148 with the record number in the intensity; the distortion
// conversion, as for a device that does not correct it itself.
PacketBuilder scanPacket(std::initializer_list<int> markers = {}) {
  PacketBuilder packet;
  for (int n = 0; n < 149; ++n) {
    packet.record(n, static_cast<uint16_t>(n * 7), n % 4, -n, 10000 + n, static_cast<uint8_t>(n));
  }
  for (const int n : markers) {
    packet.marker(n);
  }
  return packet;
}

TEST_F(Publication, DecodedFramesArePublishedThroughThePool) {
  internals(node).difop_ready = true;
  bindSingle(true);
  feed(scanPacket(), 100.0);
  feed(scanPacket({20}), 100.0009);
  ASSERT_TRUE(receive(1));
  const PointCloud2& m = *cloud(0);
  EXPECT_EQ(m.width, 149u + 20u);
  const double marker_time = 100.0 + 20 * ((100.0009 - 100.0) * 0.006711409);
  const int64_t stamp_ns = static_cast<int64_t>(marker_time * 1e9);
  EXPECT_EQ(m.header.stamp.sec, stamp_ns / 1000000000);
  EXPECT_EQ(m.header.stamp.nanosec, static_cast<uint32_t>(stamp_ns % 1000000000));

  // Record 37 of the first packet, converted here by the formula itself.
  tervane_driver::Firing f;
  f.azimuth = 37 * 7 * 0.01;
  f.vertical_angle = -37 * 0.01;
  f.distance = static_cast<double>(static_cast<float>(10037) * 0.001f);
  f.ring = 37 % 4;
  f.intensity = 37;
  f.time = 100.0;  // the first packet has no predecessor: a zero step
  const PointXYZIRT expected = tervane_driver::mirrorPoint(
      f, internals(node).path.cos_table.data(), internals(node).path.sin_table.data(),
      internals(node).path.tilt_cos.data(), internals(node).path.tilt_sin.data(), 6.37f);
  PointXYZIRT got;
  std::memcpy(&got, m.data.data() + 37 * 32, 32);
  EXPECT_EQ(got.x, expected.x);
  EXPECT_EQ(got.y, expected.y);
  EXPECT_EQ(got.z, expected.z);
  EXPECT_EQ(got.ring, 1);
  EXPECT_EQ(got.intensity, 37.0f);
  EXPECT_EQ(got.timestamp, 100.0f);
}

TEST_F(Publication, EachFrameIsPublishedAtMostOnce) {
  internals(node).difop_ready = true;
  bindSingle(false);
  // Both workers are held, so the tasks of two hand-overs wait in the queue.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 2; ++i) {
    internals(node).thread_pool->enqueue([released] { released.wait(); });
  }
  feed(scanPacket({10}), 1.0);
  feed(scanPacket({30}), 1.001);
  release.set_value();
  ASSERT_TRUE(receive(1));
  // Only the newer frame goes out; the older one was replaced before any
  // task ran.
  EXPECT_EQ(cloud(0)->width, 138u + 30u);
  // A later frame follows directly: no second copy of the frame before it.
  feed(scanPacket({50}), 1.002);
  ASSERT_TRUE(receive(2));
  EXPECT_EQ(cloud(1)->width, 118u + 50u);
  EXPECT_EQ(received(), 2u);
}

TEST_F(Publication, FramePairModeSendsBothIntervalsInTheSecondCloud) {
  internals(node).difop_ready = true;
  internals(node).path.frame_pair_mode = true;
  bindSingle(false);
  feed(scanPacket({100}), 5.0);
  feed(scanPacket({60}), 5.001);
  ASSERT_TRUE(receive(1));
  EXPECT_EQ(cloud(0)->width, 148u + 60u);
  feed(scanPacket({0}), 5.002);
  ASSERT_TRUE(receive(2));
  EXPECT_EQ(cloud(1)->width, 48u + 60u + 88u);
}

}  // namespace
