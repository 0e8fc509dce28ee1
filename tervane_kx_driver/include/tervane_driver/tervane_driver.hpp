// The KX3300 driver node: every stage of the driver is a member operation of
// tervaneDriver. The data path's state is a DataPath of its own, which the
// decoding and conversion operations wrap; the rest of its members are what
// ROS, the packet sources and the device information need. Tests reach the
// members through NodeTestPeer.
#ifndef TERVANE_DRIVER__TERVANE_DRIVER_HPP_
#define TERVANE_DRIVER__TERVANE_DRIVER_HPP_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <diagnostic_msgs/msg/diagnostic_array.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <std_msgs/msg/int64.hpp>
#include <std_msgs/msg/string.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tervane_driver/diagnostics.hpp"
#include "tervane_driver/protocol.hpp"
#include "tervane_driver/run_flag.hpp"
#include "tervane_kx_driver/msg/tervane_kx_packet.hpp"
#include "tervane_kx_driver/srv/angle_distortion_correction.hpp"
#include "tervane_kx_driver/srv/data_ip.hpp"
#include "tervane_kx_driver/srv/data_port.hpp"
#include "tervane_kx_driver/srv/destination_ip.hpp"
#include "tervane_kx_driver/srv/dev_port.hpp"
#include "tervane_kx_driver/srv/frame_rate.hpp"
#include "tervane_kx_driver/srv/invalid_data.hpp"
#include "tervane_kx_driver/srv/standby_mode.hpp"
#include "tervane_kx_driver/srv/time_service.hpp"

namespace tervane_driver {

// Declared here so that this header stays light; each has a header of its own
// (firing.hpp, data_path.hpp, thread_pool.hpp, input.hpp, packet_publisher.hpp,
// periodic_task.hpp).
struct Firing;
class DataPath;
class ThreadPool;
class Input;
class PacketPublisher;
class PeriodicTask;
// Defined by the tests, which reach the node's members through it.
class NodeTestPeer;

using TervaneKxPacket = tervane_kx_driver::msg::TervaneKxPacket;

class tervaneDriver : public rclcpp::Node {
 public:
  static constexpr std::size_t kPacketSize = protocol::kPacketSize;
  static constexpr std::chrono::milliseconds kIdentifySpinSlice{100};

  tervaneDriver();
  explicit tervaneDriver(const rclcpp::NodeOptions& options);
  ~tervaneDriver() override;

  tervaneDriver(const tervaneDriver&) = delete;
  tervaneDriver& operator=(const tervaneDriver&) = delete;

  // Loads the parameters, wires ROS and the packet sources, learns the
  // device's modes from the first data packet and starts acquisition.
  bool initialize();
  // initialize with `identify` as the wait for the first data packet: identifyDevice spins the
  // node itself; getLidarInformation leaves the services to an executor that already spins the
  // node (a component container's), with start-up on a thread of its own.
  bool initializeWith(bool (tervaneDriver::*identify)());
  void initTimeStamp();

  // The operations below are public so that tests can drive each stage on a
  // node of their own.

  // Parameters and wiring.
  bool loadParameters();
  void outputParameters();
  bool createRosIO();

  // Device information.
  bool getLidarInformation();
  // getLidarInformation on a thread of its own while this thread spins the node: the services
  // are answered while start-up waits for the device. Needs the node held by a shared pointer
  // and in no other executor.
  bool identifyDevice();
  // Binds packet_process and the data path's conversion to the echo and correction code of a data
  // packet (byte 1205) and prints the mode; false, with nothing bound, for an unknown code.
  bool bindDecoder(uint8_t code);
  // Follows the mode a data packet reports, before it is decoded: a changed echo mode or
  // correction is bound, and the frames begun in the old mode are dropped. False when the
  // packet's returns must not be published (an unknown code, or a variant other than the
  // node's, reported once in red).
  bool followDeviceMode(const uint8_t* data);
  void difopPoll();
  // One whole device-information packet, never one being overwritten.
  std::array<uint8_t, kPacketSize> difopSnapshot() const;

  // Acquisition.
  void pollThread();
  bool polling();
  void checkPacketLoss(const std::unique_ptr<TervaneKxPacket>& packet, int offset, int count);

  // Decoding, conversion and publication.
  void packetProcessSingle(const std::unique_ptr<TervaneKxPacket>& packet);
  void packetProcessDouble(const std::unique_ptr<TervaneKxPacket>& packet);
  int32_t convertCoordinate(const Firing& lidardata);
  int32_t convertCoordinateDistortion(const Firing& lidardata);
  void publishPointCloud();

  // Diagnostics: once a period, a reading of the counters and the device information, worked
  // into a status by the ROS-free diagnostics::Monitor and published on /diagnostics.
  void startDiagnostics();
  diagnostics::Sample diagnosticsSample() const;
  void publishDiagnostics(diagnostics::Monitor& monitor);

  // Configuration commands.
  void setPacketHeader(uint8_t* packet) const;
  bool sendPacketTolidar(const uint8_t* packet) const;
  // The first steps every configuration service shares: a ready, well-formed stored packet
  // copied into `command` with the command header written; a network command also uses up
  // the ready state. On failure prints the not-ready line in `failure_colour`.
  bool prepareCommand(std::array<uint8_t, kPacketSize>& command, const char* failure_colour,
                      bool network_command);

  bool setAngleDistortionCorrection(
      const std::shared_ptr<tervane_kx_driver::srv::AngleDistortionCorrection::Request> request,
      std::shared_ptr<tervane_kx_driver::srv::AngleDistortionCorrection::Response> response);
  bool setDataIp(const std::shared_ptr<tervane_kx_driver::srv::DataIp::Request> request,
                 std::shared_ptr<tervane_kx_driver::srv::DataIp::Response> response);
  bool setDataPort(const std::shared_ptr<tervane_kx_driver::srv::DataPort::Request> request,
                   std::shared_ptr<tervane_kx_driver::srv::DataPort::Response> response);
  bool setDestinationIp(
      const std::shared_ptr<tervane_kx_driver::srv::DestinationIp::Request> request,
      std::shared_ptr<tervane_kx_driver::srv::DestinationIp::Response> response);
  bool setDevPort(const std::shared_ptr<tervane_kx_driver::srv::DevPort::Request> request,
                  std::shared_ptr<tervane_kx_driver::srv::DevPort::Response> response);
  bool setFrameRate(const std::shared_ptr<tervane_kx_driver::srv::FrameRate::Request> request,
                    std::shared_ptr<tervane_kx_driver::srv::FrameRate::Response> response);
  bool setInvalidData(const std::shared_ptr<tervane_kx_driver::srv::InvalidData::Request> request,
                      std::shared_ptr<tervane_kx_driver::srv::InvalidData::Response> response);
  bool setStandbyMode(const std::shared_ptr<tervane_kx_driver::srv::StandbyMode::Request> request,
                      std::shared_ptr<tervane_kx_driver::srv::StandbyMode::Response> response);
  bool setTimeService(const std::shared_ptr<tervane_kx_driver::srv::TimeService::Request> request,
                      std::shared_ptr<tervane_kx_driver::srv::TimeService::Response> response);

  // False once the process is stopping (a stop signal), ROS has shut down or
  // this node is being destroyed: the device-information and acquisition
  // loops, and every retry inside them, end when it turns false, so the
  // destructor can join their threads.
  bool keepRunning() const { return processRunning() && rclcpp::ok() && !stop_requested.load(); }
  // Stops this node alone: keepRunning() is false from now on, so its loops end
  // within one wait of their source.
  void requestNodeStop() { stop_requested = true; }

 private:
  friend class NodeTestPeer;

  // Threads and pool.
  std::shared_ptr<std::thread> difop_thread;
  std::shared_ptr<std::thread> poll_thread;
  std::unique_ptr<ThreadPool> thread_pool;
  std::atomic<bool> stop_requested{false};

  // Decoding, conversion and frame assembly; the acquisition thread's, but for
  // what DataPath says is shared.
  std::unique_ptr<DataPath> data_path;
  // The message each published frame goes out in, on the publishing worker (one
  // publication at a time). Its data is the frame's own storage, lent for the
  // publication; the fields list is kept from frame to frame.
  sensor_msgs::msg::PointCloud2 cloud_message;

  // Parameters.
  std::string pcap;
  double packet_rate = 0.0;
  std::string frame_id;
  std::string device_ip;
  bool add_multicast = false;
  std::string group_ip;
  int32_t msop_port = 0;
  int32_t difop_port = 0;
  bool time_synchronization = false;
  double min_range = 0.0;
  double max_range = 0.0;
  int32_t scan_start_angle = 0;
  int32_t scan_end_angle = 0;
  std::string topic_name;
  bool packet_loss = false;
  bool output_time_source = false;
  bool publish_packets = false;
  std::string packets_topic;
  std::string difop_packets_topic;
  // The publishers' QoS: reliability "reliable" or "best_effort", and the history depth.
  std::string cloud_reliability;
  int32_t cloud_depth = 0;
  std::string fault_code_reliability;
  int32_t fault_code_depth = 0;

  // Topics and services.
  rclcpp::Publisher<sensor_msgs::msg::PointCloud2>::SharedPtr pointcloud_pub;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr fault_code_pub;
  rclcpp::Publisher<std_msgs::msg::Int64>::SharedPtr packet_loss_pub;
  rclcpp::Publisher<diagnostic_msgs::msg::DiagnosticArray>::SharedPtr diagnostics_pub;
  rclcpp::Service<tervane_kx_driver::srv::AngleDistortionCorrection>::SharedPtr
      angle_distortion_correction_srv;
  rclcpp::Service<tervane_kx_driver::srv::DataIp>::SharedPtr data_ip_srv;
  rclcpp::Service<tervane_kx_driver::srv::DataPort>::SharedPtr data_port_srv;
  rclcpp::Service<tervane_kx_driver::srv::DestinationIp>::SharedPtr destination_ip_srv;
  rclcpp::Service<tervane_kx_driver::srv::DevPort>::SharedPtr dev_port_srv;
  rclcpp::Service<tervane_kx_driver::srv::FrameRate>::SharedPtr frame_rate_srv;
  rclcpp::Service<tervane_kx_driver::srv::InvalidData>::SharedPtr invalid_data_srv;
  rclcpp::Service<tervane_kx_driver::srv::StandbyMode>::SharedPtr standby_mode_srv;
  rclcpp::Service<tervane_kx_driver::srv::TimeService>::SharedPtr time_service_srv;

  // Packet sources.
  std::shared_ptr<Input> msop_input;
  std::shared_ptr<Input> difop_input;
  // The packets as received, on their topics (publish_packets); null when not published. The
  // threads that offer packets to them end before they go.
  std::unique_ptr<PacketPublisher> msop_packet_pub;
  std::unique_ptr<PacketPublisher> difop_packet_pub;

  // Acquisition and packet loss.
  rclcpp::Time packet_time{0, 0, RCL_SYSTEM_TIME};
  // The acquisition thread's packet, made at its first cycle and reused.
  std::unique_ptr<TervaneKxPacket> acquisition_packet;

  // Decoder, bound at start-up and again when the device changes its echo
  // mode or correction; the conversion is the data path's.
  std::function<void(const std::unique_ptr<TervaneKxPacket>&)> packet_process;
  // The code they are bound to; -1 while they were not bound from a packet.
  int32_t bound_echo_code = -1;
  // True while the packets report a mode the binding cannot follow.
  bool mode_held = false;

  // Device information; difop_mutex guards difop_data.
  std::array<uint8_t, kPacketSize> difop_data{};
  mutable std::mutex difop_mutex;
  std::atomic<bool> difop_ready{false};
  // What the latest accepted device-information packet reported of frame
  // pairs: -1 none yet, else 0 or 1. The device-information thread's alone.
  int32_t frame_pair_report = -1;
  // Set once a device-information packet has set the vertical scale: until
  // then the scale is a guess, and no return decoded with it is published.
  std::atomic<bool> vertical_scale_known{false};
  bool variant_check_pending = true;
  // Written by the device-information thread, read at start-up on the main one.
  std::atomic<int32_t> difop_gate_word{-1};

  // What the threads count for the diagnostics, and the task that reports it.
  diagnostics::Counters diagnostics_counters;
  std::unique_ptr<PeriodicTask> diagnostics_task;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__TERVANE_DRIVER_HPP_
