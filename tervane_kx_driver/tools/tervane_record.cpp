// tervane_record: records the driver's topics into an MCAP file as rosbag2 writes it (profile
// ros2, ros2msg schemas with the full definitions, CDR messages, zstd or lz4 chunks, a summary
// with the chunk indexes), so that ros2 bag, Foxglove and the driver's own replay open it. It
// prints a progress line once a second; Ctrl-C or SIGTERM ends it with a complete file.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp/serialization.hpp>
#include <rclcpp/serialized_message.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <sstream>
#include <std_msgs/msg/int64.hpp>
#include <std_msgs/msg/string.hpp>
#include <string>
#include <vector>

#include "tervane_driver/mcap/writer.hpp"
#include "tervane_driver/record/message_definition.hpp"
#include "tervane_kx_driver/msg/tervane_kx_packet.hpp"

namespace mcap = tervane_driver::mcap;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::vector<std::string> topics;
  std::string output;
  mcap::Compression compression = mcap::Compression::kZstd;
  std::size_t chunk_size = mcap::WriterOptions().chunk_size;
  bool best_effort = false;
  double duration = 0.0;  // 0: until stopped
};

void usage() {
  std::cout
      << R"(usage: tervane_record --topics NAME [NAME...] --output FILE [options] [--ros-args ...]

Records topics into FILE, an MCAP file as ros2 bag writes it (ros2 bag info FILE, Foxglove, and
the driver's replay with pcap:=FILE open it). Ctrl-C or SIGTERM ends the recording with a
complete file.

  --topics NAME...     the topics to record: the driver's own by their names (tervane_point_cloud,
                       tervane_fault_code, packet_loss, tervane_packets, tervane_difop_packets, in
                       any namespace), any other as NAME:TYPE with one of the types below
  --output FILE        the file to write; it must not exist yet
  --compression zstd|lz4|none   chunk compression (default zstd)
  --chunk-size BYTES   uncompressed size at which a chunk is written (default 786432); a chunk is
                       also written once a second, so a killed recorder loses at most that
  --best-effort        subscribe best effort, for publishers that offer no more
  --duration SECONDS   stop after this long (default: until stopped)

Types: sensor_msgs/msg/PointCloud2, std_msgs/msg/String, std_msgs/msg/Int64,
       tervane_kx_driver/msg/TervaneKxPacket

Exit status: 0 when the file is complete, 1 when it could not be written in full (what was written
before stays readable), 2 on bad arguments.
)";
}

bool parseOptions(int argc, char** argv, Options& o, std::vector<char*>& ros_args) {
  ros_args.push_back(argv[0]);
  bool in_ros = false;
  bool in_topics = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ros-args") in_ros = true;
    if (in_ros) {
      ros_args.push_back(argv[i]);
      if (a == "--") in_ros = false;
      continue;
    }
    if (in_topics && a.rfind("--", 0) != 0) {
      o.topics.push_back(a);
      continue;
    }
    in_topics = false;
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      usage();
      std::exit(0);
    } else if (a == "--topics") {
      in_topics = true;
    } else if (a == "--output" || a == "-o") {
      if (!value(o.output)) return false;
    } else if (a == "--compression") {
      if (!value(v)) return false;
      if (!mcap::compressionFromName(v, o.compression)) {
        std::cerr << "tervane_record: compression " << v << " is not one this build writes\n";
        return false;
      }
    } else if (a == "--chunk-size") {
      if (!value(v)) return false;
      char* end = nullptr;
      const unsigned long long size = std::strtoull(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || size == 0) return false;
      o.chunk_size = static_cast<std::size_t>(size);
    } else if (a == "--best-effort") {
      o.best_effort = true;
    } else if (a == "--duration") {
      if (!value(v)) return false;
      o.duration = std::atof(v.c_str());
      if (!(o.duration > 0)) return false;
    } else {
      std::cerr << "tervane_record: unknown option " << a << "\n";
      return false;
    }
  }
  if (o.topics.empty()) {
    std::cerr << "tervane_record: --topics names no topic\n";
    return false;
  }
  if (o.output.empty()) {
    std::cerr << "tervane_record: --output is missing\n";
    return false;
  }
  return true;
}

// What the recorder does with each message of a topic: the CDR bytes and the time they came.
using Sink = std::function<void(const rclcpp::SerializedMessage&)>;

struct TopicType {
  std::string name;
  // Messages the subscription holds while the recorder is busy (with a chunk, say): a second of
  // the device's packets, or dozens of clouds.
  std::size_t depth;
  std::function<rclcpp::SubscriptionBase::SharedPtr(rclcpp::Node&, const std::string&,
                                                    const rclcpp::QoS&, Sink)>
      subscribe;
};

// A typed subscription whose messages are serialized again: the runtime's serializer gives
// the bytes its publisher sent, on compat and on a ROS 2 distro alike.
template <typename MessageT>
TopicType topicType(const std::string& name, std::size_t depth = 100) {
  return {name, depth,
          [](rclcpp::Node& node, const std::string& topic, const rclcpp::QoS& qos,
             Sink sink) -> rclcpp::SubscriptionBase::SharedPtr {
            auto serialization = std::make_shared<rclcpp::Serialization<MessageT>>();
            auto buffer = std::make_shared<rclcpp::SerializedMessage>();
            return node.create_subscription<MessageT>(
                topic, qos, [serialization, buffer, sink](const MessageT& message) {
                  serialization->serialize_message(&message, buffer.get());
                  sink(*buffer);
                });
          }};
}

const std::vector<TopicType>& knownTypes() {
  static const std::vector<TopicType> types = {
      topicType<sensor_msgs::msg::PointCloud2>("sensor_msgs/msg/PointCloud2"),
      topicType<std_msgs::msg::String>("std_msgs/msg/String"),
      topicType<std_msgs::msg::Int64>("std_msgs/msg/Int64"),
      topicType<tervane_kx_driver::msg::TervaneKxPacket>("tervane_kx_driver/msg/TervaneKxPacket",
                                                         20000),
  };
  return types;
}

// The driver's topics, by the last segment of their names.
const std::map<std::string, std::string>& driverTopics() {
  static const std::map<std::string, std::string> topics = {
      {"tervane_point_cloud", "sensor_msgs/msg/PointCloud2"},
      {"tervane_fault_code", "std_msgs/msg/String"},
      {"packet_loss", "std_msgs/msg/Int64"},
      {"tervane_packets", "tervane_kx_driver/msg/TervaneKxPacket"},
      {"tervane_difop_packets", "tervane_kx_driver/msg/TervaneKxPacket"},
  };
  return topics;
}

struct Topic {
  std::string name;  // as given
  const TopicType* type = nullptr;
};

bool resolveTopic(const std::string& argument, Topic& topic) {
  std::string type_name;
  const std::size_t colon = argument.find(':');
  if (colon != std::string::npos) {
    topic.name = argument.substr(0, colon);
    type_name = argument.substr(colon + 1);
  } else {
    topic.name = argument;
    const std::string last = argument.substr(argument.rfind('/') + 1);
    auto it = driverTopics().find(last);
    if (it == driverTopics().end()) {
      std::cerr << "tervane_record: " << argument
                << " is none of the driver's topics: give its type as " << argument << ":TYPE\n";
      return false;
    }
    type_name = it->second;
  }
  for (const TopicType& type : knownTypes()) {
    if (type.name == type_name) {
      topic.type = &type;
      return !topic.name.empty();
    }
  }
  std::cerr << "tervane_record: cannot record type " << type_name << " (see --help)\n";
  return false;
}

std::string megabytes(uint64_t bytes) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(1) << bytes / 1e6 << " MB";
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<char*> ros_args;
  if (!parseOptions(argc, argv, options, ros_args)) {
    usage();
    return 2;
  }
  std::vector<Topic> topics;
  for (const std::string& argument : options.topics) {
    Topic topic;
    if (!resolveTopic(argument, topic)) {
      return 2;
    }
    topics.push_back(topic);
  }

  // Every definition is found before the file is made, so a missing one leaves nothing behind.
  const std::vector<std::string> share_dirs = tervane_driver::record::shareDirs("/proc/self/exe");
  std::map<std::string, std::string> definitions;
  for (const Topic& topic : topics) {
    std::string error;
    if (definitions.count(topic.type->name) == 0 &&
        !tervane_driver::record::fullDefinition(topic.type->name, share_dirs,
                                                definitions[topic.type->name], error)) {
      std::cerr << "tervane_record: " << error << "\n";
      return 1;
    }
  }

  mcap::Writer writer;
  mcap::WriterOptions writer_options;
  writer_options.compression = options.compression;
  writer_options.chunk_size = options.chunk_size;
  if (!writer.open(options.output, writer_options)) {
    std::cerr << "tervane_record: cannot create " << options.output << ": " << writer.error()
              << "\n";
    return 1;
  }

  rclcpp::init(static_cast<int>(ros_args.size()), ros_args.data());
  auto node = std::make_shared<rclcpp::Node>("tervane_record");

  std::map<std::string, uint16_t> schema_ids;
  for (const auto& [type, definition] : definitions) {
    schema_ids[type] = writer.addSchema(type, "ros2msg", definition);
  }
  bool write_failed = false;
  std::vector<rclcpp::SubscriptionBase::SharedPtr> subscriptions;
  std::map<std::string, bool> subscribed;
  for (const Topic& topic : topics) {
    auto sequence = std::make_shared<uint32_t>(0);
    auto channel = std::make_shared<uint16_t>(0);
    rclcpp::QoS qos(topic.type->depth);
    if (options.best_effort) {
      qos.best_effort();
    }
    auto subscription = topic.type->subscribe(
        *node, topic.name, qos,
        [&writer, &write_failed, sequence, channel](const rclcpp::SerializedMessage& message) {
          if (write_failed) {
            return;
          }
          const auto now =
              static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
          const auto& raw = message.get_rcl_serialized_message();
          // The publisher's send time is not known to a subscription: as rosbag2 on Humble,
          // the publish time is the time of reception too.
          if (!writer.write(*channel, ++*sequence, now, now, raw.buffer, raw.buffer_length)) {
            write_failed = true;
          }
        });
    const std::string resolved = subscription->get_topic_name();
    if (subscribed[resolved]) {
      continue;
    }
    subscribed[resolved] = true;
    *channel = writer.addChannel(schema_ids[topic.type->name], resolved, "cdr");
    subscriptions.push_back(subscription);
    std::cout << "tervane_record: recording " << resolved << " (" << topic.type->name << ")"
              << std::endl;
  }

  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  const bool tty = isatty(STDOUT_FILENO) != 0;
  const auto start = Clock::now();
  auto last_report = start;
  uint64_t messages_at_report = 0;
  while (rclcpp::ok() && !write_failed) {
    executor.spin_once(std::chrono::milliseconds(100));
    // Everything that has come since, before the clock is looked at again.
    executor.spin_all(std::chrono::milliseconds(100));
    const auto now = Clock::now();
    if (options.duration > 0 && now - start >= std::chrono::duration<double>(options.duration)) {
      break;
    }
    if (now - last_report < std::chrono::seconds(1) || write_failed) {
      continue;
    }
    // A killed recorder loses at most the last second.
    if (!writer.closeChunk()) {
      write_failed = true;
      break;
    }
    const double seconds = std::chrono::duration<double>(now - last_report).count();
    const uint64_t messages = writer.messageCount();
    std::ostringstream line;
    line << "tervane_record: " << messages << " messages, " << megabytes(writer.fileSize()) << ", "
         << std::fixed << std::setprecision(1) << (messages - messages_at_report) / seconds
         << " msg/s";
    if (tty) {
      std::cout << '\r' << line.str() << "\033[K" << std::flush;
    } else {
      std::cout << line.str() << std::endl;
    }
    last_report = now;
    messages_at_report = messages;
  }
  if (tty) {
    std::cout << '\n';
  }
  subscriptions.clear();
  executor.remove_node(node);
  node.reset();
  if (rclcpp::ok()) {
    rclcpp::shutdown();
  }

  const uint64_t messages = writer.messageCount();
  if (write_failed || !writer.close()) {
    std::cerr << "tervane_record: cannot write " << options.output << ": " << writer.error()
              << " (the file holds what was written before)" << std::endl;
    return 1;
  }
  std::cout << "tervane_record: wrote " << messages << " messages, " << megabytes(writer.fileSize())
            << ", to " << options.output << std::endl;
  return 0;
}
