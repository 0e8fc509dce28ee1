/*
 * Gives user code a ROS node as a thin front over two shared objects: transport_, which resolves
 * names and carries the endpoints, and parameters_, which does the parameter work. The create
 * templates resolve the given name first, then build a typed endpoint on transport_.
 * Subscriptions, services and clients are also registered there as waitables, while publishers are
 * not. The parameter methods pass their arguments on to parameters_ and return its result, so a
 * change of parameter behaviour belongs in that class. The templates sit in the header because
 * they are instantiated with the caller's own message and callback types.
 */
#ifndef RCLCPP__NODE_HPP_
#define RCLCPP__NODE_HPP_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rcl_interfaces/msg/list_parameters_result.hpp"
#include "rcl_interfaces/msg/log.hpp"
#include "rcl_interfaces/msg/parameter_event.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/clock.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/detail/node_parameters.hpp"
#include "rclcpp/detail/node_transport.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/parameter_service.hpp"
#include "rclcpp/parameter_value.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/time.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp {

// A forward declaration is enough, because the class is named only inside shared_ptr arguments
// that are never dereferenced here.
class CallbackGroup;

// The base makes shared_from_this() work, but only once a shared_ptr owns the node. A node on the
// stack, or a call made inside the constructor, finds no owner and fails.
class Node : public std::enable_shared_from_this<Node> {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(Node)

  // Throws exceptions::InvalidNodeNameError / InvalidNamespaceError for names ROS rejects.
  explicit Node(const std::string& node_name, const NodeOptions& options = NodeOptions());
  explicit Node(const std::string& node_name, const std::string& namespace_,
                const NodeOptions& options = NodeOptions());
  virtual ~Node();

  const char* get_name() const;
  const char* get_namespace() const;
  const char* get_fully_qualified_name() const;
  rclcpp::Logger get_logger() const;
  rclcpp::Clock::SharedPtr get_clock();
  // A const node hands out a pointer to a const clock, so read-only access to the node does not
  // turn into write access to its clock.
  rclcpp::Clock::ConstSharedPtr get_clock() const;
  Time now() const;
  const NodeOptions& get_node_options() const;

  template <typename MessageT, typename AllocatorT = std::allocator<void>,
            typename PublisherT = rclcpp::Publisher<MessageT, AllocatorT>>
  std::shared_ptr<PublisherT> create_publisher(const std::string& topic_name,
                                               const rclcpp::QoS& qos) {
    // resolve_name gets false for topics and true for services, and the two must not be swapped.
    // There is no add_waitable call because a publisher has no incoming data for an executor to
    // wait on.
    return std::make_shared<PublisherT>(transport_, transport_->resolve_name(topic_name, false),
                                        qos);
  }

  template <typename MessageT, typename CallbackT, typename AllocatorT = std::allocator<void>,
            typename SubscriptionT = rclcpp::Subscription<MessageT, AllocatorT>>
  std::shared_ptr<SubscriptionT> create_subscription(const std::string& topic_name,
                                                     const rclcpp::QoS& qos, CallbackT&& callback) {
    // Forwarding the callback lets a temporary lambda be moved on rather than copied, so callbacks
    // with move-only captures can pass through this call.
    auto subscription =
        std::make_shared<SubscriptionT>(transport_, transport_->resolve_name(topic_name, false),
                                        qos, std::forward<CallbackT>(callback));
    // Registration needs the finished object, so it follows construction. Without it the caller
    // would hold a subscription that was never handed to the transport as something to wait on.
    transport_->add_waitable(subscription);
    return subscription;
  }

  template <typename ServiceT, typename CallbackT>
  typename rclcpp::Service<ServiceT>::SharedPtr create_service(
      const std::string& service_name, CallbackT&& callback,
      const rmw_qos_profile_t& qos_profile = rmw_qos_profile_services_default,
      std::shared_ptr<rclcpp::CallbackGroup> group = nullptr) {
    (void)group;
    // The callback comes before the QoS profile here, the reverse of the order used for
    // subscriptions. Since group is discarded, services created with different groups are built in
    // exactly the same way.
    auto service = std::make_shared<rclcpp::Service<ServiceT>>(
        transport_, transport_->resolve_name(service_name, true), std::forward<CallbackT>(callback),
        qos_profile);
    transport_->add_waitable(service);
    return service;
  }

  template <typename ServiceT>
  typename rclcpp::Client<ServiceT>::SharedPtr create_client(
      const std::string& service_name,
      const rmw_qos_profile_t& qos_profile = rmw_qos_profile_services_default,
      std::shared_ptr<rclcpp::CallbackGroup> group = nullptr) {
    (void)group;
    auto client = std::make_shared<rclcpp::Client<ServiceT>>(
        transport_, transport_->resolve_name(service_name, true), qos_profile);
    // A client is a waitable as well, because its responses arrive later and have to be picked up
    // while the node is being spun.
    transport_->add_waitable(client);
    return client;
  }

  // Parameters: rclcpp's overloads and rules, see detail::NodeParameters.

  const rclcpp::ParameterValue& declare_parameter(
      const std::string& name, const rclcpp::ParameterValue& default_value,
      const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
          rcl_interfaces::msg::ParameterDescriptor(),
      bool ignore_override = false) {
    // The reference from parameters_ is passed through without a copy. Callers that need the value
    // after later parameter changes should store their own copy.
    return parameters_->declare_parameter(name, default_value, parameter_descriptor,
                                          ignore_override);
  }

  // Takes a type in place of a default value. Being a non-template, it wins over the ParameterT
  // overload when the second argument is a ParameterType, which would otherwise be treated as a
  // default value.
  const rclcpp::ParameterValue& declare_parameter(
      const std::string& name, rclcpp::ParameterType type,
      const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
          rcl_interfaces::msg::ParameterDescriptor{},
      bool ignore_override = false) {
    return parameters_->declare_parameter(name, type, parameter_descriptor, ignore_override);
  }

  // Plain auto drops references, so the caller gets a value of its own here, unlike with the two
  // overloads above. With declare_parameter("rate", 10), ParameterT is deduced as int.
  template <typename ParameterT>
  auto declare_parameter(const std::string& name, const ParameterT& default_value,
                         const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
                             rcl_interfaces::msg::ParameterDescriptor(),
                         bool ignore_override = false) {
    return parameters_->declare_parameter(name, default_value, parameter_descriptor,
                                          ignore_override);
  }

  // No argument reveals ParameterT, so the caller must spell it out:
  // declare_parameter<double>("rate") lands here, while declare_parameter<double>("rate", 5.0)
  // picks the overload with a default value.
  template <typename ParameterT>
  auto declare_parameter(const std::string& name,
                         const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
                             rcl_interfaces::msg::ParameterDescriptor(),
                         bool ignore_override = false) {
    return parameters_->template declare_parameter<ParameterT>(name, parameter_descriptor,
                                                               ignore_override);
  }

  void undeclare_parameter(const std::string& name) { parameters_->undeclare_parameter(name); }

  bool has_parameter(const std::string& name) const { return parameters_->has_parameter(name); }

  rcl_interfaces::msg::SetParametersResult set_parameter(const rclcpp::Parameter& parameter) {
    return parameters_->set_parameter(parameter);
  }

  // Yields a vector of results, so a caller has to look through the entries to find a refusal.
  // set_parameters_atomically gives one result for the whole batch instead.
  std::vector<rcl_interfaces::msg::SetParametersResult> set_parameters(
      const std::vector<rclcpp::Parameter>& parameters) {
    return parameters_->set_parameters(parameters);
  }

  rcl_interfaces::msg::SetParametersResult set_parameters_atomically(
      const std::vector<rclcpp::Parameter>& parameters) {
    return parameters_->set_parameters_atomically(parameters);
  }

  rclcpp::Parameter get_parameter(const std::string& name) const {
    return parameters_->get_parameter(name);
  }

  bool get_parameter(const std::string& name, rclcpp::Parameter& parameter) const {
    return parameters_->get_parameter(name, parameter);
  }

  // Serves outputs of plain C++ types. If the output is an rclcpp::Parameter, both overloads match
  // equally well and the non-template one above is chosen.
  template <typename ParameterT>
  bool get_parameter(const std::string& name, ParameterT& parameter) const {
    return parameters_->get_parameter(name, parameter);
  }

  // ParameterT is deduced from the output and from the alternative, and both must agree. With a
  // double output, an alternative of 5 does not compile, but 5.0 does.
  template <typename ParameterT>
  bool get_parameter_or(const std::string& name, ParameterT& parameter,
                        const ParameterT& alternative_value) const {
    return parameters_->get_parameter_or(name, parameter, alternative_value);
  }

  // ParameterT comes from the alternative alone, so 5 asks for an int and 5.0 for a double. A
  // string literal would deduce an array, which cannot be returned, so write
  // get_parameter_or<std::string>(name, "abc").
  template <typename ParameterT>
  ParameterT get_parameter_or(const std::string& name, const ParameterT& alternative_value) const {
    return parameters_->get_parameter_or(name, alternative_value);
  }

  std::vector<rclcpp::Parameter> get_parameters(const std::vector<std::string>& names) const {
    return parameters_->get_parameters(names);
  }

  // The map's value type fixes ParameterT, so a single call reads one type of parameter. The first
  // argument is a prefix, not a list of names as in the overload above.
  template <typename ParameterT>
  bool get_parameters(const std::string& prefix, std::map<std::string, ParameterT>& values) const {
    return parameters_->get_parameters(prefix, values);
  }

  rcl_interfaces::msg::ParameterDescriptor describe_parameter(const std::string& name) const {
    return parameters_->describe_parameter(name);
  }

  std::vector<rcl_interfaces::msg::ParameterDescriptor> describe_parameters(
      const std::vector<std::string>& names) const {
    return parameters_->describe_parameters(names);
  }

  // Types come back as raw bytes, so comparing them with ParameterType relies on that enum using
  // the message constants.
  std::vector<uint8_t> get_parameter_types(const std::vector<std::string>& names) const {
    return parameters_->get_parameter_types(names);
  }

  rcl_interfaces::msg::ListParametersResult list_parameters(
      const std::vector<std::string>& prefixes, uint64_t depth) const {
    return parameters_->list_parameters(prefixes, depth);
  }

  // The compat runtime's link from a node to its executor and DDS endpoints.
  const std::shared_ptr<detail::NodeTransport>& get_node_transport() const { return transport_; }

 private:
  // Members are built in this order and destroyed in reverse, so the node lets go of its time
  // source subscription, parameter services and parameters before its transport. Keep that in mind
  // when adding or moving a member.
  NodeOptions options_;
  std::string name_;
  std::string namespace_;
  std::string fully_qualified_name_;
  rclcpp::Logger logger_;
  rclcpp::Clock::SharedPtr clock_;
  std::shared_ptr<detail::NodeTransport> transport_;
  // What every rclcpp node has besides the user's endpoints: its log lines on /rosout, its
  // parameter changes on /parameter_events and the six parameter services.
  std::shared_ptr<rclcpp::Publisher<rcl_interfaces::msg::Log>> rosout_publisher_;
  std::shared_ptr<rclcpp::Publisher<rcl_interfaces::msg::ParameterEvent>> events_publisher_;
  std::shared_ptr<detail::NodeParameters> parameters_;
  std::shared_ptr<rclcpp::ParameterService> parameter_service_;
  // rclcpp's time source listens to /parameter_events for changes of use_sim_time; simulated
  // time does not exist here, so the events are dropped, but the node shows the same graph.
  std::shared_ptr<rclcpp::Subscription<rcl_interfaces::msg::ParameterEvent>> time_source_events_;
};

}  // namespace rclcpp

#endif  // RCLCPP__NODE_HPP_
