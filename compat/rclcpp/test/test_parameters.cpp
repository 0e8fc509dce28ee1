#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rcl_interfaces/msg/parameter_event.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/detail/node_parameters.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/parameter.hpp"

namespace {

using rclcpp::ParameterValue;
using rclcpp::detail::NodeParameters;
namespace exceptions = rclcpp::exceptions;

// The parameters of a node "tervane_node" in the root namespace, launched with these ROS
// arguments (after --ros-args) and options.
class Parameters : public ::testing::Test {
 protected:
  void TearDown() override {
    if (context_) {
      context_->shutdown("test done");
    }
  }

  NodeParameters& launch(std::vector<std::string> ros_args = {},
                         rclcpp::NodeOptions options = rclcpp::NodeOptions(),
                         NodeParameters::EventSink sink = nullptr) {
    std::vector<const char*> argv = {"tervane_driver_node", "--ros-args"};
    for (const auto& arg : ros_args) {
      argv.push_back(arg.c_str());
    }
    context_ = std::make_shared<rclcpp::Context>();
    context_->init(static_cast<int>(argv.size()), argv.data());
    options.context(context_);
    parameters_ = std::make_unique<NodeParameters>("tervane_node", "/tervane_node", options,
                                                   *context_, std::move(sink));
    return *parameters_;
  }

  rclcpp::Context::SharedPtr context_;
  std::unique_ptr<NodeParameters> parameters_;
};

TEST_F(Parameters, DeclareReturnsTheStoredTypeByValue) {
  NodeParameters& p = launch();
  auto port = p.declare_parameter("msop_port", 2368);
  auto rate = p.declare_parameter("packet_rate", 11111.0f);
  auto frame = p.declare_parameter("frame_id", "laser_link");
  auto list = p.declare_parameter("list", std::vector<int>{1, 2});
  auto flag = p.declare_parameter("add_multicast", false);
  static_assert(std::is_same<decltype(port), int64_t>::value, "int declares as int64_t");
  static_assert(std::is_same<decltype(rate), double>::value, "float declares as double");
  static_assert(std::is_same<decltype(frame), std::string>::value, "literal declares as string");
  static_assert(std::is_same<decltype(list), std::vector<int64_t>>::value, "int array as int64");
  EXPECT_EQ(port, 2368);
  EXPECT_EQ(rate, 11111.0);
  EXPECT_EQ(frame, "laser_link");
  EXPECT_EQ(list, (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(flag);
  EXPECT_EQ(p.get_parameter("msop_port").get_type(), rclcpp::PARAMETER_INTEGER);
  EXPECT_EQ(p.get_parameter("frame_id").as_string(), "laser_link");
}

TEST_F(Parameters, LaunchValuesReplaceDefaults) {
  NodeParameters& p = launch({"-p", "msop_port:=2370", "-p", "frame_id:=lidar", "-p",
                              "packet_rate:=500.0", "-p", "add_multicast:=true"});
  EXPECT_EQ(p.declare_parameter("msop_port", 2368), 2370);
  EXPECT_EQ(p.declare_parameter("frame_id", "laser_link"), "lidar");
  EXPECT_EQ(p.declare_parameter("packet_rate", 11111.0), 500.0);
  EXPECT_TRUE(p.declare_parameter("add_multicast", false));
  // ignore_override keeps the default.
  EXPECT_EQ(p.declare_parameter("scan", 5, rcl_interfaces::msg::ParameterDescriptor(), true), 5);
}

struct WrongTypeCase {
  const char* launch_rule;
  ParameterValue default_value;
  const char* message;
};

TEST_F(Parameters, LaunchValueOfAnotherTypeThrowsInvalidParameterType) {
  const WrongTypeCase cases[] = {
      {"port:=2368.0", ParameterValue(2368),
       "parameter 'port' has invalid type: Wrong parameter type, parameter {port} is of type "
       "{integer}, setting it to {double} is not allowed."},
      {"port:=lidar", ParameterValue(2368),
       "parameter 'port' has invalid type: Wrong parameter type, parameter {port} is of type "
       "{integer}, setting it to {string} is not allowed."},
      {"port:=10", ParameterValue(1.0),
       "parameter 'port' has invalid type: Wrong parameter type, parameter {port} is of type "
       "{double}, setting it to {integer} is not allowed."},
      {"port:=1", ParameterValue(false),
       "parameter 'port' has invalid type: Wrong parameter type, parameter {port} is of type "
       "{bool}, setting it to {integer} is not allowed."},
      {"port:=02368", ParameterValue(2368),  // not octal: a double
       "parameter 'port' has invalid type: Wrong parameter type, parameter {port} is of type "
       "{integer}, setting it to {double} is not allowed."},
  };
  for (const auto& c : cases) {
    NodeParameters& p = launch({"-p", c.launch_rule});
    try {
      p.declare_parameter("port", c.default_value);
      ADD_FAILURE() << c.launch_rule << " was accepted";
    } catch (const exceptions::InvalidParameterTypeException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_FALSE(p.has_parameter("port"));
    context_->shutdown("next case");
  }
}

TEST_F(Parameters, DeclaringTwiceThrows) {
  NodeParameters& p = launch();
  p.declare_parameter("msop_port", 2368);
  try {
    p.declare_parameter("msop_port", 2369);
    FAIL() << "second declaration accepted";
  } catch (const exceptions::ParameterAlreadyDeclaredException& e) {
    EXPECT_STREQ(e.what(), "parameter 'msop_port' has already been declared");
  }
  EXPECT_EQ(p.get_parameter("msop_port").as_int(), 2368);
  // Every node has use_sim_time, so declaring it is a second declaration too.
  EXPECT_FALSE(p.get_parameter("use_sim_time").as_bool());
  EXPECT_THROW(p.declare_parameter("use_sim_time", false),
               exceptions::ParameterAlreadyDeclaredException);
}

TEST_F(Parameters, StaticallyTypedWithoutDefaultNeedsALaunchValue) {
  NodeParameters& p = launch({"-p", "given:=7"});
  EXPECT_EQ(p.declare_parameter<int64_t>("given"), 7);
  try {
    p.declare_parameter<std::string>("missing");
    FAIL() << "declared without any value";
  } catch (const exceptions::UninitializedStaticallyTypedParameterException& e) {
    EXPECT_STREQ(e.what(), "Statically typed parameter 'missing' must be initialized.");
  }
  EXPECT_THROW(p.get_parameter("missing"), exceptions::ParameterUninitializedException);
  EXPECT_THROW(p.declare_parameter("other", ParameterValue()),
               exceptions::InvalidParameterTypeException);
}

TEST_F(Parameters, GettingUndeclaredOrMistypedParameters) {
  NodeParameters& p = launch({"-p", "never_declared:=1"});
  p.declare_parameter("msop_port", 70000);
  try {
    p.get_parameter("never_declared");
    FAIL() << "undeclared parameter returned";
  } catch (const exceptions::ParameterNotDeclaredException& e) {
    EXPECT_STREQ(e.what(), "never_declared");
  }
  int member = -1;
  EXPECT_FALSE(p.get_parameter("never_declared", member));
  EXPECT_EQ(member, -1);
  EXPECT_TRUE(p.get_parameter("msop_port", member));
  EXPECT_EQ(member, 70000);
  uint16_t port16 = 0;
  EXPECT_TRUE(p.get_parameter("msop_port", port16));
  EXPECT_EQ(port16, 4464);  // the low 16 bits, as a static_cast gives
  std::string text;
  EXPECT_THROW(p.get_parameter("msop_port", text), rclcpp::ParameterTypeException);
  EXPECT_EQ(p.get_parameter_or("never_declared", 5.0), 5.0);
}

TEST_F(Parameters, NodeOptionsOverridesBeatTheCommandLine) {
  NodeParameters& p =
      launch({"-p", "msop_port:=1"}, rclcpp::NodeOptions()
                                         .append_parameter_override("msop_port", 2)
                                         .arguments({"--ros-args", "-p", "difop_port:=3"}));
  EXPECT_EQ(p.declare_parameter("msop_port", 0), 2);
  EXPECT_EQ(p.declare_parameter("difop_port", 0), 3);
}

TEST_F(Parameters, UndeclaredAndAutomaticallyDeclaredParameters) {
  NodeParameters& allowed = launch({}, rclcpp::NodeOptions().allow_undeclared_parameters(true));
  EXPECT_EQ(allowed.get_parameter("unknown").get_type(), rclcpp::PARAMETER_NOT_SET);
  EXPECT_TRUE(allowed.set_parameter(rclcpp::Parameter("unknown", "x")).successful);
  EXPECT_EQ(allowed.get_parameter("unknown").as_string(), "x");
  context_->shutdown("next");

  NodeParameters& automatic =
      launch({"-p", "from_launch:=3"},
             rclcpp::NodeOptions().automatically_declare_parameters_from_overrides(true));
  EXPECT_EQ(automatic.get_parameter("from_launch").as_int(), 3);
  EXPECT_THROW(automatic.declare_parameter("from_launch", 1),
               exceptions::ParameterAlreadyDeclaredException);
  // Declared with dynamic typing, so another type may be set.
  EXPECT_TRUE(automatic.set_parameter(rclcpp::Parameter("from_launch", 2.5)).successful);
}

TEST_F(Parameters, SettingChecksTypeAndDeclaration) {
  NodeParameters& p = launch();
  p.declare_parameter("msop_port", 2368);
  const auto result = p.set_parameter(rclcpp::Parameter("msop_port", "2369"));
  EXPECT_FALSE(result.successful);
  EXPECT_EQ(result.reason,
            "Wrong parameter type, parameter {msop_port} is of type {integer}, setting it to "
            "{string} is not allowed.");
  EXPECT_TRUE(p.set_parameter(rclcpp::Parameter("msop_port", 2369)).successful);
  EXPECT_EQ(p.get_parameter("msop_port").as_int(), 2369);
  EXPECT_THROW(p.set_parameter(rclcpp::Parameter("nope", 1)),
               exceptions::ParameterNotDeclaredException);
}

// The events a node publishes on /parameter_events, as rclcpp forms them.
TEST_F(Parameters, EveryDeclarationAndSetIsAnEvent) {
  std::vector<rcl_interfaces::msg::ParameterEvent> events;
  NodeParameters& p =
      launch({}, rclcpp::NodeOptions().allow_undeclared_parameters(true),
             [&events](rcl_interfaces::msg::ParameterEvent& event) { events.push_back(event); });
  auto names = [](const std::vector<rcl_interfaces::msg::Parameter>& parameters) {
    std::vector<std::string> out;
    for (const auto& parameter : parameters) out.push_back(parameter.name);
    return out;
  };
  using Names = std::vector<std::string>;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].node, "/tervane_node");
  EXPECT_EQ(names(events[0].new_parameters), Names{"use_sim_time"});

  rcl_interfaces::msg::ParameterDescriptor read_only;
  read_only.read_only = true;
  p.declare_parameter("msop_port", 2368, read_only);
  p.declare_parameter("rate", 1.0);
  p.declare_parameter("later", rclcpp::PARAMETER_DOUBLE);  // no value: an empty event
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(names(events[1].new_parameters), Names{"msop_port"});
  EXPECT_EQ(events[1].new_parameters[0].value.integer_value, 2368);
  EXPECT_TRUE(events[3].new_parameters.empty());

  // Refused sets are not announced.
  EXPECT_FALSE(p.set_parameter(rclcpp::Parameter("msop_port", 1)).successful);
  EXPECT_FALSE(p.set_parameter(rclcpp::Parameter("rate", "x")).successful);
  const auto static_removal = p.set_parameter(rclcpp::Parameter("rate", ParameterValue()));
  EXPECT_FALSE(static_removal.successful);
  EXPECT_EQ(static_removal.reason, "cannot undeclare an statically typed parameter");
  EXPECT_EQ(events.size(), 4u);

  EXPECT_TRUE(p.set_parameter(rclcpp::Parameter("rate", 2.0)).successful);
  EXPECT_TRUE(p.set_parameter(rclcpp::Parameter("extra", 7)).successful);
  EXPECT_TRUE(p.set_parameter(rclcpp::Parameter("extra", ParameterValue())).successful);
  EXPECT_FALSE(p.has_parameter("extra"));
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(names(events[4].changed_parameters), Names{"rate"});
  EXPECT_EQ(events[4].changed_parameters[0].value.double_value, 2.0);
  EXPECT_EQ(names(events[5].new_parameters), Names{"extra"});
  EXPECT_TRUE(events[5].changed_parameters.empty());
  EXPECT_EQ(names(events[6].deleted_parameters), Names{"extra"});
  EXPECT_EQ(events[6].deleted_parameters[0].value.integer_value, 7);
}

TEST_F(Parameters, DescriptorOfADynamicallyTypedParameterFollowsItsValue) {
  NodeParameters& p = launch();
  rcl_interfaces::msg::ParameterDescriptor dynamic;
  dynamic.dynamic_typing = true;
  p.declare_parameter("any", ParameterValue(1), dynamic);
  EXPECT_EQ(p.describe_parameter("any").type, rclcpp::PARAMETER_INTEGER);
  EXPECT_TRUE(p.set_parameter(rclcpp::Parameter("any", "text")).successful);
  EXPECT_EQ(p.describe_parameter("any").type, rclcpp::PARAMETER_STRING);
  EXPECT_EQ(p.get_parameter_types({"any", "use_sim_time"}),
            (std::vector<uint8_t>{rclcpp::PARAMETER_STRING, rclcpp::PARAMETER_BOOL}));
  EXPECT_THROW(p.describe_parameters({"any", "missing"}),
               exceptions::ParameterNotDeclaredException);
}

TEST(ParameterValue, MessageFormsRoundTrip) {
  const rclcpp::Parameter parameters[] = {{"b", true},
                                          {"i", 2368},
                                          {"d", 0.5},
                                          {"s", "text"},
                                          {"ba", std::vector<uint8_t>{1, 255}},
                                          {"bools", std::vector<bool>{true, false}},
                                          {"ints", std::vector<int64_t>{-1, 2}},
                                          {"doubles", std::vector<double>{1.5}},
                                          {"strings", std::vector<std::string>{"a", "b"}},
                                          {"unset", ParameterValue()}};
  for (const auto& parameter : parameters) {
    SCOPED_TRACE(parameter.get_name());
    const auto message = parameter.to_parameter_msg();
    EXPECT_EQ(message.name, parameter.get_name());
    EXPECT_EQ(message.value.type, parameter.get_type());
    EXPECT_EQ(rclcpp::Parameter::from_parameter_msg(message), parameter);
  }
  rcl_interfaces::msg::ParameterValue unknown;
  unknown.type = 10;
  try {
    ParameterValue value(unknown);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown type: 10");
  }
}

TEST(ParameterValue, PrintsAsRclcpp) {
  EXPECT_EQ(rclcpp::Parameter("p", 2368).value_to_string(), "2368");
  EXPECT_EQ(rclcpp::Parameter("p", 0.3).value_to_string(), "0.300000");
  EXPECT_EQ(rclcpp::Parameter("p", std::vector<double>{150.0, 0.5}).value_to_string(),
            "[150, 0.5]");
  EXPECT_EQ(rclcpp::Parameter("p", std::vector<bool>{true, false}).value_to_string(),
            "[true, false]");
  EXPECT_EQ(rclcpp::Parameter("p", std::vector<uint8_t>{1, 255}).value_to_string(), "[0x1, 0xff]");
  try {
    rclcpp::Parameter("p", true).as_int();
    FAIL();
  } catch (const rclcpp::ParameterTypeException& e) {
    EXPECT_STREQ(e.what(), "expected [integer] got [bool]");
  }
}

}  // namespace
