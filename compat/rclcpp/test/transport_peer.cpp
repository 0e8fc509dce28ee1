// The other process of the two-process tests: one role per run, chosen by argv[1]. It ends
// with status 0 when the test stops it with SIGTERM (rclcpp's handler shuts the context down).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "compat_test_interfaces/srv/add_two_ints.hpp"
#include "compat_test_interfaces/srv/data_port.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/string.hpp"
#include "test_support.hpp"

using compat_test_interfaces::srv::AddTwoInts;
using compat_test_interfaces::srv::DataPort;
using sensor_msgs::msg::PointCloud2;
using std_msgs::msg::String;
using namespace std::placeholders;

namespace {

void waitForSubscribers(rclcpp::PublisherBase& pub) {
  while (rclcpp::ok() && pub.get_subscription_count() == 0) usleep(10000);
}

// Publishes `count` clouds of `points` points and as many strings, once a subscriber is there.
int publish(int argc, char** argv) {
  const uint32_t points = argc > 2 ? std::strtoul(argv[2], nullptr, 0) : 1000;
  const uint32_t count = argc > 3 ? std::strtoul(argv[3], nullptr, 0) : 1;
  auto node = std::make_shared<rclcpp::Node>("cloud_publisher");
  auto clouds = node->create_publisher<PointCloud2>("cloud", 10);
  auto texts = node->create_publisher<String>("chatter", rclcpp::QoS(10).reliable());
  waitForSubscribers(*clouds);
  waitForSubscribers(*texts);
  for (uint32_t i = 0; i < count && rclcpp::ok(); ++i) {
    clouds->publish(test_support::makeCloud(points, i));
    String s;
    s.data = "text " + std::to_string(i);
    texts->publish(s);
  }
  rclcpp::spin(node);
  return 0;
}

// Publishes a string every 20 ms and a 1 MB cloud with every fifth, as a driver does, until
// it is stopped.
int stream(int, char**) {
  auto node = std::make_shared<rclcpp::Node>("streamer");
  auto texts = node->create_publisher<String>("chatter", 10);
  auto clouds = node->create_publisher<PointCloud2>("cloud", 10);
  const PointCloud2 frame = test_support::makeCloud(31250, 1);
  for (uint64_t i = 0; rclcpp::ok(); ++i) {
    String s;
    s.data = "text " + std::to_string(i);
    texts->publish(s);
    if (i % 5 == 0) clouds->publish(frame);
    rclcpp::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Subscribes to /chatter and reports how long after its start it matched a publisher; status 0
// when that took at most deadline_ms.
int find(int argc, char** argv) {
  using namespace std::chrono;
  const milliseconds deadline(argc > 2 ? std::atoi(argv[2]) : 500);
  const auto start = steady_clock::now();
  auto node = std::make_shared<rclcpp::Node>("finder");
  auto sub = node->create_subscription<String>("chatter", 10, [](const String&) {});
  while (rclcpp::ok() && sub->get_publisher_count() == 0 &&
         steady_clock::now() - start < deadline + seconds(10)) {
    usleep(1000);
  }
  const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
  const bool matched = sub->get_publisher_count() > 0;
  std::printf("transport_peer: %s after %lld ms\n", matched ? "matched" : "no publisher",
              static_cast<long long>(took.count()));
  return matched && took <= deadline ? 0 : 1;
}

// Sends every cloud and string back on out_*, the string prefixed with "echo: ".
int echo(int, char**) {
  auto node = std::make_shared<rclcpp::Node>("echo", "/peer");
  auto cloud_out = node->create_publisher<PointCloud2>("/out_cloud", 10);
  auto text_out = node->create_publisher<String>("/out_text", 10);
  auto cloud_in = node->create_subscription<PointCloud2>(
      "/in_cloud", 10,
      [&](std::unique_ptr<PointCloud2> msg) { cloud_out->publish(std::move(msg)); });
  auto text_in = node->create_subscription<String>("/in_text", 10, [&](const String& msg) {
    String out;
    out.data = "echo: " + msg.data;
    text_out->publish(out);
  });
  rclcpp::spin(node);
  return 0;
}

class Server : public rclcpp::Node {
 public:
  Server() : Node("server") {
    add_ = create_service<AddTwoInts>("add_two_ints", std::bind(&Server::add, this, _1, _2));
    port_ =
        create_service<DataPort>("set_data_port", std::bind(&Server::setPort, this, _1, _2, _3));
  }

 private:
  void add(const std::shared_ptr<AddTwoInts::Request> request,
           std::shared_ptr<AddTwoInts::Response> response) {
    response->sum = request->a + request->b;
  }
  void setPort(const std::shared_ptr<rmw_request_id_t> header,
               const std::shared_ptr<DataPort::Request> request,
               std::shared_ptr<DataPort::Response> response) {
    response->success = request->data_port >= 1025 && request->data_port <= 65535;
    response->message = "seq=" + std::to_string(header->sequence_number);
  }

  rclcpp::Service<AddTwoInts>::SharedPtr add_;
  rclcpp::Service<DataPort>::SharedPtr port_;
};

int serve(int, char**) {
  rclcpp::spin(std::make_shared<Server>());
  return 0;
}

// Subscribes to /chatter; with "abrupt", leaves by _exit() once a publisher has matched.
int listen(int argc, char** argv) {
  const bool abrupt = argc > 2 && std::string(argv[2]) == "abrupt";
  auto node = std::make_shared<rclcpp::Node>("listener");
  auto sub = node->create_subscription<String>("chatter", 10, [](const String&) {});
  if (abrupt) {
    while (sub->get_publisher_count() == 0) usleep(10000);
    _exit(3);
  }
  rclcpp::spin(node);
  return 0;
}

// Subscribes to /chatter and /cloud; creates the file `marker` once the first string is in.
int receive(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string marker = argv[2];
  auto node = std::make_shared<rclcpp::Node>("receiver");
  bool seen = false;
  auto sub = node->create_subscription<String>("chatter", 10, [&](const String&) {
    if (seen) return;
    seen = true;
    close(open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  });
  auto clouds = node->create_subscription<PointCloud2>("cloud", 10, [](const PointCloud2&) {});
  rclcpp::spin(node);
  return 0;
}

// A node /kx/param_node with parameters of several kinds, for ros2 param's services; it logs one
// line on each of its loggers once it is up.
int parameters(int, char**) {
  auto node = std::make_shared<rclcpp::Node>("param_node", "kx");
  rcl_interfaces::msg::ParameterDescriptor read_only;
  read_only.read_only = true;
  read_only.description = "UDP port, read at start-up";
  node->declare_parameter("port", 2368, read_only);
  rcl_interfaces::msg::ParameterDescriptor ranged;
  ranged.floating_point_range.resize(1);
  ranged.floating_point_range[0].from_value = 1.0;
  ranged.floating_point_range[0].to_value = 100.0;
  node->declare_parameter("rate", 10.0, ranged);
  node->declare_parameter("label", "first");
  node->declare_parameter("nested.a", 1);
  node->declare_parameter("nested.deep.b", true);
  RCLCPP_DEBUG(node->get_logger(), "not at the node's level");
  RCLCPP_WARN(node->get_logger().get_child("child"), "from a child logger");
  RCLCPP_INFO(rclcpp::get_logger("elsewhere"), "from another logger");
  RCLCPP_INFO(node->get_logger(), "ready with %zu parameters",
              node->list_parameters({}, 0).names.size());
  rclcpp::spin(node);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  rclcpp::init(argc, argv);
  const std::string role = argc > 1 ? argv[1] : "";
  int rc = 2;
  if (role == "publish") rc = publish(argc, argv);
  if (role == "stream") rc = stream(argc, argv);
  if (role == "find") rc = find(argc, argv);
  if (role == "echo") rc = echo(argc, argv);
  if (role == "serve") rc = serve(argc, argv);
  if (role == "listen") rc = listen(argc, argv);
  if (role == "receive") rc = receive(argc, argv);
  if (role == "parameters") rc = parameters(argc, argv);
  rclcpp::shutdown();
  return rc;
}
