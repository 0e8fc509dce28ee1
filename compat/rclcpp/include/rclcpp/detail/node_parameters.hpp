#ifndef RCLCPP__DETAIL__NODE_PARAMETERS_HPP_
#define RCLCPP__DETAIL__NODE_PARAMETERS_HPP_

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rcl_interfaces/msg/list_parameters_result.hpp"
#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/parameter_event.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/parameter_value.hpp"

namespace rclcpp {
namespace detail {

struct ParameterInfo {
  rclcpp::ParameterValue value;
  rcl_interfaces::msg::ParameterDescriptor descriptor;
};

// The parameters of one node, with rclcpp's overloads and rules; Node forwards its parameter API
// here. Launch values (-p, parameter files, NodeOptions::parameter_overrides) are resolved once,
// at construction, for the node's fully qualified name.
class NodeParameters {
 public:
  // Receives the event of every successful declaration and set, with `node` filled in; the node
  // stamps and publishes it on /parameter_events. Called with the parameters locked.
  using EventSink = std::function<void(rcl_interfaces::msg::ParameterEvent&)>;

  NodeParameters(const std::string& node_name, const std::string& fully_qualified_name,
                 const rclcpp::NodeOptions& options, rclcpp::Context& context,
                 EventSink event_sink = nullptr);

  // The launch values that apply to the node with this fully qualified name: global arguments,
  // then the node's own, then NodeOptions::parameter_overrides, each later source winning.
  static std::map<std::string, rclcpp::ParameterValue> resolve_parameter_overrides(
      const std::string& fully_qualified_name, const rclcpp::NodeOptions& options,
      rclcpp::Context& context);

  NodeParameters(const NodeParameters&) = delete;
  NodeParameters& operator=(const NodeParameters&) = delete;

  // The initial value is the launch value unless ignore_override, else the default. Unless the
  // descriptor asks for dynamic typing the type is fixed to the default's: a launch value of
  // another type throws exceptions::InvalidParameterTypeException. A second declaration throws
  // exceptions::ParameterAlreadyDeclaredException.
  const rclcpp::ParameterValue& declare_parameter(
      const std::string& name, const rclcpp::ParameterValue& default_value,
      const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
          rcl_interfaces::msg::ParameterDescriptor(),
      bool ignore_override = false);

  // Statically typed without a default: only a launch value can give it one.
  const rclcpp::ParameterValue& declare_parameter(
      const std::string& name, rclcpp::ParameterType type,
      const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
          rcl_interfaces::msg::ParameterDescriptor{},
      bool ignore_override = false);

  // Returns the value by value, as the stored type: declare_parameter("port", 2368) is an
  // int64_t, declare_parameter("frame", "lidar") a std::string.
  template <typename ParameterT>
  auto declare_parameter(const std::string& name, const ParameterT& default_value,
                         const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
                             rcl_interfaces::msg::ParameterDescriptor(),
                         bool ignore_override = false) {
    try {
      return this
          ->declare_parameter(name, rclcpp::ParameterValue(default_value), parameter_descriptor,
                              ignore_override)
          .template get<ParameterT>();
    } catch (const ParameterTypeException& ex) {
      throw exceptions::InvalidParameterTypeException(name, ex.what());
    }
  }

  // Without a launch value this throws exceptions::UninitializedStaticallyTypedParameterException.
  template <typename ParameterT>
  auto declare_parameter(const std::string& name,
                         const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
                             rcl_interfaces::msg::ParameterDescriptor(),
                         bool ignore_override = false) {
    rclcpp::ParameterValue value{ParameterT{}};
    try {
      return this->declare_parameter(name, value.get_type(), parameter_descriptor, ignore_override)
          .template get<ParameterT>();
    } catch (const ParameterTypeException&) {
      throw exceptions::UninitializedStaticallyTypedParameterException(name);
    }
  }

  void undeclare_parameter(const std::string& name);

  bool has_parameter(const std::string& name) const;

  // Undeclared names throw exceptions::ParameterNotDeclaredException unless undeclared
  // parameters are allowed; a wrong type or a value out of range gives an unsuccessful result.
  rcl_interfaces::msg::SetParametersResult set_parameter(const rclcpp::Parameter& parameter);
  std::vector<rcl_interfaces::msg::SetParametersResult> set_parameters(
      const std::vector<rclcpp::Parameter>& parameters);
  rcl_interfaces::msg::SetParametersResult set_parameters_atomically(
      const std::vector<rclcpp::Parameter>& parameters);

  // Throws exceptions::ParameterNotDeclaredException (what() is the name) or
  // exceptions::ParameterUninitializedException; with undeclared parameters allowed an unknown
  // name gives an empty Parameter instead.
  rclcpp::Parameter get_parameter(const std::string& name) const;

  // False, without throwing, if undeclared or without a value.
  bool get_parameter(const std::string& name, rclcpp::Parameter& parameter) const;

  // A stored value of another type throws rclcpp::ParameterTypeException.
  template <typename ParameterT>
  bool get_parameter(const std::string& name, ParameterT& parameter) const {
    rclcpp::Parameter parameter_variant;
    bool result = get_parameter(name, parameter_variant);
    if (result) {
      parameter = static_cast<ParameterT>(parameter_variant.get_value<ParameterT>());
    }
    return result;
  }

  template <typename ParameterT>
  bool get_parameter_or(const std::string& name, ParameterT& parameter,
                        const ParameterT& alternative_value) const {
    bool got_parameter = get_parameter(name, parameter);
    if (!got_parameter) {
      parameter = alternative_value;
    }
    return got_parameter;
  }

  template <typename ParameterT>
  ParameterT get_parameter_or(const std::string& name, const ParameterT& alternative_value) const {
    ParameterT parameter;
    get_parameter_or(name, parameter, alternative_value);
    return parameter;
  }

  std::vector<rclcpp::Parameter> get_parameters(const std::vector<std::string>& names) const;

  // Parameters named "<prefix>.<rest>", keyed by <rest>.
  bool get_parameters_by_prefix(const std::string& prefix,
                                std::map<std::string, rclcpp::Parameter>& parameters) const;

  template <typename ParameterT>
  bool get_parameters(const std::string& prefix, std::map<std::string, ParameterT>& values) const {
    std::map<std::string, rclcpp::Parameter> params;
    bool result = get_parameters_by_prefix(prefix, params);
    if (result) {
      for (const auto& param : params) {
        values[param.first] = static_cast<ParameterT>(param.second.get_value<ParameterT>());
      }
    }
    return result;
  }

  rcl_interfaces::msg::ParameterDescriptor describe_parameter(const std::string& name) const;

  // What the parameter services answer. Undeclared names throw
  // exceptions::ParameterNotDeclaredException unless undeclared parameters are allowed.
  std::vector<rcl_interfaces::msg::ParameterDescriptor> describe_parameters(
      const std::vector<std::string>& names) const;
  std::vector<uint8_t> get_parameter_types(const std::vector<std::string>& names) const;

  // Names below the prefixes (every name without prefixes) with at most `depth` dots below them
  // (0: any number), and the distinct prefixes of those names, as rclcpp lists them.
  rcl_interfaces::msg::ListParametersResult list_parameters(
      const std::vector<std::string>& prefixes, uint64_t depth) const;

  const std::map<std::string, rclcpp::ParameterValue>& get_parameter_overrides() const;

 private:
  const rclcpp::ParameterValue& declare_parameter_helper(
      const std::string& name, rclcpp::ParameterType type,
      const rclcpp::ParameterValue& default_value,
      rcl_interfaces::msg::ParameterDescriptor parameter_descriptor, bool ignore_override);

  void publish_event(rcl_interfaces::msg::ParameterEvent& event);

  mutable std::recursive_mutex mutex_;
  std::string node_name_;
  std::string fully_qualified_name_;
  bool allow_undeclared_;
  std::map<std::string, rclcpp::ParameterValue> parameter_overrides_;
  std::map<std::string, ParameterInfo> parameters_;
  EventSink event_sink_;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__NODE_PARAMETERS_HPP_
