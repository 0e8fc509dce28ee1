// Helpers shared by the tests that run DDS between processes.
#ifndef RCLCPP__TEST__TEST_SUPPORT_HPP_
#define RCLCPP__TEST__TEST_SUPPORT_HPP_

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"

extern char** environ;

namespace test_support {

// A cloud whose every byte follows from (points, seed): both processes can build and compare it.
inline sensor_msgs::msg::PointCloud2 makeCloud(uint32_t points, uint32_t seed) {
  sensor_msgs::msg::PointCloud2 c;
  c.header.stamp.sec = static_cast<int32_t>(1700000000 + seed);
  c.header.stamp.nanosec = 123456789u + seed;
  c.header.frame_id = "kx_frame_" + std::to_string(seed);
  c.height = 1;
  c.width = points;
  const char* names[] = {"x", "y", "z", "intensity", "ring", "timestamp"};
  const uint8_t types[] = {7, 7, 7, 7, 4, 8};
  const uint32_t offsets[] = {0, 4, 8, 16, 20, 24};
  for (int i = 0; i < 6; ++i) {
    sensor_msgs::msg::PointField f;
    f.name = names[i];
    f.offset = offsets[i];
    f.datatype = types[i];
    f.count = 1;
    c.fields.push_back(f);
  }
  c.is_bigendian = false;
  c.point_step = 32;
  c.row_step = c.point_step * points;
  c.data.resize(c.row_step);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : c.data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  c.is_dense = (seed % 2) == 0;
  return c;
}

class Process {
 public:
  explicit Process(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) { kill(pid_, sig); }
  // The exit status, or -1 if it did not end in time (a zero timeout looks once).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (exited_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// A bound of a process test, stretched in slower runs (sanitizers) by TERVANE_TEST_TIME_SCALE,
// as the driver's tests do.
inline std::chrono::milliseconds scaledBound(std::chrono::milliseconds bound) {
  const char* text = std::getenv("TERVANE_TEST_TIME_SCALE");
  const double scale = text != nullptr ? std::atof(text) : 1.0;
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(bound.count() * (scale > 1.0 ? scale : 1.0)));
}

// Spins the node until pred() holds or the timeout passes; returns pred().
inline bool spinUntil(rclcpp::Node::SharedPtr node, const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  rclcpp::ExecutorOptions options;
  options.context = node->get_node_transport()->context();
  rclcpp::executors::SingleThreadedExecutor exec(options);
  exec.add_node(node);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred() && std::chrono::steady_clock::now() < deadline) {
    exec.spin_once(std::chrono::milliseconds(20));
  }
  exec.remove_node(node);
  return pred();
}

}  // namespace test_support

#endif  // RCLCPP__TEST__TEST_SUPPORT_HPP_
