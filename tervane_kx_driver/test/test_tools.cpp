// The viewer and the configuration tool as programs, against real ROS endpoints made here: a
// publisher of simulated clouds and the configuration services.  Runs in its own network
// namespace.
#include <cairo.h>
#include <gtest/gtest.h>
#include <pcl/PCLPointCloud2.h>
#include <pcl/io/pcd_io.h>
#include <pcl/point_types.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <std_msgs/msg/string.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "tervane_driver/sim/data_stream.hpp"
#include "tervane_kx_driver/srv/data_port.hpp"
#include "tervane_kx_driver/srv/time_service.hpp"

namespace sim = tervane_driver::sim;
using namespace std::chrono_literals;

namespace {

// A cloud laid out like the driver's: x y z (pad) intensity ring (pad) timestamp (pad), 32 bytes.
sensor_msgs::msg::PointCloud2 simulatedCloud(size_t* count) {
  // Repeats the ray loop the simulator tests use, then packs each hit by hand into the 32-byte
  // layout that the field list below declares; the offsets there and in the memcpy calls must stay
  // equal.
  const sim::Scene scene = sim::Scene::standard(3);
  sim::DeviceSettings s;
  const auto sweep = sim::renderSweep(scene, s, 11111.0);
  const sim::RayModel model = s.rayModel();
  sensor_msgs::msg::PointCloud2 msg;
  msg.header.frame_id = "laser_link";
  msg.header.stamp.sec = 1704164645;
  msg.height = 1;
  auto field = [&msg](const char* name, uint32_t offset, uint8_t type) {
    sensor_msgs::msg::PointField f;
    f.name = name;
    f.offset = offset;
    f.datatype = type;
    f.count = 1;
    msg.fields.push_back(f);
  };
  field("x", 0, sensor_msgs::msg::PointField::FLOAT32);
  field("y", 4, sensor_msgs::msg::PointField::FLOAT32);
  field("z", 8, sensor_msgs::msg::PointField::FLOAT32);
  field("intensity", 16, sensor_msgs::msg::PointField::FLOAT32);
  field("ring", 20, sensor_msgs::msg::PointField::UINT16);
  field("timestamp", 24, sensor_msgs::msg::PointField::FLOAT32);
  msg.point_step = 32;
  msg.is_bigendian = false;
  msg.is_dense = true;
  for (const auto& r : sweep) {
    // Markers and rays with no first return give no point, so the cloud is smaller than the sweep
    // and its width is known only after the loop.
    if (r.marker || r.distance1 == 0) continue;
    const sim::Vec3 p = model.decodedPoint(r.angles, r.distance1);
    // Zeroing the whole record also fills the padding and the timestamp at offset 24, which is
    // never written, so every point carries time 0.
    uint8_t point[32] = {0};
    const float xyz[3] = {float(p.x), float(p.y), float(p.z)};
    std::memcpy(point, xyz, 12);
    // The field is declared FLOAT32, so the value is converted before its bytes are copied;
    // copying another type's bytes would be read back as a wrong number.
    const float intensity = r.intensity1;
    std::memcpy(point + 16, &intensity, 4);
    const uint16_t ring = r.angles.line;
    std::memcpy(point + 20, &ring, 2);
    msg.data.insert(msg.data.end(), point, point + 32);
  }
  // The width follows from the bytes actually stored: 64 bytes make 2 points. With a height of 1,
  // one row is the whole cloud.
  msg.width = static_cast<uint32_t>(msg.data.size() / 32);
  msg.row_step = msg.width * 32;
  *count = msg.width;
  return msg;
}

// Starts ROS once for the whole suite, because a second rclcpp::init on the same context throws. A
// test that serves requests calls spin(); the publishing and timeout tests do without it.
class RosTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* argv[] = {"test_tools"};
    rclcpp::init(1, argv);
  }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  // Spins `node` on a thread of its own until the test ends.
  void spin(const rclcpp::Node::SharedPtr& node) {
    // The node is captured by value, so it outlives the test body's own pointer until the thread
    // is joined. spin_some returns once the ready work is done, and the short sleep keeps the loop
    // from taking a whole core.
    spinner_ = std::thread([this, node] {
      while (!stop_ && rclcpp::ok()) {
        rclcpp::spin_some(node);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // Runs after the test body has returned, when its locals are gone. The joinable check covers
  // tests that never spun or that joined already, where join would throw; a thread left joinable
  // would end the process in its destructor.
  void TearDown() override {
    stop_ = true;
    if (spinner_.joinable()) spinner_.join();
  }

  std::atomic<bool> stop_{false};
  std::thread spinner_;
};

// mkdtemp writes the chosen name over the X's, so the template has to be a writable array. The
// directory exists on return, and each test removes it at its end.
std::string tempDir() {
  char path[] = "/tmp/test_tools_XXXXXX";
  return mkdtemp(path);
}

}  // namespace

TEST_F(RosTest, ViewerWritesPictureAndPcd) {
  size_t count = 0;
  const auto cloud = simulatedCloud(&count);
  ASSERT_GT(count, 50000u);
  auto node = std::make_shared<rclcpp::Node>("test_cloud_source");
  auto pub = node->create_publisher<sensor_msgs::msg::PointCloud2>("tervane_point_cloud", 10);
  auto fault = node->create_publisher<std_msgs::msg::String>("tervane_fault_code", 1);
  std::atomic<bool> publishing{true};
  // Publishes about ten times a second until told to stop, so the viewer finds frames however long
  // it takes to start and be discovered.
  std::thread publisher([&] {
    while (publishing) {
      pub->publish(cloud);
      std_msgs::msg::String f;
      f.data = "00000001 10000000 00000000 11111111";
      fault->publish(f);
      std::this_thread::sleep_for(100ms);
    }
  });
  const std::string dir = tempDir();
  // Three frames take well under a second at this rate. The viewer's own limit of 20 s lies below
  // the 60 s wait, so a viewer without data can report that itself.
  ChildProcess viewer(
      {TERVANE_CLOUD_VIEW, "--frames", "3", "--timeout", "20", "--output", dir, "--name", "shot"});
  const int status = viewer.waitForExit(60s);
  // The thread has to be joined before the first ASSERT below: a failed ASSERT returns from the
  // function, and destroying a joinable std::thread terminates the program.
  publishing = false;
  publisher.join();
  ASSERT_EQ(status, 0) << viewer.output();
  EXPECT_NE(viewer.output().find("frames/s"), std::string::npos) << viewer.output();
  EXPECT_NE(viewer.output().find("picture: " + dir + "/shot.png"), std::string::npos)
      << viewer.output();

  // Cairo hands back a surface object even when loading fails, so the status, not a null pointer,
  // tells whether the PNG decoded.
  cairo_surface_t* png = cairo_image_surface_create_from_png((dir + "/shot.png").c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(png), 1400);
  EXPECT_GT(cairo_image_surface_get_height(png), 600);
  cairo_surface_destroy(png);

  // Read first without a point type, to count the points whatever fields the file has, then as
  // PointXYZI to check the values.
  pcl::PCLPointCloud2 read_back;
  ASSERT_EQ(pcl::io::loadPCDFile(dir + "/shot.pcd", read_back), 0);
  EXPECT_EQ(static_cast<size_t>(read_back.width) * read_back.height, count);
  pcl::PointCloud<pcl::PointXYZI> points;
  ASSERT_EQ(pcl::io::loadPCDFile(dir + "/shot.pcd", points), 0);
  ASSERT_EQ(points.size(), count);
  // Takes x, y, z from bytes 0 to 11 and intensity from bytes 16 to 19 of the first record. The
  // comparisons are exact, so the PCD has to keep each float without rounding.
  float first[4];
  std::memcpy(first, cloud.data.data(), 12);
  std::memcpy(first + 3, cloud.data.data() + 16, 4);
  EXPECT_EQ(points[0].x, first[0]);
  EXPECT_EQ(points[0].y, first[1]);
  EXPECT_EQ(points[0].z, first[2]);
  EXPECT_EQ(points[0].intensity, first[3]);
  std::filesystem::remove_all(dir);
}

// Nothing publishes on the topic, so the viewer has to give up after its 2 s with status 1, name
// the topic and leave no picture behind.
TEST_F(RosTest, ViewerFailsWhenNothingIsPublished) {
  const std::string dir = tempDir();
  ChildProcess viewer(
      {TERVANE_CLOUD_VIEW, "--topic", "nobody_publishes_this", "--timeout", "2", "--output", dir});
  EXPECT_EQ(viewer.waitForExit(30s), 1);
  EXPECT_NE(viewer.output().find("no point cloud on topic nobody_publishes_this"),
            std::string::npos)
      << viewer.output();
  EXPECT_FALSE(std::filesystem::exists(dir + "/frame.png"));
  std::filesystem::remove_all(dir);
}

// Stands in for the driver with two services, and checks that the tool passes arguments on
// unchanged and turns a true result into status 0 and a false one into 1.
TEST_F(RosTest, ConfigToolExitStatusFollowsTheResult) {
  auto node = std::make_shared<rclcpp::Node>("tervane_node");
  std::atomic<int> last_port{0};
  auto data_port = node->create_service<tervane_kx_driver::srv::DataPort>(
      "set_data_port", [&](std::shared_ptr<tervane_kx_driver::srv::DataPort::Request> req,
                           std::shared_ptr<tervane_kx_driver::srv::DataPort::Response> res) {
        last_port = req->data_port;
        // The tool's status has to come from this answer: 2370 is accepted, 1024 lies just below
        // the range and is refused, though it still arrives here.
        res->result = req->data_port >= 1025 && req->data_port <= 65535;
      });
  // Plain strings written on the spinner's thread, so they may be read only after that thread is
  // joined; the atomics can be checked while it runs.
  std::string mode, ntp;
  std::atomic<bool> time_called{false};
  auto time_service = node->create_service<tervane_kx_driver::srv::TimeService>(
      "set_time_service", [&](std::shared_ptr<tervane_kx_driver::srv::TimeService::Request> req,
                              std::shared_ptr<tervane_kx_driver::srv::TimeService::Response> res) {
        mode = req->time_service_mode;
        ntp = req->ntp_ip;
        time_called = true;
        res->result = true;
      });
  spin(node);

  ChildProcess ok({TERVANE_CONFIG, "set_data_port", "2370"});
  EXPECT_EQ(ok.waitForExit(30s), 0) << ok.output();
  EXPECT_EQ(last_port, 2370);
  EXPECT_NE(ok.output().find("set_data_port: result = true"), std::string::npos) << ok.output();

  ChildProcess refused({TERVANE_CONFIG, "set_data_port", "1024"});
  EXPECT_EQ(refused.waitForExit(30s), 1) << refused.output();
  EXPECT_EQ(last_port, 1024);
  EXPECT_NE(refused.output().find("result = false"), std::string::npos) << refused.output();

  ChildProcess two({TERVANE_CONFIG, "set_time_service", "NTP", "10.0.0.1"});
  EXPECT_EQ(two.waitForExit(30s), 0) << two.output();
  EXPECT_TRUE(time_called);
  // Joining here makes the strings readable, and also ends the callbacks before the locals they
  // capture by reference go out of scope.
  stop_ = true;
  spinner_.join();
  EXPECT_EQ(mode, "NTP");
  EXPECT_EQ(ntp, "10.0.0.1");
}

// No node offers the service, so the tool stops waiting after 1 s with status 2, distinct from a
// refusal's 1.
TEST_F(RosTest, ConfigToolReportsAMissingService) {
  ChildProcess missing({TERVANE_CONFIG, "--timeout", "1", "set_frame_rate", "50"});
  EXPECT_EQ(missing.waitForExit(30s), 2) << missing.output();
  EXPECT_NE(missing.output().find("not available"), std::string::npos) << missing.output();
}

// Needs no ROS setup in this process. A word for a number, a value of 300, a missing argument and
// an unknown command each have to end with status 3, apart from the statuses for refusal and
// missing service.
TEST(ConfigToolArguments, BadArgumentsNeverReachROS) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{TERVANE_CONFIG, "set_frame_rate", "fifty"},
        std::vector<std::string>{TERVANE_CONFIG, "set_standby_mode", "300"},
        std::vector<std::string>{TERVANE_CONFIG, "set_data_port"},
        std::vector<std::string>{TERVANE_CONFIG, "set_everything", "1"}}) {
    ChildProcess p(args);
    EXPECT_EQ(p.waitForExit(10s), 3) << p.output();
  }
}
