// What another process sees of a node's parameters and log lines: the six parameter services,
// /parameter_events and /rosout, with ROS 2 Humble's types and names, between this test and
// transport_peer in one network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rcl/logging_rosout.h"
#include "rcl_interfaces/msg/log.hpp"
#include "rcl_interfaces/msg/parameter_event.hpp"
#include "rcl_interfaces/srv/describe_parameters.hpp"
#include "rcl_interfaces/srv/get_parameter_types.hpp"
#include "rcl_interfaces/srv/get_parameters.hpp"
#include "rcl_interfaces/srv/list_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters_atomically.hpp"
#include "rclcpp/rclcpp.hpp"
#include "test_support.hpp"

using rcl_interfaces::msg::Log;
using rcl_interfaces::msg::ParameterEvent;
using rcl_interfaces::msg::ParameterType;
using rcl_interfaces::msg::ParameterValue;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNode = "/kx/param_node";
constexpr const char* kEventsDepth = "qos_overrides./parameter_events.publisher.depth";

rcl_interfaces::msg::Parameter parameterMessage(const std::string& name,
                                                const rclcpp::ParameterValue& value) {
  return rclcpp::Parameter(name, value).to_parameter_msg();
}

class ParameterServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  // The peer's node, started with these extra ROS arguments, once its services answer.
  void startPeer(const std::vector<std::string>& ros_args = {}) {
    std::vector<std::string> args{TRANSPORT_PEER, "parameters"};
    if (!ros_args.empty()) {
      args.push_back("--ros-args");
      args.insert(args.end(), ros_args.begin(), ros_args.end());
    }
    peer_ = std::make_unique<test_support::Process>(args);
    node_ = std::make_shared<rclcpp::Node>("param_client");
    ASSERT_TRUE(
        client<rcl_interfaces::srv::ListParameters>("list_parameters")->wait_for_service(30s));
  }

  void TearDown() override {
    if (peer_) {
      peer_->signal(SIGTERM);
      EXPECT_EQ(peer_->wait(), 0);
    }
  }

  template <typename ServiceT>
  typename rclcpp::Client<ServiceT>::SharedPtr client(const std::string& service) {
    return node_->create_client<ServiceT>(std::string(kNode) + "/" + service);
  }

  // One call of the peer's service `service`; the response, or nullptr when none came.
  template <typename ServiceT>
  std::shared_ptr<typename ServiceT::Response> call(
      const std::string& service, const std::shared_ptr<typename ServiceT::Request>& request) {
    auto c = client<ServiceT>(service);
    if (!c->wait_for_service(30s)) return nullptr;
    auto future = c->async_send_request(request);
    if (rclcpp::spin_until_future_complete(node_, future, 30s) !=
        rclcpp::FutureReturnCode::SUCCESS) {
      return nullptr;
    }
    return future.get();
  }

  std::vector<std::string> list(const std::vector<std::string>& prefixes, uint64_t depth,
                                std::vector<std::string>* found_prefixes = nullptr) {
    auto request = std::make_shared<rcl_interfaces::srv::ListParameters::Request>();
    request->prefixes = prefixes;
    request->depth = depth;
    auto response = call<rcl_interfaces::srv::ListParameters>("list_parameters", request);
    if (!response) return {"<no response>"};
    if (found_prefixes) *found_prefixes = response->result.prefixes;
    return response->result.names;
  }

  std::vector<ParameterValue> get(const std::vector<std::string>& names) {
    auto request = std::make_shared<rcl_interfaces::srv::GetParameters::Request>();
    request->names = names;
    auto response = call<rcl_interfaces::srv::GetParameters>("get_parameters", request);
    return response ? response->values : std::vector<ParameterValue>{};
  }

  rcl_interfaces::msg::SetParametersResult set(const rcl_interfaces::msg::Parameter& parameter) {
    auto request = std::make_shared<rcl_interfaces::srv::SetParameters::Request>();
    request->parameters.push_back(parameter);
    auto response = call<rcl_interfaces::srv::SetParameters>("set_parameters", request);
    rcl_interfaces::msg::SetParametersResult result;
    result.reason = "<no response>";
    if (response && response->results.size() == 1) result = response->results[0];
    return result;
  }

  std::unique_ptr<test_support::Process> peer_;
  rclcpp::Node::SharedPtr node_;
};

TEST_F(ParameterServices, ListedAsRclcppListsThem) {
  startPeer();
  std::vector<std::string> prefixes;
  EXPECT_EQ(list({}, rcl_interfaces::srv::ListParameters::Request::DEPTH_RECURSIVE, &prefixes),
            (std::vector<std::string>{"label", "nested.a", "nested.deep.b", "port",
                                      "qos_overrides./parameter_events.publisher.depth",
                                      "qos_overrides./parameter_events.publisher.durability",
                                      "qos_overrides./parameter_events.publisher.history",
                                      "qos_overrides./parameter_events.publisher.reliability",
                                      "rate", "use_sim_time"}));
  EXPECT_EQ(prefixes, (std::vector<std::string>{"nested", "nested.deep",
                                                "qos_overrides./parameter_events.publisher"}));

  // The depth counts the dots below a prefix (or in the whole name without prefixes).
  struct Case {
    std::vector<std::string> prefixes;
    uint64_t depth;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{}, 1, {"label", "port", "rate", "use_sim_time"}},
      {{"nested"}, 0, {"nested.a", "nested.deep.b"}},
      {{"nested"}, 2, {"nested.a"}},
      {{"nested"}, 3, {"nested.a", "nested.deep.b"}},
      {{"nested.deep", "port"}, 0, {"nested.deep.b", "port"}},
      {{"nest"}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.prefixes) + " depth " + std::to_string(c.depth));
    EXPECT_EQ(list(c.prefixes, c.depth), c.names);
  }
}

TEST_F(ParameterServices, GetTypesAndDescriptions) {
  startPeer();
  const auto values = get({"port", "rate", "label", "nested.deep.b", kEventsDepth,
                           "qos_overrides./parameter_events.publisher.durability"});
  ASSERT_EQ(values.size(), 6u);
  EXPECT_EQ(values[0].type, ParameterType::PARAMETER_INTEGER);
  EXPECT_EQ(values[0].integer_value, 2368);
  EXPECT_EQ(values[1].type, ParameterType::PARAMETER_DOUBLE);
  EXPECT_EQ(values[1].double_value, 10.0);
  EXPECT_EQ(values[2].string_value, "first");
  EXPECT_TRUE(values[3].bool_value);
  EXPECT_EQ(values[4].integer_value, 1000);
  EXPECT_EQ(values[5].string_value, "volatile");
  // One undeclared name and the whole answer is empty, as in rclcpp.
  EXPECT_TRUE(get({"port", "missing"}).empty());

  auto types_request = std::make_shared<rcl_interfaces::srv::GetParameterTypes::Request>();
  types_request->names = {"port", "rate", "label", "use_sim_time"};
  auto types = call<rcl_interfaces::srv::GetParameterTypes>("get_parameter_types", types_request);
  ASSERT_TRUE(types);
  EXPECT_EQ(types->types, (std::vector<uint8_t>{2, 3, 4, 1}));

  auto describe_request = std::make_shared<rcl_interfaces::srv::DescribeParameters::Request>();
  describe_request->names = {"port", "rate", kEventsDepth};
  auto described =
      call<rcl_interfaces::srv::DescribeParameters>("describe_parameters", describe_request);
  ASSERT_TRUE(described);
  ASSERT_EQ(described->descriptors.size(), 3u);
  const auto& port = described->descriptors[0];
  EXPECT_EQ(port.name, "port");
  EXPECT_EQ(port.type, ParameterType::PARAMETER_INTEGER);
  EXPECT_TRUE(port.read_only);
  EXPECT_EQ(port.description, "UDP port, read at start-up");
  const auto& rate = described->descriptors[1];
  EXPECT_FALSE(rate.read_only);
  ASSERT_EQ(rate.floating_point_range.size(), 1u);
  EXPECT_EQ(rate.floating_point_range[0].from_value, 1.0);
  EXPECT_EQ(rate.floating_point_range[0].to_value, 100.0);
  EXPECT_TRUE(rate.integer_range.empty());
  const auto& depth = described->descriptors[2];
  EXPECT_TRUE(depth.read_only);
  EXPECT_EQ(depth.description, "qos policy {depth} for publisher {/parameter_events}");
}

TEST_F(ParameterServices, SetIsCheckedAndAnnouncedOnParameterEvents) {
  startPeer();
  std::mutex mutex;
  std::vector<ParameterEvent> events;
  auto events_sub = node_->create_subscription<ParameterEvent>(
      "/parameter_events", rclcpp::ParameterEventsQoS(), [&](const ParameterEvent& event) {
        std::lock_guard<std::mutex> lock(mutex);
        // The peer's own declarations reach a subscription that matched it while it was still
        // declaring; only what the sets below announce is looked at.
        if (event.node == kNode && event.new_parameters.empty()) events.push_back(event);
      });
  ASSERT_TRUE(
      test_support::spinUntil(node_, [&] { return events_sub->get_publisher_count() > 0; }));

  rcl_interfaces::msg::Parameter bad_type = parameterMessage("rate", rclcpp::ParameterValue(1.0));
  bad_type.value.type = 42;
  struct Case {
    rcl_interfaces::msg::Parameter parameter;
    const char* reason;  // nullptr: accepted
  };
  const Case cases[] = {
      {parameterMessage("port", rclcpp::ParameterValue(2370)),
       "parameter 'port' cannot be set because it is read-only"},
      {parameterMessage(kEventsDepth, rclcpp::ParameterValue(10)),
       "parameter 'qos_overrides./parameter_events.publisher.depth' cannot be set because it is "
       "read-only"},
      {parameterMessage("rate", rclcpp::ParameterValue(500.0)),
       "Parameter {rate} doesn't comply with floating point range."},
      {parameterMessage("rate", rclcpp::ParameterValue("fast")),
       "Wrong parameter type, parameter {rate} is of type {double}, setting it to {string} is "
       "not allowed."},
      {parameterMessage("nope", rclcpp::ParameterValue(1)),
       "parameter 'nope' cannot be set because it was not declared"},
      {parameterMessage("", rclcpp::ParameterValue(1)), "parameter name must not be empty"},
      {bad_type, "Unknown type: 42"},
      {parameterMessage("rate", rclcpp::ParameterValue(50.0)), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter.name);
    const auto result = set(c.parameter);
    EXPECT_EQ(result.successful, c.reason == nullptr) << result.reason;
    EXPECT_EQ(result.reason, c.reason ? c.reason : "");
  }
  const auto values = get({"port", "rate"});
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].integer_value, 2368);
  EXPECT_EQ(values[1].double_value, 50.0);

  // Only the accepted set is announced.
  ASSERT_TRUE(test_support::spinUntil(node_, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !events.empty();
  }));
  test_support::spinUntil(
      node_, [] { return false; }, 500ms);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(events.size(), 1u);
    const ParameterEvent& event = events[0];
    EXPECT_TRUE(event.new_parameters.empty());
    EXPECT_TRUE(event.deleted_parameters.empty());
    ASSERT_EQ(event.changed_parameters.size(), 1u);
    EXPECT_EQ(event.changed_parameters[0].name, "rate");
    EXPECT_EQ(event.changed_parameters[0].value.double_value, 50.0);
    EXPECT_NEAR(event.stamp.sec, std::time(nullptr), 30);
  }

  // All or nothing.
  auto atomic = std::make_shared<rcl_interfaces::srv::SetParametersAtomically::Request>();
  atomic->parameters = {parameterMessage("rate", rclcpp::ParameterValue(20.0)),
                        parameterMessage("port", rclcpp::ParameterValue(1))};
  auto refused =
      call<rcl_interfaces::srv::SetParametersAtomically>("set_parameters_atomically", atomic);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->result.successful);
  EXPECT_EQ(refused->result.reason, "parameter 'port' cannot be set because it is read-only");
  atomic->parameters = {parameterMessage("rate", rclcpp::ParameterValue(20.0)),
                        parameterMessage("label", rclcpp::ParameterValue("second"))};
  auto accepted =
      call<rcl_interfaces::srv::SetParametersAtomically>("set_parameters_atomically", atomic);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->result.successful) << accepted->result.reason;
  const auto after = get({"rate", "label"});
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].double_value, 20.0);
  EXPECT_EQ(after[1].string_value, "second");
}

TEST_F(ParameterServices, LaunchValuesOfTheEventQosParameters) {
  startPeer({"-p", std::string(kEventsDepth) + ":=5", "-p",
             "qos_overrides./parameter_events.publisher.reliability:=best_effort"});
  const auto values = get({kEventsDepth, "qos_overrides./parameter_events.publisher.reliability"});
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].integer_value, 5);
  EXPECT_EQ(values[1].string_value, "best_effort");
  EXPECT_FALSE(set(parameterMessage(kEventsDepth, rclcpp::ParameterValue(6))).successful);
}

TEST_F(ParameterServices, LogLinesOfTheNodesLoggerOnRosout) {
  std::mutex mutex;
  std::vector<Log> lines;
  startPeer();
  // Transient local, as rcl's publisher: the lines logged before this subscription are kept.
  auto sub = node_->create_subscription<Log>(
      "/rosout",
      rclcpp::QoS(rclcpp::QoSInitialization::from_rmw(rcl_qos_profile_rosout_default),
                  rcl_qos_profile_rosout_default),
      [&](const Log& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
      });
  ASSERT_TRUE(test_support::spinUntil(node_, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(lines.begin(), lines.end(),
                       [](const Log& l) { return l.name == "kx.param_node"; });
  }));
  test_support::spinUntil(
      node_, [] { return false; }, 500ms);
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<Log> peer_lines;
  for (const Log& l : lines) {
    // Our own node publishes on /rosout too.
    if (l.name != "param_client") peer_lines.push_back(l);
  }
  // Neither the DEBUG line below the node's level, nor those of the child logger and of another
  // logger: rcl publishes only the node's own logger.
  ASSERT_EQ(peer_lines.size(), 1u);
  const Log& line = peer_lines[0];
  EXPECT_EQ(line.level, Log::INFO);
  EXPECT_EQ(line.name, "kx.param_node");
  EXPECT_EQ(line.msg, "ready with 10 parameters");
  EXPECT_NE(line.file.find("transport_peer.cpp"), std::string::npos) << line.file;
  EXPECT_EQ(line.function, "parameters");
  EXPECT_GT(line.line, 0u);
  EXPECT_NEAR(line.stamp.sec, std::time(nullptr), 30);
}

}  // namespace
