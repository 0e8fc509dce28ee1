/*
 * Builds a node from its parts and keeps them alive for its lifetime. Construction settles the
 * identity, joins the graph through a NodeTransport, then sets up log output, the parameter event
 * publisher, the parameters and their services. The order matters: the transport resolves the
 * topic names, the publisher's QoS comes from launch overrides, and the parameters need the
 * publisher to announce their first declarations. NodeTransport is shared by these parts; it
 * resolves names for the node and holds weak references to the waitables it hands out.
 */
#include "rclcpp/node.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "dds_context.hpp"
#include "logging_internal.hpp"
#include "names.hpp"
#include "rcl/logging_rosout.h"
#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/exceptions.hpp"
#include "rosout.hpp"

namespace rclcpp {
namespace detail {

// The body and dds_ read the members rather than the parameters, which have been moved from by
// then. dds_ is obtained through context_, so context_ has to be initialised before it.
NodeTransport::NodeTransport(rclcpp::Context::SharedPtr context, std::string name,
                             std::string namespace_, std::vector<NameRemap> remaps)
    : context_(std::move(context)),
      dds_(context_->get_sub_context<DdsContext>(context_->get_domain_id())),
      name_(std::move(name)),
      namespace__(std::move(namespace_)),
      remaps_(new std::vector<NameRemap>(std::move(remaps))) {
  node_id_ = dds_->graph_add_node(namespace__, name_);
}

NodeTransport::~NodeTransport() { dds_->graph_remove_node(node_id_); }

std::string NodeTransport::resolve_name(const std::string& name, bool is_service) const {
  const std::string expanded = expand_topic_or_service_name(name, name_, namespace__, is_service);
  return remap_name(expanded, *remaps_, name_, namespace__, is_service);
}

void NodeTransport::add_waitable(const std::shared_ptr<Waitable>& waitable) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries are weak, so a registration does not keep a waitable alive; dead ones are swept here
    // to stop the list from growing.
    waitables_.erase(std::remove_if(waitables_.begin(), waitables_.end(),
                                    [](const std::weak_ptr<Waitable>& w) { return w.expired(); }),
                     waitables_.end());
    waitables_.push_back(waitable);
  }
  ActivitySignal::instance().notify();  // a spinning executor picks it up now
}

std::vector<std::shared_ptr<Waitable>> NodeTransport::waitables() {
  // Holds strong references, so what the caller receives stays alive while it works through the
  // list without the lock.
  std::vector<std::shared_ptr<Waitable>> out;
  std::lock_guard<std::mutex> lock(mutex_);
  out.reserve(waitables_.size());
  for (const auto& w : waitables_) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace detail

namespace {

std::vector<detail::NameRemap> remaps_for(const NodeOptions& options) {
  std::vector<detail::NameRemap> out;
  auto append = [&out](const detail::Arguments& args) {
    for (const auto& r : args.remap_rules) out.push_back({r.node, r.from, r.to});
  };
  // The node's own rules go in ahead of the global ones because remap_name stops at the first
  // match, so they win.
  if (auto local = detail::parse_node_arguments(options)) append(*local);
  if (options.use_global_arguments()) {
    if (auto global = options.context()->global_arguments()) append(*global);
  }
  return out;
}

// The QoS policies of the /parameter_events publisher that rclcpp offers as read-only
// parameters "qos_overrides.<topic>.publisher.<policy>", in the order it declares them.
enum class EventsPolicy { kDurability, kHistory, kDepth, kReliability };
constexpr std::array<EventsPolicy, 4> kEventsPolicies = {
    EventsPolicy::kDurability, EventsPolicy::kHistory, EventsPolicy::kDepth,
    EventsPolicy::kReliability};

const char* policy_name(EventsPolicy policy) {
  switch (policy) {
    case EventsPolicy::kDurability:
      return "durability";
    case EventsPolicy::kHistory:
      return "history";
    case EventsPolicy::kDepth:
      return "depth";
    case EventsPolicy::kReliability:
      return "reliability";
  }
  return "";
}

// rmw's names of the policy values.
const char* durability_name(rmw_qos_durability_policy_t value) {
  switch (value) {
    case RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT:
      return "system_default";
    case RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL:
      return "transient_local";
    case RMW_QOS_POLICY_DURABILITY_VOLATILE:
      return "volatile";
    default:
      return "unknown";
  }
}

const char* history_name(rmw_qos_history_policy_t value) {
  switch (value) {
    case RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT:
      return "system_default";
    case RMW_QOS_POLICY_HISTORY_KEEP_LAST:
      return "keep_last";
    case RMW_QOS_POLICY_HISTORY_KEEP_ALL:
      return "keep_all";
    default:
      return "unknown";
  }
}

const char* reliability_name(rmw_qos_reliability_policy_t value) {
  switch (value) {
    case RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT:
      return "system_default";
    case RMW_QOS_POLICY_RELIABILITY_RELIABLE:
      return "reliable";
    case RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT:
      return "best_effort";
    default:
      return "unknown";
  }
}

// Gives the form apply_policy reads back: names as strings, depth as an integer. A value named
// "unknown" does not survive the trip, since policy_from_name refuses it.
ParameterValue policy_value(EventsPolicy policy, const QoS& qos) {
  const rmw_qos_profile_t& profile = qos.get_rmw_qos_profile();
  switch (policy) {
    case EventsPolicy::kDurability:
      return ParameterValue(durability_name(profile.durability));
    case EventsPolicy::kHistory:
      return ParameterValue(history_name(profile.history));
    case EventsPolicy::kDepth:
      return ParameterValue(static_cast<int64_t>(profile.depth));
    case EventsPolicy::kReliability:
      return ParameterValue(reliability_name(profile.reliability));
  }
  return ParameterValue();
}

// Searches the given values by their printed name, so the spelling lives in the to_name functions
// alone. A new policy value needs both its case there and an entry in the caller's array.
template <typename PolicyT, size_t N>
PolicyT policy_from_name(const char* kind, const std::string& name,
                         const std::array<PolicyT, N>& values, const char* (*to_name)(PolicyT)) {
  for (PolicyT value : values) {
    if (name == to_name(value)) {
      return value;
    }
  }
  throw std::invalid_argument{std::string("unknown QoS policy ") + kind + " value: " + name};
}

// A wrong type throws rclcpp::ParameterTypeException, an unknown name std::invalid_argument.
void apply_policy(EventsPolicy policy, const ParameterValue& value, QoS& qos) {
  switch (policy) {
    case EventsPolicy::kDurability:
      qos.durability(policy_from_name(
          "durability", value.get<std::string>(),
          std::array<rmw_qos_durability_policy_t, 3>{RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT,
                                                     RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL,
                                                     RMW_QOS_POLICY_DURABILITY_VOLATILE},
          durability_name));
      break;
    case EventsPolicy::kHistory:
      qos.history(policy_from_name(
          "history", value.get<std::string>(),
          std::array<rmw_qos_history_policy_t, 3>{RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT,
                                                  RMW_QOS_POLICY_HISTORY_KEEP_LAST,
                                                  RMW_QOS_POLICY_HISTORY_KEEP_ALL},
          history_name));
      break;
    case EventsPolicy::kDepth:
      // Writes the field directly, which leaves the history policy applied just before it as it
      // is.
      qos.get_rmw_qos_profile().depth = static_cast<size_t>(value.get<int64_t>());
      break;
    case EventsPolicy::kReliability:
      qos.reliability(policy_from_name(
          "reliability", value.get<std::string>(),
          std::array<rmw_qos_reliability_policy_t, 3>{RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT,
                                                      RMW_QOS_POLICY_RELIABILITY_RELIABLE,
                                                      RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT},
          reliability_name));
      break;
  }
}

// For "/parameter_events" and the depth policy this is
// "qos_overrides./parameter_events.publisher.depth".
std::string events_policy_parameter(const std::string& topic, EventsPolicy policy) {
  return "qos_overrides." + topic + ".publisher." + policy_name(policy);
}

}  // namespace

Node::Node(const std::string& node_name, const NodeOptions& options)
    : Node(node_name, "", options) {}

Node::Node(const std::string& node_name, const std::string& namespace_, const NodeOptions& options)
    : options_(options), logger_(rclcpp::get_logger("")) {
  const rclcpp::Context::SharedPtr context = options.context();
  if (!context || !context->is_valid()) {
    throw exceptions::RCLError("failed to initialize rcl node",
                               "the given context is not valid, either rclcpp::init() was not "
                               "called or rclcpp::shutdown() was called");
  }
  const detail::NodeIdentity id = detail::resolve_node_identity(node_name, namespace_, options);
  // The resolved name is checked, not the argument, and before the transport exists, so a bad name
  // never joins the graph.
  if (detail::NameProblem p = detail::validate_node_name(id.name)) {
    throw exceptions::InvalidNodeNameError(id.name.c_str(), p.message.c_str(), p.index);
  }
  if (detail::NameProblem p = detail::validate_namespace(id.namespace_)) {
    throw exceptions::InvalidNamespaceError(id.namespace_.c_str(), p.message.c_str(), p.index);
  }
  name_ = id.name;
  // this-> is needed: the plain name is the constructor's const parameter.
  this->namespace_ = id.namespace_;
  fully_qualified_name_ = id.fully_qualified_name;
  logger_ = rclcpp::get_logger(id.logger_name);
  clock_ = std::make_shared<rclcpp::Clock>(RCL_ROS_TIME);
  transport_ = std::make_shared<detail::NodeTransport>(context, name_, this->namespace_,
                                                       remaps_for(options));

  // Nodes with the same logger name share one publisher: a later one finds it registered and makes
  // none.
  if (options.enable_rosout() && detail::rosout_output_enabled() &&
      !detail::rosout_has_publisher(id.logger_name)) {
    rosout_publisher_ = std::make_shared<detail::RosoutPublisher>(
        transport_, transport_->resolve_name("/rosout", false),
        QoS(QoSInitialization::from_rmw(rcl_qos_profile_rosout_default),
            rcl_qos_profile_rosout_default));
    // Another node may have registered between the check and here; the reset then keeps the
    // destructor from removing an entry this node does not own.
    if (!detail::rosout_add_publisher(id.logger_name, rosout_publisher_)) {
      rosout_publisher_.reset();
    }
  }

  // Launch values of the qos_overrides parameters shape the publisher before it exists.
  const std::string events_topic = transport_->resolve_name("/parameter_events", false);
  const QoS default_events_qos = ParameterEventsQoS();
  QoS events_qos = default_events_qos;
  {
    // The static lookup is used because parameters_ cannot exist yet: it needs the event sink, the
    // sink needs the publisher, and the publisher needs this QoS.
    const auto overrides = detail::NodeParameters::resolve_parameter_overrides(
        fully_qualified_name_, options, *context);
    for (EventsPolicy policy : kEventsPolicies) {
      // events_topic is the name after remapping and is part of the key: with a remap to /ev the
      // depth is looked up as "qos_overrides./ev.publisher.depth".
      auto it = overrides.find(events_policy_parameter(events_topic, policy));
      // Without an override the current value is read and written back; a bad override throws out
      // of the constructor.
      apply_policy(policy, it != overrides.end() ? it->second : policy_value(policy, events_qos),
                   events_qos);
    }
  }
  // Stays empty when event publishing is off, and NodeParameters then skips publishing.
  detail::NodeParameters::EventSink event_sink;
  if (options.start_parameter_event_publisher()) {
    events_publisher_ = std::make_shared<rclcpp::Publisher<rcl_interfaces::msg::ParameterEvent>>(
        transport_, events_topic, events_qos);
    // The sink belongs to parameters_, which is also handed to the parameter service, so it may
    // outlive the node. It captures the clock and a weak publisher instead of `this`; once the
    // publisher is gone, events are dropped.
    event_sink = [publisher = std::weak_ptr<rclcpp::Publisher<rcl_interfaces::msg::ParameterEvent>>(
                      events_publisher_),
                  clock = clock_](rcl_interfaces::msg::ParameterEvent& event) {
      if (auto p = publisher.lock()) {
        event.stamp = clock->now();
        p->publish(event);
      }
    };
  }
  // Built after the publisher so that parameters declared inside this constructor reach the event
  // topic.
  parameters_ = std::make_shared<detail::NodeParameters>(name_, fully_qualified_name_, options,
                                                         *context, std::move(event_sink));
  if (options.start_parameter_services()) {
    parameter_service_ = std::make_shared<rclcpp::ParameterService>(transport_, parameters_);
  }

  // Incoming events are discarded. The QoS is rmw's own profile, so the publisher overrides do not
  // reach it.
  time_source_events_ = std::make_shared<rclcpp::Subscription<rcl_interfaces::msg::ParameterEvent>>(
      transport_, events_topic, QoS(QoSInitialization::from_rmw(rmw_qos_profile_parameter_events)),
      [](std::shared_ptr<const rcl_interfaces::msg::ParameterEvent>) {});
  // The transport keeps a weak reference; the member time_source_events_ is the strong one.
  transport_->add_waitable(time_source_events_);

  // Visible to ros2 param as in rclcpp, and read-only: the publisher exists already.
  for (EventsPolicy policy : kEventsPolicies) {
    const std::string name = events_policy_parameter(events_topic, policy);
    rcl_interfaces::msg::ParameterDescriptor descriptor;
    descriptor.description = std::string("qos policy {") + policy_name(policy) +
                             "} for publisher {" + events_topic + "}";
    descriptor.read_only = true;
    // With automatic declaration an override may have created it already, and a second declaration
    // would throw.
    if (!parameters_->has_parameter(name)) {
      // The value passed is the default before overrides; declare_parameter puts the launch value
      // in its place unless told to ignore overrides.
      parameters_->declare_parameter(name, policy_value(policy, default_events_qos), descriptor);
    }
  }
}

Node::~Node() {
  if (rosout_publisher_) {
    // The logger name is the key used at registration, and the pointer says which publisher is
    // meant.
    detail::rosout_remove_publisher(logger_.get_name(), rosout_publisher_.get());
  }
}

// These pointers refer to the node's own strings and end with the node.
const char* Node::get_name() const { return name_.c_str(); }
const char* Node::get_namespace() const { return namespace_.c_str(); }
const char* Node::get_fully_qualified_name() const { return fully_qualified_name_.c_str(); }
rclcpp::Logger Node::get_logger() const { return logger_; }
rclcpp::Clock::SharedPtr Node::get_clock() { return clock_; }
rclcpp::Clock::ConstSharedPtr Node::get_clock() const { return clock_; }
Time Node::now() const { return clock_->now(); }
const NodeOptions& Node::get_node_options() const { return options_; }

}  // namespace rclcpp
