// ROS name rules: validation of node names, namespaces and topic or service names, and the
// expansion of relative, private (~) and substituted names to fully qualified ones.
#ifndef RCLCPP__SRC__NAMES_HPP_
#define RCLCPP__SRC__NAMES_HPP_

#include <cstddef>
#include <string>
#include <vector>

namespace rclcpp {
namespace detail {

struct NameProblem {
  std::string message;  // empty when the name is valid
  size_t index = 0;     // where the problem starts

  explicit operator bool() const { return !message.empty(); }
};

NameProblem validate_node_name(const std::string& name);
NameProblem validate_namespace(const std::string& namespace_);
// A name after expansion: absolute, tokens of alphanumerics and '_' not starting with a digit.
NameProblem validate_full_topic_name(const std::string& name);

// Expands a topic or service name for a node; throws exceptions::InvalidTopicNameError or
// InvalidServiceNameError (as `is_service` says) when the name or its expansion is invalid.
std::string expand_topic_or_service_name(const std::string& name, const std::string& node_name,
                                         const std::string& namespace_, bool is_service);

struct NameRemap {
  std::string node;  // empty: any node
  std::string from;
  std::string to;
};

// The first rule whose (expanded) `from` equals the expanded name decides; rules for other nodes
// and the __node / __ns rules are skipped.
std::string remap_name(const std::string& expanded, const std::vector<NameRemap>& rules,
                       const std::string& node_name, const std::string& namespace_,
                       bool is_service);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__SRC__NAMES_HPP_
