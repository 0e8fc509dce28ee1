/*
 * Collects the settings a node is built from, as a plain value object that can be copied and
 * passed around. A caller starts from the defaults, chains setters, and hands the result to a Node
 * constructor, which takes it by const reference. Getter and setter share one name and differ only
 * by the argument, so a call without arguments reads and a call with one writes.
 */
#ifndef RCLCPP__NODE_OPTIONS_HPP_
#define RCLCPP__NODE_OPTIONS_HPP_

#include <memory>
#include <string>
#include <vector>

#include "rcl/allocator.h"
#include "rclcpp/context.hpp"
#include "rclcpp/contexts/default_context.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/parameter_value.hpp"

namespace rclcpp {

// Options for a Node, with rclcpp's defaults. Every setter returns *this so calls chain:
// NodeOptions().allow_undeclared_parameters(true).parameter_overrides({...}).
// enable_rosout, use_intra_process_comms, enable_topic_statistics, start_parameter_services,
// start_parameter_event_publisher and use_clock_thread are kept but change nothing here.
class NodeOptions {
 public:
  explicit NodeOptions(rcl_allocator_t allocator = rcl_get_default_allocator());

  // Copies are memberwise: the argument and override lists are duplicated, but the context is a
  // shared pointer, so both copies refer to the same context.
  NodeOptions(const NodeOptions& other) = default;
  NodeOptions& operator=(const NodeOptions& other) = default;
  virtual ~NodeOptions() = default;

  rclcpp::Context::SharedPtr context() const;
  NodeOptions& context(rclcpp::Context::SharedPtr context);

  // Node-local command line; ROS arguments in it need their own --ros-args.
  const std::vector<std::string>& arguments() const;
  NodeOptions& arguments(const std::vector<std::string>& arguments);

  // The mutable overload exposes the list itself, so edits through it change these options without
  // a setter call. append_parameter_override depends on this.
  std::vector<rclcpp::Parameter>& parameter_overrides();
  const std::vector<rclcpp::Parameter>& parameter_overrides() const;
  NodeOptions& parameter_overrides(const std::vector<rclcpp::Parameter>& parameter_overrides);

  template <typename ParameterT>
  NodeOptions& append_parameter_override(const std::string& name, const ParameterT& value) {
    // The explicit ParameterValue limits ParameterT to types it has a constructor for; others fail
    // to compile. Existing names are not looked up, so appending "rate" twice leaves two entries
    // in call order.
    this->parameter_overrides().emplace_back(name, rclcpp::ParameterValue(value));
    return *this;
  }

  bool use_global_arguments() const;
  NodeOptions& use_global_arguments(bool use_global_arguments);

  bool enable_rosout() const;
  NodeOptions& enable_rosout(bool enable_rosout);

  bool use_intra_process_comms() const;
  NodeOptions& use_intra_process_comms(bool use_intra_process_comms);

  bool enable_topic_statistics() const;
  NodeOptions& enable_topic_statistics(bool enable_topic_statistics);

  bool start_parameter_services() const;
  NodeOptions& start_parameter_services(bool start_parameter_services);

  bool start_parameter_event_publisher() const;
  NodeOptions& start_parameter_event_publisher(bool start_parameter_event_publisher);

  bool use_clock_thread() const;
  NodeOptions& use_clock_thread(bool use_clock_thread);

  bool allow_undeclared_parameters() const;
  NodeOptions& allow_undeclared_parameters(bool allow_undeclared_parameters);

  bool automatically_declare_parameters_from_overrides() const;
  NodeOptions& automatically_declare_parameters_from_overrides(
      bool automatically_declare_parameters_from_overrides);

  const rcl_allocator_t& allocator() const;
  NodeOptions& allocator(rcl_allocator_t allocator);

 private:
  // Looked up when the options object is created, not when a node is built from it.
  rclcpp::Context::SharedPtr context_{rclcpp::contexts::get_global_default_context()};
  std::vector<std::string> arguments_{};
  std::vector<rclcpp::Parameter> parameter_overrides_{};
  bool use_global_arguments_{true};
  bool enable_rosout_{true};
  bool use_intra_process_comms_{false};
  bool enable_topic_statistics_{false};
  bool start_parameter_services_{true};
  bool start_parameter_event_publisher_{true};
  bool use_clock_thread_{true};
  bool allow_undeclared_parameters_{false};
  bool automatically_declare_parameters_from_overrides_{false};
  // The one member without a default initializer here, which is why the constructor takes an
  // allocator.
  rcl_allocator_t allocator_;
};

}  // namespace rclcpp

#endif  // RCLCPP__NODE_OPTIONS_HPP_
