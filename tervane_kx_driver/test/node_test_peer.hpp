// The one way into a driver node's private members, for tests, benchmarks and
// fuzz targets: internals(node).difop_ready, internals(node).path.current_cloud.
#ifndef TERVANE_DRIVER_TEST__NODE_TEST_PEER_HPP_
#define TERVANE_DRIVER_TEST__NODE_TEST_PEER_HPP_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <std_msgs/msg/int64.hpp>
#include <std_msgs/msg/string.hpp>
#include <thread>

#include "tervane_driver/data_path.hpp"
#include "tervane_driver/tervane_driver.hpp"
#include "tervane_driver/thread_pool.hpp"

namespace tervane_driver {

class NodeTestPeer {
 public:
  explicit NodeTestPeer(tervaneDriver& node)
      : path(*node.data_path),
        thread_pool(node.thread_pool),
        stop_requested(node.stop_requested),
        difop_thread(node.difop_thread),
        cloud_message(node.cloud_message),
        packet_loss(node.packet_loss),
        time_synchronization(node.time_synchronization),
        output_time_source(node.output_time_source),
        pointcloud_pub(node.pointcloud_pub),
        fault_code_pub(node.fault_code_pub),
        packet_loss_pub(node.packet_loss_pub),
        msop_input(node.msop_input),
        difop_input(node.difop_input),
        packet_time(node.packet_time),
        packet_process(node.packet_process),
        bound_echo_code(node.bound_echo_code),
        mode_held(node.mode_held),
        difop_data(node.difop_data),
        difop_mutex(node.difop_mutex),
        difop_ready(node.difop_ready),
        frame_pair_report(node.frame_pair_report),
        vertical_scale_known(node.vertical_scale_known),
        variant_check_pending(node.variant_check_pending),
        difop_gate_word(node.difop_gate_word) {}

  DataPath& path;
  std::unique_ptr<ThreadPool>& thread_pool;
  std::atomic<bool>& stop_requested;
  std::shared_ptr<std::thread>& difop_thread;
  sensor_msgs::msg::PointCloud2& cloud_message;
  bool& packet_loss;
  bool& time_synchronization;
  bool& output_time_source;
  rclcpp::Publisher<sensor_msgs::msg::PointCloud2>::SharedPtr& pointcloud_pub;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr& fault_code_pub;
  rclcpp::Publisher<std_msgs::msg::Int64>::SharedPtr& packet_loss_pub;
  std::shared_ptr<Input>& msop_input;
  std::shared_ptr<Input>& difop_input;
  rclcpp::Time& packet_time;
  std::function<void(const std::unique_ptr<TervaneKxPacket>&)>& packet_process;
  int32_t& bound_echo_code;
  bool& mode_held;
  std::array<uint8_t, tervaneDriver::kPacketSize>& difop_data;
  std::mutex& difop_mutex;
  std::atomic<bool>& difop_ready;
  int32_t& frame_pair_report;
  std::atomic<bool>& vertical_scale_known;
  bool& variant_check_pending;
  std::atomic<int32_t>& difop_gate_word;
};

inline NodeTestPeer internals(tervaneDriver& node) { return NodeTestPeer(node); }
inline NodeTestPeer internals(const std::shared_ptr<tervaneDriver>& node) {
  return NodeTestPeer(*node);
}

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER_TEST__NODE_TEST_PEER_HPP_
