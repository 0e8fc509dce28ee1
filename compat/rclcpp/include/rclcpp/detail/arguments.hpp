#ifndef RCLCPP__DETAIL__ARGUMENTS_HPP_
#define RCLCPP__DETAIL__ARGUMENTS_HPP_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/parameter_value.hpp"

namespace rclcpp {

class NodeOptions;

namespace detail {

// Parameter overrides of one node key ("/**", "/tervane_node", "/ns/*", ...), from -p rules and
// parameter files alike. A value given again for the same key replaces the earlier one in place.
struct NodeParameterOverrides {
  std::string node_key;
  std::vector<std::pair<std::string, ParameterValue>> parameters;
};

// -r [node:]from:=to. from is "__node" (or "__name"), "__ns", or a topic/service name.
struct RemapRule {
  std::string node;  // empty: every node
  std::string from;
  std::string to;
};

struct LogLevelRule {
  std::string logger;  // empty: the default level
  int level;
};

// What rcl makes of a command line: everything between --ros-args and -- (or the end).
struct Arguments {
  // In the order their node keys first appear on the command line (files and -p interleaved);
  // for a given node, later keys win over earlier ones.
  std::vector<NodeParameterOverrides> parameter_overrides;
  std::vector<std::string> parameter_files;
  std::vector<RemapRule> remap_rules;
  std::vector<LogLevelRule> log_levels;
  bool stdout_logs = true;
  bool rosout_logs = true;
  std::string enclave;
  // Flags inside a ROS block that mean nothing to us.
  std::vector<std::string> unparsed_ros_args;
  // Everything outside the ROS blocks, argv[0] first.
  std::vector<std::string> unparsed_args;

  // The overrides that apply to the node with this (remapped) fully qualified name.
  std::map<std::string, ParameterValue> parameters_for_node(
      const std::string& fully_qualified_name) const;
};

// Throws exceptions::RCLInvalidROSArgsError("<error_prefix>: <what was wrong>") for a known flag
// with a missing or malformed value, or a parameter file that cannot be read or parsed. Unknown
// flags land in unparsed_ros_args.
Arguments parse_arguments(const std::vector<std::string>& args, const std::string& error_prefix);

// Parses the value of a -p rule as rcl does (YAML, then bool / integer / double / string).
// Throws std::invalid_argument with the reason.
ParameterValue parse_parameter_value(const std::string& yaml_value);

// Node-local arguments of the options, parsed; throws exceptions::UnknownROSArgsError for
// unknown ROS flags.
std::shared_ptr<const Arguments> parse_node_arguments(const NodeOptions& options);

struct NodeIdentity {
  std::string name;
  std::string namespace_;  // absolute, "/" for the root namespace
  std::string fully_qualified_name;
  std::string logger_name;  // "ns.sub.name", or just the name in the root namespace
};

// Applies the -r __node:= / __ns:= rules (node-local ones first, then the global ones unless
// use_global_arguments is off; the first rule that matches wins) and normalises the namespace.
NodeIdentity resolve_node_identity(const std::string& node_name, const std::string& namespace_,
                                   const NodeOptions& options);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__ARGUMENTS_HPP_
