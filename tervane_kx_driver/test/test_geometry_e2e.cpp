// The whole chain against known geometry: the simulator renders a scene into device packets
// (a capture file, and once a live UDP stream from 192.168.1.200), the driver decodes them, and
// every published point must lie on one of the scene's surfaces.  A wrong sign, scale, table,
// tilt or line order anywhere between the packet bytes and the published cloud moves points off
// the surfaces; a lost or extra return changes the number of points per frame.
//
// Runs in a network namespace of its own with 192.168.1.200 on the loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "tervane_driver/sim/data_stream.hpp"
#include "tervane_driver/sim/scene.hpp"
#include "test_timing.hpp"

namespace sim = tervane_driver::sim;
using namespace std::chrono_literals;

namespace {

constexpr double kAngularQuantum = 0.01 * M_PI / 180.0;  // the driver's table step, radians
constexpr uint32_t kSeed = 5;
// Every published frame counts, from the first: the simulated device reports the fine vertical
// unit only in its device-information packets, and data comes before the first of them.
constexpr int kSkipFrames = 0;
constexpr int kCheckFrames = 3;

struct Case {
  std::string name;
  std::vector<std::string> options;  // simulator options
  sim::DeviceSettings settings;      // what those options mean, for the expectations
  bool live = false;
};

Case makeCase(const std::string& name, bool double_echo, bool correction, bool variant,
              bool frame_pair = false, bool coarse = false, bool live = false) {
  Case c;
  c.name = name;
  c.live = live;
  c.settings.double_echo = double_echo;
  c.settings.device_correction = correction;
  c.settings.variant = variant;
  c.settings.frame_pair = frame_pair;
  c.settings.fine_vertical = !coarse;
  c.options = {"--seed",       std::to_string(kSeed),
               "--echo",       double_echo ? "double" : "single",
               "--correction", correction ? "on" : "off"};
  if (variant) c.options.push_back("--variant");
  if (frame_pair) c.options.push_back("--frame-pair");
  if (coarse) c.options.insert(c.options.end(), {"--vertical-unit", "coarse"});
  return c;
}

struct FramePoint {
  sim::Vec3 p;
  float intensity;
  uint16_t ring;
};

std::vector<FramePoint> readCloud(const sensor_msgs::msg::PointCloud2& msg) {
  int ox = -1, oy = -1, oz = -1, oi = -1, orr = -1;
  for (const auto& f : msg.fields) {
    if (f.name == "x") ox = static_cast<int>(f.offset);
    if (f.name == "y") oy = static_cast<int>(f.offset);
    if (f.name == "z") oz = static_cast<int>(f.offset);
    if (f.name == "intensity") oi = static_cast<int>(f.offset);
    if (f.name == "ring") orr = static_cast<int>(f.offset);
  }
  std::vector<FramePoint> out;
  if (ox < 0 || oy < 0 || oz < 0 || oi < 0 || orr < 0) return out;
  const size_t n = static_cast<size_t>(msg.width) * msg.height;
  for (size_t i = 0; i < n && (i + 1) * msg.point_step <= msg.data.size(); ++i) {
    const uint8_t* p = msg.data.data() + i * msg.point_step;
    float x, y, z, in;
    uint16_t ring;
    std::memcpy(&x, p + ox, 4);
    std::memcpy(&y, p + oy, 4);
    std::memcpy(&z, p + oz, 4);
    std::memcpy(&in, p + oi, 4);
    std::memcpy(&ring, p + orr, 2);
    out.push_back({{x, y, z}, in, ring});
  }
  return out;
}

// Returns of one sweep that pass the driver's default range and angle limits.
size_t expectedPointsPerSweep(const sim::Scene& scene, const sim::DeviceSettings& s) {
  const auto sweep = sim::renderSweep(scene, s, 11111.0);
  const sim::RayModel model = s.rayModel();
  size_t n = 0;
  for (const auto& r : sweep) {
    if (r.marker) continue;
    const double d1 = model.decodeDistance(r.distance1);
    const double azimuth = r.angles.azimuth_raw * 0.01;
    if (d1 < 0.3 || d1 > 150.0 || azimuth < -60 || azimuth > 60) continue;
    ++n;
    const double d2 = model.decodeDistance(r.distance2);
    if (s.double_echo && d2 >= 0.3 && d2 <= 150.0) ++n;
  }
  return n;
}

class GeometryEndToEnd : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    const char* argv[] = {"test_geometry_e2e"};
    rclcpp::init(1, argv);
  }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  // Collects published frames until `count` have arrived after the first `skip`.
  std::vector<sensor_msgs::msg::PointCloud2::SharedPtr> collect(int skip, int count,
                                                                std::chrono::seconds limit) {
    auto node = std::make_shared<rclcpp::Node>("geometry_check");
    std::mutex m;
    std::vector<sensor_msgs::msg::PointCloud2::SharedPtr> frames;
    int seen = 0;
    auto sub = node->create_subscription<sensor_msgs::msg::PointCloud2>(
        "tervane_point_cloud", 10, [&](sensor_msgs::msg::PointCloud2::SharedPtr msg) {
          std::lock_guard<std::mutex> lock(m);
          if (++seen > skip) frames.push_back(msg);
        });
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      rclcpp::spin_some(node);
      {
        std::lock_guard<std::mutex> lock(m);
        if (static_cast<int>(frames.size()) >= count) break;
      }
      std::this_thread::sleep_for(2ms);
    }
    std::lock_guard<std::mutex> lock(m);
    return frames;
  }
};

std::string tempCapture() {
  char path[] = "/tmp/test_geometry_e2e_XXXXXX.pcap";
  const int fd = mkstemps(path, 5);
  if (fd >= 0) close(fd);
  return path;
}

}  // namespace

TEST_P(GeometryEndToEnd, DecodedPointsLieOnTheScene) {
  const Case& c = GetParam();
  const sim::Scene scene = sim::Scene::standard(kSeed);
  const double unit = c.settings.constants().distance_unit;

  std::string capture;
  std::unique_ptr<ChildProcess> simulator;
  std::vector<std::string> driver_args = {TERVANE_DRIVER_NODE};
  if (c.live) {
    // On one host the data port must differ from the device's command port 2368, which the
    // simulator holds on the device's address.
    std::vector<std::string> args = {
        TERVANE_KX_SIMULATOR, "--device-ip", "192.168.1.200", "--msop-port", "2380",
        "--duration",         "40",          "--quiet"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    simulator = std::make_unique<ChildProcess>(args);
    ASSERT_TRUE(simulator->waitForOutput("commands on", 5s)) << simulator->output();
    driver_args.insert(driver_args.end(), {"--ros-args", "-p", "msop_port:=2380"});
  } else {
    capture = tempCapture();
    std::vector<std::string> args = {TERVANE_KX_SIMULATOR, "--pcap", capture, "--duration", "1.5"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ChildProcess writer(args);
    ASSERT_EQ(writer.waitForExit(60s), 0) << writer.output();
    driver_args.insert(driver_args.end(), {"--ros-args", "-p", "pcap:=" + capture});
  }
  ChildProcess driver(driver_args);
  const auto frames = collect(kSkipFrames, kCheckFrames, 40s);
  driver.signal(SIGINT);
  const int driver_status = driver.waitForExit(15s);
  if (simulator) simulator->signal(SIGINT);
  if (!capture.empty()) std::remove(capture.c_str());
  ASSERT_EQ(static_cast<int>(frames.size()), kCheckFrames) << driver.output();
  EXPECT_EQ(driver_status, 0) << driver.output();
  EXPECT_NE(driver.output().find(c.settings.double_echo ? "Lidar echo mode: double echo"
                                                        : "Lidar echo mode: single echo"),
            std::string::npos)
      << driver.output();

  const size_t expected = expectedPointsPerSweep(scene, c.settings);
  std::vector<size_t> counts;
  std::set<int> shapes_hit;
  for (const auto& msg : frames) {
    EXPECT_EQ(msg->header.frame_id, "laser_link");
    const auto points = readCloud(*msg);
    ASSERT_FALSE(points.empty());
    counts.push_back(points.size());
    size_t off = 0, loose = 0, bad_ring = 0, bad_intensity = 0;
    double worst = 0;
    for (const auto& fp : points) {
      const double r = std::sqrt(sim::dot(fp.p, fp.p));
      int shape = -1;
      const double d = scene.distanceToSurface(fp.p, &shape);
      worst = std::max(worst, d);
      // Within the angular quantisation of the tables and half a distance unit.
      if (d > 0.5 * unit + r * kAngularQuantum + 1e-4) ++off;
      // What an exact decoder gives: half a distance unit and float rounding.
      if (d > 0.5 * unit + 4e-7 * r + 1e-5) ++loose;
      if (fp.ring > 3) ++bad_ring;
      if (!(fp.intensity >= 1 && fp.intensity <= 255)) ++bad_intensity;
      shapes_hit.insert(shape);
    }
    EXPECT_EQ(off, 0u) << c.name << ": " << off << " of " << points.size()
                       << " points off the scene; worst " << worst << " m";
    EXPECT_EQ(loose, 0u) << c.name << ": " << loose
                         << " points farther than a distance unit; worst " << worst;
    EXPECT_EQ(bad_ring, 0u);
    EXPECT_EQ(bad_intensity, 0u);
    std::printf("[ %s ] frame of %zu points (expected %zu), worst distance to the scene %.2e m\n",
                c.name.c_str(), points.size(), expected, worst);
  }
  // A frame holds exactly one sweep (in frame-pair mode: two half sweeps); the replay's restart
  // may cut one frame short, so the median is compared.
  std::sort(counts.begin(), counts.end());
  const size_t median = counts[counts.size() / 2];
  if (c.live) {
    // Live at the device's rate only a full-speed run keeps every packet, and so every marker.
    if (test_timing::fullSpeed()) {
      EXPECT_NEAR(static_cast<double>(median), static_cast<double>(expected), expected * 0.01);
    }
  } else {
    EXPECT_EQ(median, expected);
  }
  for (size_t i = 0; i < scene.shapes().size(); ++i) {
    EXPECT_TRUE(shapes_hit.count(static_cast<int>(i))) << scene.shapes()[i].name << " never seen";
  }
}

// Live, the correction is switched on and off again with set_angle_distortion_correction while
// the driver runs: the driver follows each switch at the first data packet that reports it, and
// every cloud it publishes, before, between and after, lies on the scene.
class GeometryCorrectionSwitch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* argv[] = {"test_geometry_e2e"};
    rclcpp::init(1, argv);
  }
  static void TearDownTestSuite() { rclcpp::shutdown(); }
};

TEST_F(GeometryCorrectionSwitch, CloudsStayOnTheSceneWhenTheCorrectionIsSwitched) {
  const Case c = makeCase("live_correction_switch", false, false, false);
  const sim::Scene scene = sim::Scene::standard(kSeed);
  const double unit = c.settings.constants().distance_unit;
  // The simulator holds the device's command port 2368 on its address: data go to another port.
  std::vector<std::string> args = {
      TERVANE_KX_SIMULATOR, "--device-ip", "192.168.1.200", "--msop-port", "2380",
      "--duration",         "90",          "--quiet"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  ChildProcess simulator(args);
  ASSERT_TRUE(simulator.waitForOutput("commands on", 5s)) << simulator.output();
  ChildProcess driver({TERVANE_DRIVER_NODE, "--ros-args", "-p", "msop_port:=2380"});

  struct Frame {
    size_t points;
    size_t off;
  };
  std::mutex m;
  std::vector<Frame> frames;
  auto node = std::make_shared<rclcpp::Node>("correction_switch_check");
  auto sub = node->create_subscription<sensor_msgs::msg::PointCloud2>(
      "tervane_point_cloud", 10, [&](sensor_msgs::msg::PointCloud2::SharedPtr msg) {
        const auto points = readCloud(*msg);
        size_t off = 0;
        for (const auto& fp : points) {
          const double r = std::sqrt(sim::dot(fp.p, fp.p));
          if (scene.distanceToSurface(fp.p, nullptr) > 0.5 * unit + r * kAngularQuantum + 1e-4) {
            ++off;
          }
        }
        std::lock_guard<std::mutex> lock(m);
        frames.push_back({points.size(), off});
      });
  std::atomic<bool> spinning{true};
  std::thread spinner([&] {
    while (spinning) {
      rclcpp::spin_some(node);
      std::this_thread::sleep_for(2ms);
    }
  });
  auto received = [&] {
    std::lock_guard<std::mutex> lock(m);
    return frames.size();
  };
  auto waitForFrames = [&](size_t count) {
    const auto end = std::chrono::steady_clock::now() + test_timing::scaled(40s);
    while (received() < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    return received() >= count;
  };

  EXPECT_TRUE(waitForFrames(3)) << driver.output();
  for (const char* setting : {"1", "0"}) {
    SCOPED_TRACE(std::string("correction ") + setting);
    const std::string line =
        std::string("Lidar angle distortion correction ") + (setting[0] == '1' ? "on" : "off");
    const size_t lines_before = driver.count(line);
    ChildProcess set({TERVANE_CONFIG, "set_angle_distortion_correction", setting});
    EXPECT_EQ(set.waitForExit(30s), 0) << set.output() << driver.output();
    EXPECT_TRUE(simulator.waitForOutput(std::string("angle distortion correction ") +
                                            (setting[0] == '1' ? "off -> on" : "on -> off"),
                                        5s))
        << simulator.output();
    // The driver says when it follows, at the device's next sweep.
    const auto end = std::chrono::steady_clock::now() + test_timing::scaled(10s);
    while (driver.count(line) == lines_before && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(driver.count(line), lines_before) << driver.output();
    EXPECT_TRUE(waitForFrames(received() + 3)) << driver.output();
  }
  spinning = false;
  spinner.join();
  driver.signal(SIGINT);
  EXPECT_EQ(driver.waitForExit(15s), 0) << driver.output();
  simulator.signal(SIGINT);

  std::lock_guard<std::mutex> lock(m);
  ASSERT_GE(frames.size(), 9u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_GT(frames[i].points, 0u) << "frame " << i;
    EXPECT_EQ(frames[i].off, 0u) << "frame " << i << ": " << frames[i].off << " of "
                                 << frames[i].points << " points off the scene";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, GeometryEndToEnd,
    ::testing::Values(makeCase("single_mirror", false, false, false),
                      makeCase("single_plain", false, true, false),
                      makeCase("double_mirror", true, false, false),
                      makeCase("double_plain", true, true, false),
                      makeCase("variant_single_mirror", false, false, true),
                      makeCase("variant_double_plain", true, true, true),
                      makeCase("variant_double_mirror", true, false, true),
                      makeCase("frame_pair_single_mirror", false, false, false, true),
                      makeCase("coarse_vertical_single_mirror", false, false, false, false, true),
                      makeCase("live_udp_single_mirror", false, false, false, false, false, true)),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });
