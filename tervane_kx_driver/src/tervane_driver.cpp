// Construction, start-up and destruction of the node, its launch parameters
// and its wiring to ROS and to the packet sources.
#include "tervane_driver/tervane_driver.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <rcl_interfaces/msg/parameter_descriptor.hpp>
#include <string>
#include <thread>
#include <utility>

#include "tervane_driver/console.hpp"
#include "tervane_driver/data_path.hpp"
#include "tervane_driver/input_mcap.hpp"
#include "tervane_driver/input_pcap.hpp"
#include "tervane_driver/input_socket.hpp"
#include "tervane_driver/input_topic.hpp"
#include "tervane_driver/packet_publisher.hpp"
#include "tervane_driver/packet_topics.hpp"
#include "tervane_driver/parameter_checks.hpp"
#include "tervane_driver/periodic_task.hpp"
#include "tervane_driver/ros_log_sink.hpp"
#include "tervane_driver/service_names.hpp"
#include "tervane_driver/thread_pool.hpp"

namespace tervane_driver {

namespace {

// The rings between the acquisition and the packet topics, either way: 0.37 s of data packets
// at the device's rate, on top of the history the topic keeps.
constexpr std::size_t kDataPacketRing = 4096;
constexpr std::size_t kDeviceInfoPacketRing = 16;

// Declares one parameter; a launch value of another type ends the start-up
// with a line that says what was expected, instead of an uncaught exception.
// Every parameter is read once at start-up, so each is read-only: a later
// `ros2 param set` is refused with the reason instead of changing nothing.
template <typename T>
bool declareTyped(rclcpp::Node& node, const std::string& name, const T& default_value,
                  const char* expected, const char* description) {
  rcl_interfaces::msg::ParameterDescriptor descriptor;
  descriptor.description = description;
  descriptor.read_only = true;
  try {
    node.declare_parameter<T>(name, default_value, descriptor);
    return true;
  } catch (const rclcpp::exceptions::InvalidParameterTypeException&) {
    console::printLine(console::kRed, "Parameter ", name, " must be ", expected, ".");
    return false;
  }
}

// The publishers' QoS from its two launch values, checked by loadParameters.
rclcpp::QoS topicQos(const std::string& reliability, int32_t depth) {
  rclcpp::QoS qos(static_cast<std::size_t>(depth));
  if (reliability == parameter_checks::kBestEffort) {
    qos.best_effort();
  } else {
    qos.reliable();
  }
  return qos;
}

}  // namespace

tervaneDriver::tervaneDriver() : tervaneDriver(rclcpp::NodeOptions()) {}

tervaneDriver::tervaneDriver(const rclcpp::NodeOptions& options)
    : rclcpp::Node("tervane_node", options) {
  thread_pool = std::make_unique<ThreadPool>(2);
  data_path = std::make_unique<DataPath>();
  // The limits of a node whose parameters are not loaded yet.
  data_path->min_range = min_range;
  data_path->max_range = max_range;
  data_path->scan_start_angle = scan_start_angle;
  data_path->scan_end_angle = scan_end_angle;
  // The future is not waited for: a publication's end is of no concern to the
  // decoder.
  data_path->onFrameReady([this] { thread_pool->enqueue([this] { publishPointCloud(); }); });
}

tervaneDriver::~tervaneDriver() {
  // First, while everything it reads is still there.
  diagnostics_task.reset();
  // When start-up failed, ROS is still up and both loops would go on; our own
  // stop request ends them within one wait of their source.
  stop_requested = true;
  if (difop_thread && difop_thread->joinable()) {
    difop_thread->join();
  }
  if (poll_thread && poll_thread->joinable()) {
    poll_thread->join();
  }
  // The queued publication tasks run now, while the clouds and the publisher
  // they use still exist.
  thread_pool.reset();
}

void tervaneDriver::initTimeStamp() { packet_time = rclcpp::Time(0, 0, RCL_SYSTEM_TIME); }

bool tervaneDriver::initialize() { return initializeWith(&tervaneDriver::identifyDevice); }

bool tervaneDriver::initializeWith(bool (tervaneDriver::*identify)()) {
  initTimeStamp();
  if (!loadParameters()) {
    console::printLine(console::kRed, "Cannot load all required ROS parameters...");
    return false;
  }
  if (!createRosIO()) {
    console::printLine(console::kRed, "Cannot create all ROS IO...");
    return false;
  }
  outputParameters();
  if (!(this->*identify)()) {
    // Giving up the wait because the process is ending is no failure.
    if (keepRunning()) {
      console::printLine(console::kRed, "Cannot to obtain lidar configuration...");
    }
    return false;
  }
  poll_thread = std::make_shared<std::thread>(&tervaneDriver::pollThread, this);
  return true;
}

bool tervaneDriver::identifyDevice() {
  // The node joins the executor before the reader starts, so that a node that cannot be spun
  // here fails before any thread needs joining.
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(shared_from_this());
  std::promise<bool> identified;
  const std::shared_future<bool> result = identified.get_future().share();
  std::thread reader([this, &identified, &executor] {
    try {
      identified.set_value(getLidarInformation());
    } catch (...) {
      identified.set_exception(std::current_exception());
    }
    executor.cancel();
  });
  // The slice bounds how long a wake-up that the executor missed can hold up the start.
  const auto ready = [&result] {
    return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  try {
    while (!ready() && rclcpp::ok()) {
      executor.spin_until_future_complete(result, kIdentifySpinSlice);
    }
  } catch (...) {
    // The reader gives up within one wait of its source.
    stop_requested = true;
    reader.join();
    throw;
  }
  // After a shutdown the reader sees that ROS is no longer ok within one wait of its source, and
  // at once when the process is stopping.
  reader.join();
  executor.remove_node(shared_from_this());
  return result.get();
}

bool tervaneDriver::loadParameters() {
  const bool declared =
      declareTyped<std::string>(*this, "pcap", "", "a string",
                                "capture file (pcap, or an MCAP recording: *.mcap) to replay "
                                "instead of the device; empty: live UDP") &&
      declareTyped<double>(*this, "packet_rate", 11111.0, "a double",
                           "replay rate of the capture file, data packets per second") &&
      declareTyped<std::string>(*this, "frame_id", "laser_link", "a string",
                                "frame id of the point clouds") &&
      declareTyped<std::string>(*this, "device_ip", "192.168.1.200", "a string",
                                "IPv4 address of the device; empty: any sender") &&
      declareTyped<bool>(*this, "add_multicast", false, "a bool",
                         "join the multicast group group_ip") &&
      declareTyped<std::string>(*this, "group_ip", "234.2.3.2", "a string",
                                "multicast group the device sends to") &&
      declareTyped<int64_t>(*this, "msop_port", 2368, "an integer",
                            "UDP port of the data packets") &&
      declareTyped<int64_t>(*this, "difop_port", 2369, "an integer",
                            "UDP port of the device-information packets") &&
      declareTyped<bool>(*this, "time_synchronization", false, "a bool",
                         "stamp packets with the device's time instead of the host's") &&
      declareTyped<double>(*this, "min_range", 0.3, "a double",
                           "returns nearer than this many metres are dropped") &&
      declareTyped<double>(*this, "max_range", 150.0, "a double",
                           "returns farther than this many metres are dropped") &&
      declareTyped<int64_t>(*this, "scan_start_angle", -60, "an integer",
                            "returns below this horizontal angle in degrees are dropped") &&
      declareTyped<int64_t>(*this, "scan_end_angle", 60, "an integer",
                            "returns above this horizontal angle in degrees are dropped") &&
      declareTyped<std::string>(*this, "topic_name", "tervane_point_cloud", "a string",
                                "topic of the point clouds") &&
      declareTyped<bool>(*this, "packet_loss", false, "a bool",
                         "count lost data packets and publish the count on packet_loss") &&
      declareTyped<bool>(*this, "output_time_source", false, "a bool",
                         "print the device's time source from its first device information") &&
      declareTyped<bool>(*this, "read_once", false, "a bool",
                         "stop at the end of the capture file instead of replaying it") &&
      declareTyped<bool>(*this, "read_fast", false, "a bool",
                         "replay the capture file without pacing") &&
      declareTyped<double>(*this, "repeat_delay", 0.0, "a double",
                           "seconds to wait at the end of the capture file before replaying it") &&
      declareTyped<bool>(*this, "publish_packets", false, "a bool",
                         "publish every packet as received on tervane_packets (data) and "
                         "tervane_difop_packets (device information)") &&
      declareTyped<std::string>(*this, "packets_topic", "", "a string",
                                "topic to take the data packets from instead of the device or "
                                "the capture file; empty: device or capture file") &&
      declareTyped<std::string>(*this, "difop_packets_topic", packet_topics::kDeviceInfoPackets,
                                "a string",
                                "topic to take the device-information packets from while "
                                "packets_topic is set") &&
      declareTyped<std::string>(*this, "cloud_reliability", parameter_checks::kReliable, "a string",
                                "QoS reliability of the clouds: reliable or best_effort") &&
      declareTyped<int64_t>(*this, "cloud_depth", 10, "an integer",
                            "QoS history depth of the clouds") &&
      declareTyped<std::string>(*this, "fault_code_reliability", parameter_checks::kReliable,
                                "a string",
                                "QoS reliability of the fault code: reliable or best_effort") &&
      declareTyped<int64_t>(*this, "fault_code_depth", 1, "an integer",
                            "QoS history depth of the fault code");
  if (!declared) {
    return false;
  }

  // Integers arrive as 64-bit values; the ports and angles are checked before
  // they are narrowed, so that none is ever silently truncated.
  int64_t msop_value = 0;
  int64_t difop_value = 0;
  int64_t start_angle_value = 0;
  int64_t end_angle_value = 0;
  int64_t cloud_depth_value = 0;
  int64_t fault_code_depth_value = 0;
  get_parameter("pcap", pcap);
  get_parameter("packet_rate", packet_rate);
  get_parameter("frame_id", frame_id);
  get_parameter("add_multicast", add_multicast);
  get_parameter("group_ip", group_ip);
  get_parameter("device_ip", device_ip);
  get_parameter("msop_port", msop_value);
  get_parameter("difop_port", difop_value);
  get_parameter("min_range", min_range);
  get_parameter("max_range", max_range);
  get_parameter("scan_start_angle", start_angle_value);
  get_parameter("scan_end_angle", end_angle_value);
  get_parameter("time_synchronization", time_synchronization);
  get_parameter("topic_name", topic_name);
  get_parameter("packet_loss", packet_loss);
  get_parameter("output_time_source", output_time_source);
  get_parameter("publish_packets", publish_packets);
  get_parameter("packets_topic", packets_topic);
  get_parameter("difop_packets_topic", difop_packets_topic);
  get_parameter("cloud_reliability", cloud_reliability);
  get_parameter("cloud_depth", cloud_depth_value);
  get_parameter("fault_code_reliability", fault_code_reliability);
  get_parameter("fault_code_depth", fault_code_depth_value);

  // The address goes into the capture filter and the sockets, the ports into
  // 16-bit socket addresses, the angles into 32-bit members, the rate into
  // the replay's period and the QoS values into the publishers: nothing else
  // is checked. device_ip keeps the text as given, for the listing; its users
  // take the canonical form.
  bool valid = true;
  if (!parameter_checks::isValidPacketRate(packet_rate)) {
    console::printLine(console::kRed, "Invalid value of parameter packet_rate: ", packet_rate,
                       " (expected a finite number of at least ", parameter_checks::kMinPacketRate,
                       " packet per second)");
    valid = false;
  }
  if (!parameter_checks::isValidDeviceIp(device_ip)) {
    console::printLine(console::kRed, "Invalid value of parameter device_ip: \"", device_ip,
                       "\" (expected empty or a dotted IPv4 address)");
    valid = false;
  }
  if (!parameter_checks::isValidPort(msop_value)) {
    console::printLine(console::kRed, "Invalid value of parameter msop_port: ", msop_value,
                       " (expected 0 to 65535)");
    valid = false;
  }
  if (!parameter_checks::isValidPort(difop_value)) {
    console::printLine(console::kRed, "Invalid value of parameter difop_port: ", difop_value,
                       " (expected 0 to 65535)");
    valid = false;
  }
  if (!parameter_checks::isValidAngle(start_angle_value)) {
    console::printLine(console::kRed,
                       "Invalid value of parameter scan_start_angle: ", start_angle_value,
                       " (expected -2147483648 to 2147483647)");
    valid = false;
  }
  if (!parameter_checks::isValidAngle(end_angle_value)) {
    console::printLine(console::kRed,
                       "Invalid value of parameter scan_end_angle: ", end_angle_value,
                       " (expected -2147483648 to 2147483647)");
    valid = false;
  }
  const auto check_reliability = [&valid](const char* name, const std::string& value) {
    if (!parameter_checks::isValidReliability(value)) {
      console::printLine(console::kRed, "Invalid value of parameter ", name, ": \"", value,
                         "\" (expected reliable or best_effort)");
      valid = false;
    }
  };
  const auto check_depth = [&valid](const char* name, int64_t value) {
    if (!parameter_checks::isValidDepth(value)) {
      console::printLine(console::kRed, "Invalid value of parameter ", name, ": ", value,
                         " (expected 1 to ", parameter_checks::kMaxDepth, ")");
      valid = false;
    }
  };
  check_reliability("cloud_reliability", cloud_reliability);
  check_depth("cloud_depth", cloud_depth_value);
  check_reliability("fault_code_reliability", fault_code_reliability);
  check_depth("fault_code_depth", fault_code_depth_value);
  if (!valid) {
    return false;
  }
  msop_port = static_cast<int32_t>(msop_value);
  difop_port = static_cast<int32_t>(difop_value);
  scan_start_angle = static_cast<int32_t>(start_angle_value);
  scan_end_angle = static_cast<int32_t>(end_angle_value);
  cloud_depth = static_cast<int32_t>(cloud_depth_value);
  fault_code_depth = static_cast<int32_t>(fault_code_depth_value);
  data_path->min_range = min_range;
  data_path->max_range = max_range;
  data_path->scan_start_angle = scan_start_angle;
  data_path->scan_end_angle = scan_end_angle;
  return true;
}

void tervaneDriver::outputParameters() {
  using console::kBlue;
  using console::kCyan;
  using console::printLine;
  printLine(kBlue, "******** KX3300 ROS2 driver version: 1.0.5 ********");
  printLine(kBlue, "dump file: ", pcap);
  printLine(kBlue, "packet rate: ", packet_rate);
  printLine(kBlue, "add multicast: ", add_multicast);
  printLine(kBlue, "use time service: ", time_synchronization);
  printLine(kBlue, "packet loss check: ", packet_loss);
  printLine(kBlue, "min range: ", min_range);
  printLine(kBlue, "max range: ", max_range);
  printLine(kBlue, "scan start angle: ", scan_start_angle);
  printLine(kBlue, "scan end angle: ", scan_end_angle);
  printLine(kBlue, "frame id: ", frame_id);
  printLine(kBlue, "pointcloud topic: ", topic_name);
  printLine(kCyan, "Accepting packets from IP address: ", device_ip);
  if (add_multicast) {
    printLine(kCyan, "Opening UDP socket: group address: ", group_ip);
  }
  printLine(kCyan, "Opening UDP socket msop port: ", msop_port);
  printLine(kCyan, "Opening UDP socket difop port: ", difop_port);
}

bool tervaneDriver::createRosIO() {
  using namespace std::placeholders;
  using namespace tervane_kx_driver::srv;

  pointcloud_pub = create_publisher<sensor_msgs::msg::PointCloud2>(
      topic_name, topicQos(cloud_reliability, cloud_depth));
  fault_code_pub = create_publisher<std_msgs::msg::String>(
      "tervane_fault_code", topicQos(fault_code_reliability, fault_code_depth));
  if (packet_loss) {
    packet_loss_pub = create_publisher<std_msgs::msg::Int64>("packet_loss", 1000);
  }
  // Absolute: every node's diagnostics go to the one topic that the tools read.
  diagnostics_pub = create_publisher<diagnostic_msgs::msg::DiagnosticArray>("/diagnostics", 10);

  namespace names = service_names;
  angle_distortion_correction_srv = create_service<AngleDistortionCorrection>(
      names::kAngleDistortionCorrection,
      std::bind(&tervaneDriver::setAngleDistortionCorrection, this, _1, _2));
  data_ip_srv =
      create_service<DataIp>(names::kDataIp, std::bind(&tervaneDriver::setDataIp, this, _1, _2));
  data_port_srv = create_service<DataPort>(names::kDataPort,
                                           std::bind(&tervaneDriver::setDataPort, this, _1, _2));
  destination_ip_srv = create_service<DestinationIp>(
      names::kDestinationIp, std::bind(&tervaneDriver::setDestinationIp, this, _1, _2));
  dev_port_srv =
      create_service<DevPort>(names::kDevPort, std::bind(&tervaneDriver::setDevPort, this, _1, _2));
  frame_rate_srv = create_service<FrameRate>(names::kFrameRate,
                                             std::bind(&tervaneDriver::setFrameRate, this, _1, _2));
  invalid_data_srv = create_service<InvalidData>(
      names::kInvalidData, std::bind(&tervaneDriver::setInvalidData, this, _1, _2));
  standby_mode_srv = create_service<StandbyMode>(
      names::kStandbyMode, std::bind(&tervaneDriver::setStandbyMode, this, _1, _2));
  time_service_srv = create_service<TimeService>(
      names::kTimeService, std::bind(&tervaneDriver::setTimeService, this, _1, _2));

  // loadParameters has checked that both ports fit 16 bits.
  const auto msop = static_cast<uint16_t>(msop_port);
  const auto difop = static_cast<uint16_t>(difop_port);
  const InputSettings input_settings{device_ip, add_multicast, group_ip};
  // Every source reports through the one sink, whose warnings reach this node's logger.
  const auto log = std::make_shared<RosLogSink>(get_logger());
  if (!packets_topic.empty()) {
    msop_input = std::make_shared<InputTopic>(*this, packets_topic, packet_topics::kDataDepth,
                                              kDataPacketRing, log);
    difop_input = std::make_shared<InputTopic>(
        *this, difop_packets_topic, packet_topics::kDeviceInfoDepth, kDeviceInfoPacketRing, log);
  } else if (pcap.empty()) {
    // A port that cannot be bound (most often one that another driver holds) would leave a
    // source that only ever times out: the start fails instead.
    auto msop_socket = std::make_shared<InputSocket>(msop, input_settings, log);
    if (!msop_socket->isOpen()) {
      console::printLine(console::kRed, "Cannot open UDP socket msop port: ", msop_port);
      return false;
    }
    auto difop_socket = std::make_shared<InputSocket>(difop, input_settings, log);
    if (!difop_socket->isOpen()) {
      console::printLine(console::kRed, "Cannot open UDP socket difop port: ", difop_port);
      return false;
    }
    msop_input = std::move(msop_socket);
    difop_input = std::move(difop_socket);
  } else {
    // The replay's options are read here, once, for both sources.
    PcapReplay::Options replay_options;
    get_parameter("read_once", replay_options.read_once);
    get_parameter("read_fast", replay_options.read_fast);
    get_parameter("repeat_delay", replay_options.repeat_delay);
    if (McapReplay::isMcapPath(pcap)) {
      msop_input = std::make_shared<InputMcap>(msop, PacketStream::kData, input_settings,
                                               packet_rate, pcap, replay_options, log);
      difop_input = std::make_shared<InputMcap>(difop, PacketStream::kDeviceInfo, input_settings,
                                                1.0, pcap, replay_options, log);
    } else {
      msop_input =
          std::make_shared<InputPCAP>(msop, input_settings, packet_rate, pcap, replay_options, log);
      difop_input =
          std::make_shared<InputPCAP>(difop, input_settings, 1.0, pcap, replay_options, log);
    }
  }
  if (publish_packets && !packets_topic.empty()) {
    // They would only go back out, and onto the very topic read when the names meet.
    RCLCPP_WARN(get_logger(), "publish_packets is ignored: the packets come from %s",
                packets_topic.c_str());
  } else if (publish_packets) {
    msop_packet_pub = std::make_unique<PacketPublisher>(*this, packet_topics::kDataPackets,
                                                        packet_topics::kDataDepth, kDataPacketRing);
    difop_packet_pub =
        std::make_unique<PacketPublisher>(*this, packet_topics::kDeviceInfoPackets,
                                          packet_topics::kDeviceInfoDepth, kDeviceInfoPacketRing);
  }

  difop_thread = std::make_shared<std::thread>(&tervaneDriver::difopPoll, this);
  startDiagnostics();
  return true;
}

}  // namespace tervane_driver
