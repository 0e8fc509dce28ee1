/*
 * Keeps a node's parameters: values, descriptors and the launch overrides that may replace a
 * declared default. Values come in through a declaration or a batch set; both check type and range
 * against the descriptor before storing, then pass an event to the sink. Setting one parameter is
 * a batch of one. One recursive mutex guards the parameter map and is still held while the sink
 * runs, so the sink may read parameters on the same thread but must not wait for another thread
 * that needs them. Overrides are collected once, before the first declaration.
 */
#include "rclcpp/detail/node_parameters.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/exceptions.hpp"

namespace rclcpp {
namespace detail {

namespace {

using rcl_interfaces::msg::ParameterDescriptor;
using rcl_interfaces::msg::SetParametersResult;

// declare_parameter tells a type error from other failures by this prefix, as rclcpp does.
constexpr const char kTypeErrorStart[] = "Wrong parameter type";

std::string format_type_reason(const std::string& name, const std::string& old_type,
                               const std::string& new_type) {
  std::ostringstream ss;
  ss << kTypeErrorStart << ", parameter {" << name << "} is of type {" << old_type
     << "}, setting it to {" << new_type << "} is not allowed.";
  return ss.str();
}

std::string format_range_reason(const std::string& name, const char* range_type) {
  std::ostringstream ss;
  ss << "Parameter {" << name << "} doesn't comply with " << range_type << " range.";
  return ss.str();
}

// The tolerance grows with the operands: near 1.0 it is about 2.2e-16 * 2 * 100 = 4.4e-14. The <=
// matters for two zeros, where both sides are 0.
bool are_doubles_equal(double x, double y, double ulp = 100.0) {
  return std::abs(x - y) <= std::numeric_limits<double>::epsilon() * std::abs(x + y) * ulp;
}

// Tests a value against the first range of the matching kind; without such a range the value is
// accepted. An integer range therefore does not restrict a double.
SetParametersResult check_value_in_range(const ParameterDescriptor& descriptor,
                                         const ParameterValue& value) {
  SetParametersResult result;
  result.successful = true;
  if (!descriptor.integer_range.empty() && value.get_type() == PARAMETER_INTEGER) {
    const int64_t v = value.get<int64_t>();
    const auto& range = descriptor.integer_range.at(0);
    // The ends pass even when the step misses them: with 0 to 10 in steps of 3, 9 and 10 are
    // accepted, and 8 fails because 8 % 3 is 2.
    if (v == range.from_value || v == range.to_value) {
      return result;
    }
    if (v < range.from_value || v > range.to_value) {
      result.successful = false;
      result.reason = format_range_reason(descriptor.name, "integer");
      return result;
    }
    // Step 0 means no grid, and testing it first avoids a division by zero.
    if (range.step == 0 || ((v - range.from_value) % static_cast<int64_t>(range.step)) == 0) {
      return result;
    }
    result.successful = false;
    result.reason = format_range_reason(descriptor.name, "integer");
    return result;
  }
  if (!descriptor.floating_point_range.empty() && value.get_type() == PARAMETER_DOUBLE) {
    const double v = value.get<double>();
    const auto& range = descriptor.floating_point_range.at(0);
    // Comes before the bounds test, so a value that rounding put just past an end still passes.
    if (are_doubles_equal(v, range.from_value) || are_doubles_equal(v, range.to_value)) {
      return result;
    }
    if (v < range.from_value || v > range.to_value) {
      result.successful = false;
      result.reason = format_range_reason(descriptor.name, "floating point");
      return result;
    }
    if (range.step == 0.0) {
      return result;
    }
    // Rounds to the nearest step and compares there, as the division is often inexact. For 0.3
    // from 0.0 in steps of 0.1 the quotient is about 2.9999999999999996, rounds to 3, and 3 * 0.1
    // equals 0.3 within the tolerance.
    const double rounded_div = std::round((v - range.from_value) / range.step);
    if (are_doubles_equal(v, range.from_value + rounded_div * range.step)) {
      return result;
    }
    result.successful = false;
    result.reason = format_range_reason(descriptor.name, "floating point");
    return result;
  }
  return result;
}

// Type and range of a new value against the descriptor it would be stored under.
SetParametersResult check_parameter(ParameterDescriptor descriptor, const std::string& name,
                                    const ParameterValue& value) {
  SetParametersResult result;
  // Fills in the local copy so that range messages can name the parameter; the caller's descriptor
  // is untouched.
  if (descriptor.name.empty()) {
    descriptor.name = name;
  }
  const auto new_type = value.get_type();
  const auto specified_type = static_cast<ParameterType>(descriptor.type);
  // Types must match exactly: an integer sent to a double parameter is refused. With dynamic
  // typing any type passes, PARAMETER_NOT_SET included.
  result.successful = descriptor.dynamic_typing || specified_type == new_type;
  if (!result.successful) {
    result.reason = format_type_reason(name, to_string(specified_type), to_string(new_type));
    return result;
  }
  return check_value_in_range(descriptor, value);
}

}  // namespace

// Later writes win, so the order is the precedence: global arguments, the node's own arguments,
// then parameter_overrides() of the options. With rate 1, 5 and 10 from these three, the result is
// 10. Being static, it can be called before a NodeParameters exists.
std::map<std::string, ParameterValue> NodeParameters::resolve_parameter_overrides(
    const std::string& fully_qualified_name, const rclcpp::NodeOptions& options,
    rclcpp::Context& context) {
  std::map<std::string, ParameterValue> overrides;
  std::vector<std::shared_ptr<const Arguments>> sources;
  if (options.use_global_arguments()) {
    sources.push_back(context.global_arguments());
  }
  sources.push_back(parse_node_arguments(options));
  for (const auto& source : sources) {
    for (const auto& entry : source->parameters_for_node(fully_qualified_name)) {
      overrides[entry.first] = entry.second;
    }
  }
  for (const auto& parameter : options.parameter_overrides()) {
    overrides[parameter.get_name()] = parameter.get_parameter_value();
  }
  return overrides;
}

NodeParameters::NodeParameters(const std::string& node_name,
                               const std::string& fully_qualified_name,
                               const rclcpp::NodeOptions& options, rclcpp::Context& context,
                               EventSink event_sink)
    : node_name_(node_name),
      fully_qualified_name_(fully_qualified_name),
      allow_undeclared_(options.allow_undeclared_parameters()),
      parameter_overrides_(resolve_parameter_overrides(fully_qualified_name, options, context)),
      event_sink_(std::move(event_sink)) {
  if (options.automatically_declare_parameters_from_overrides()) {
    ParameterDescriptor descriptor;
    descriptor.dynamic_typing = true;
    for (const auto& entry : parameter_overrides_) {
      if (!has_parameter(entry.first)) {
        // `true` because the entry's value is the override itself. Dynamic typing lets later sets
        // change the type; a later explicit declaration of the same name throws.
        declare_parameter(entry.first, entry.second, descriptor, true);
      }
    }
  }

  // Every rclcpp node has it (its time source declares it); simulated time is not supported.
  if (!has_parameter("use_sim_time")) {
    declare_parameter("use_sim_time", ParameterValue(false));
  }
}

void NodeParameters::publish_event(rcl_interfaces::msg::ParameterEvent& event) {
  // The callers hold mutex_ and supply the parameter lists; the node name is added here and the
  // time is left to the sink. An empty sink makes this a no-op.
  if (event_sink_) {
    event.node = fully_qualified_name_;
    event_sink_(event);
  }
}

const ParameterValue& NodeParameters::declare_parameter(const std::string& name,
                                                        const ParameterValue& default_value,
                                                        const ParameterDescriptor& descriptor,
                                                        bool ignore_override) {
  // PARAMETER_NOT_SET asks the helper to take the type from default_value.
  return declare_parameter_helper(name, PARAMETER_NOT_SET, default_value, descriptor,
                                  ignore_override);
}

const ParameterValue& NodeParameters::declare_parameter(const std::string& name, ParameterType type,
                                                        const ParameterDescriptor& descriptor,
                                                        bool ignore_override) {
  if (type == PARAMETER_NOT_SET) {
    throw std::invalid_argument{
        "declare_parameter(): the provided parameter type cannot be rclcpp::PARAMETER_NOT_SET"};
  }
  if (descriptor.dynamic_typing) {
    throw std::invalid_argument{
        "declare_parameter(): cannot declare parameter of specific type and pass descriptor"
        "with `dynamic_typing=true`"};
  }
  // No value is given, so without an override the parameter stays uninitialised until it is set.
  return declare_parameter_helper(name, type, ParameterValue{}, descriptor, ignore_override);
}

// Does the work of both overloads: settles the type, picks the default or the override, checks it
// and stores it. The checks throw before the map changes, so a refused declaration leaves no
// entry. The returned reference points at the stored value, so later sets show through it until
// the parameter is erased.
const ParameterValue& NodeParameters::declare_parameter_helper(const std::string& name,
                                                               ParameterType type,
                                                               const ParameterValue& default_value,
                                                               ParameterDescriptor descriptor,
                                                               bool ignore_override) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (name.empty()) {
    throw exceptions::InvalidParametersException("parameter name must not be empty");
  }
  if (parameters_.count(name) != 0) {
    throw exceptions::ParameterAlreadyDeclaredException("parameter '" + name +
                                                        "' has already been declared");
  }
  // A static type comes from the caller or, failing that, from the default; whatever type the
  // descriptor carried is overwritten.
  if (!descriptor.dynamic_typing) {
    if (type == PARAMETER_NOT_SET) {
      type = default_value.get_type();
    }
    if (type == PARAMETER_NOT_SET) {
      throw exceptions::InvalidParameterTypeException{
          name, "cannot declare a statically typed parameter with an uninitialized value"};
    }
    descriptor.type = static_cast<uint8_t>(type);
  }

  const ParameterValue* initial_value = &default_value;
  auto override_it = parameter_overrides_.find(name);
  // The override displaces the default even when its type is wrong; an integer declaration with a
  // string override then fails the check below and throws.
  if (!ignore_override && override_it != parameter_overrides_.end()) {
    initial_value = &override_it->second;
  }

  ParameterInfo info;
  info.descriptor = descriptor;
  info.descriptor.name = name;
  rcl_interfaces::msg::ParameterEvent event;
  // A static parameter keeps its declared type in the descriptor, so the first set must match it.
  // The event that goes out lists no parameters.
  if (initial_value->get_type() == PARAMETER_NOT_SET) {
    // Declared without a value: get_parameter() reports it as uninitialised.
    info.descriptor.type =
        descriptor.dynamic_typing ? static_cast<uint8_t>(PARAMETER_NOT_SET) : descriptor.type;
    const ParameterValue& stored = parameters_.emplace(name, info).first->second.value;
    publish_event(event);
    return stored;
  }

  SetParametersResult result = check_parameter(descriptor, name, *initial_value);
  if (!result.successful) {
    // Compares 20 characters, the prefix without its terminating zero. Rewording the start of that
    // message would turn type errors into InvalidParameterValueException.
    if (std::strncmp(result.reason.c_str(), kTypeErrorStart, sizeof(kTypeErrorStart) - 1) == 0) {
      throw exceptions::InvalidParameterTypeException(name, result.reason);
    }
    throw exceptions::InvalidParameterValueException("parameter '" + name +
                                                     "' could not be set: " + result.reason);
  }
  info.value = *initial_value;
  info.descriptor.type = static_cast<uint8_t>(initial_value->get_type());
  const ParameterValue& stored = parameters_.emplace(name, info).first->second.value;
  event.new_parameters.push_back(Parameter(name, stored).to_parameter_msg());
  publish_event(event);
  return stored;
}

// Works just for dynamically typed parameters that are not read-only. No event is published here,
// whereas removal through a set lists the parameter as deleted.
void NodeParameters::undeclare_parameter(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = parameters_.find(name);
  if (it == parameters_.end()) {
    throw exceptions::ParameterNotDeclaredException("cannot undeclare parameter '" + name +
                                                    "' which has not yet been declared");
  }
  if (it->second.descriptor.read_only) {
    throw exceptions::ParameterImmutableException("cannot undeclare parameter '" + name +
                                                  "' because it is read-only");
  }
  if (!it->second.descriptor.dynamic_typing) {
    throw exceptions::InvalidParameterTypeException{
        name, "cannot undeclare an statically typed parameter"};
  }
  parameters_.erase(it);
}

bool NodeParameters::has_parameter(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return parameters_.count(name) != 0;
}

SetParametersResult NodeParameters::set_parameter(const Parameter& parameter) {
  return set_parameters_atomically({parameter});
}

// Each parameter is its own batch, with its own event on success. A refused one does not stop the
// rest, but an undeclared name can throw, and those set before it stay set.
std::vector<SetParametersResult> NodeParameters::set_parameters(
    const std::vector<Parameter>& parameters) {
  std::vector<SetParametersResult> results;
  results.reserve(parameters.size());
  for (const auto& parameter : parameters) {
    results.push_back(set_parameters_atomically({parameter}));
  }
  return results;
}

// Works in passes under one lock: names and read-only flags, removals, types and ranges, then the
// changes. The map is not altered until the last pass, so a refused batch leaves it as it was, and
// other threads taking the lock do not see a half-applied one. An empty batch succeeds and
// publishes an event without parameters.
SetParametersResult NodeParameters::set_parameters_atomically(
    const std::vector<Parameter>& parameters) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  SetParametersResult result;
  // Names that are not declared yet and will be, when undeclared parameters are allowed.
  std::vector<std::string> to_declare;
  for (const auto& parameter : parameters) {
    const std::string& name = parameter.get_name();
    if (name.empty()) {
      throw exceptions::InvalidParametersException("parameter name must not be empty");
    }
    auto it = parameters_.find(name);
    if (it == parameters_.end()) {
      // An undeclared name is an exception here, a read-only one an ordinary failed result.
      if (!allow_undeclared_) {
        throw exceptions::ParameterNotDeclaredException("parameter '" + name +
                                                        "' cannot be set because it was not "
                                                        "declared");
      }
      to_declare.push_back(name);
      continue;
    }
    if (it->second.descriptor.read_only) {
      result.successful = false;
      result.reason = "parameter '" + name + "' cannot be set because it is read-only";
      return result;
    }
  }
  // "No value" removes a dynamically typed parameter; a statically typed one cannot go.
  std::vector<std::string> to_undeclare;
  for (const auto& parameter : parameters) {
    if (parameter.get_type() != PARAMETER_NOT_SET) {
      continue;
    }
    auto it = parameters_.find(parameter.get_name());
    // A parameter that is absent or has no value yet has nothing to remove and goes on to the
    // checks.
    if (it != parameters_.end() && it->second.value.get_type() != PARAMETER_NOT_SET) {
      if (!it->second.descriptor.dynamic_typing) {
        result.successful = false;
        result.reason = "cannot undeclare an statically typed parameter";
        return result;
      }
      to_undeclare.push_back(parameter.get_name());
    }
  }
  // Check everything before changing anything.
  for (const auto& parameter : parameters) {
    auto it = parameters_.find(parameter.get_name());
    ParameterDescriptor descriptor;
    if (it != parameters_.end()) {
      descriptor = it->second.descriptor;
    } else {
      descriptor.dynamic_typing = true;  // implicitly declared parameters are dynamically typed
    }
    // A name without an entry is checked against a descriptor without ranges, so its value passes.
    result = check_parameter(descriptor, parameter.get_name(), parameter.get_parameter_value());
    if (!result.successful) {
      return result;
    }
  }

  auto contains = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  rcl_interfaces::msg::ParameterEvent event;
  for (const auto& parameter : parameters) {
    const std::string& name = parameter.get_name();
    auto it = parameters_.find(name);
    if (contains(to_undeclare, name)) {
      // The message carries the old value, so it is built before erase() destroys it.
      event.deleted_parameters.push_back(Parameter(name, it->second.value).to_parameter_msg());
      parameters_.erase(it);
      continue;
    }
    if (it == parameters_.end()) {
      ParameterInfo info;
      info.descriptor.dynamic_typing = true;
      it = parameters_.emplace(name, info).first;
    }
    it->second.descriptor.name = name;
    // A static parameter's type matches already; a dynamic one takes the type of its new value.
    it->second.descriptor.type = static_cast<uint8_t>(parameter.get_type());
    it->second.value = parameter.get_parameter_value();
    // to_declare is consulted because the entry exists by now either way. A new name set to "no
    // value" gets its entry but no mention in the event.
    if (contains(to_declare, name)) {
      if (parameter.get_type() != PARAMETER_NOT_SET) {
        event.new_parameters.push_back(parameter.to_parameter_msg());
      }
    } else {
      event.changed_parameters.push_back(parameter.to_parameter_msg());
    }
  }
  publish_event(event);
  result.successful = true;
  result.reason.clear();
  return result;
}

// The cases are tried in order. A value, or dynamic typing without one, is returned under its
// name. Otherwise, with undeclared parameters allowed, a default Parameter comes back, even for a
// static parameter without a value. Failing that, an unknown name throws
// ParameterNotDeclaredException and a static parameter without a value
// ParameterUninitializedException.
Parameter NodeParameters::get_parameter(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = parameters_.find(name);
  if (it != parameters_.end() &&
      (it->second.value.get_type() != PARAMETER_NOT_SET || it->second.descriptor.dynamic_typing)) {
    return Parameter{name, it->second.value};
  } else if (allow_undeclared_) {
    return Parameter{};
  } else if (it == parameters_.end()) {
    throw exceptions::ParameterNotDeclaredException(name);
  } else {
    throw exceptions::ParameterUninitializedException(name);
  }
}

// For a missing parameter, or one without a value, this returns false instead of throwing and
// leaves the caller's object alone.
bool NodeParameters::get_parameter(const std::string& name, Parameter& parameter) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = parameters_.find(name);
  if (it != parameters_.end() && it->second.value.get_type() != PARAMETER_NOT_SET) {
    parameter = {name, it->second.value};
    return true;
  }
  return false;
}

// Results follow the order of names, repeats included. Unlike in get_parameter, a static parameter
// without a value comes back as PARAMETER_NOT_SET rather than throwing.
std::vector<Parameter> NodeParameters::get_parameters(const std::vector<std::string>& names) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<Parameter> results;
  results.reserve(names.size());
  for (const auto& name : names) {
    auto it = parameters_.find(name);
    if (it != parameters_.end()) {
      results.emplace_back(name, it->second.value);
    } else if (allow_undeclared_) {
      results.emplace_back(name, ParameterValue());
    } else {
      throw exceptions::ParameterNotDeclaredException(name);
    }
  }
  return results;
}

bool NodeParameters::get_parameters_by_prefix(const std::string& prefix,
                                              std::map<std::string, Parameter>& parameters) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The added dot keeps matches to whole tokens: "motor" matches "motor.speed" but not "motors.x".
  // An empty prefix gets no dot and matches every non-empty name.
  const std::string prefix_with_dot = prefix.empty() ? prefix : prefix + ".";
  bool ret = false;
  for (const auto& entry : parameters_) {
    if (entry.first.find(prefix_with_dot) == 0 && entry.first.length() > prefix_with_dot.length()) {
      // The key loses the prefix, leaving "speed" for "motor.speed", while the Parameter keeps the
      // full name. Entries the caller already had in the map stay unless a key coincides.
      parameters[entry.first.substr(prefix_with_dot.length())] =
          Parameter(entry.first, entry.second.value);
      ret = true;
    }
  }
  return ret;
}

ParameterDescriptor NodeParameters::describe_parameter(const std::string& name) const {
  std::vector<ParameterDescriptor> descriptors = describe_parameters({name});
  if (descriptors.empty()) {
    throw exceptions::ParameterNotDeclaredException(name);
  }
  return descriptors.front();
}

std::vector<ParameterDescriptor> NodeParameters::describe_parameters(
    const std::vector<std::string>& names) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<ParameterDescriptor> results;
  results.reserve(names.size());
  for (const auto& name : names) {
    auto it = parameters_.find(name);
    if (it != parameters_.end()) {
      results.push_back(it->second.descriptor);
    } else if (allow_undeclared_) {
      // With undeclared parameters allowed the answer is a default descriptor bearing the name;
      // asking does not declare it.
      ParameterDescriptor descriptor;
      descriptor.name = name;
      results.push_back(descriptor);
    } else {
      throw exceptions::ParameterNotDeclaredException(name);
    }
  }
  return results;
}

std::vector<uint8_t> NodeParameters::get_parameter_types(
    const std::vector<std::string>& names) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<uint8_t> results;
  results.reserve(names.size());
  for (const auto& name : names) {
    auto it = parameters_.find(name);
    if (it != parameters_.end()) {
      // This is the type of the value held now, not the declared one: a static parameter without a
      // value reports PARAMETER_NOT_SET.
      results.push_back(static_cast<uint8_t>(it->second.value.get_type()));
    } else if (allow_undeclared_) {
      results.push_back(PARAMETER_NOT_SET);
    } else {
      throw exceptions::ParameterNotDeclaredException(name);
    }
  }
  return results;
}

rcl_interfaces::msg::ListParametersResult NodeParameters::list_parameters(
    const std::vector<std::string>& prefixes, uint64_t depth) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Dotted names form the hierarchy; depth counts the separators below a prefix.
  static constexpr char kSeparator = '.';
  auto within_depth = [depth](const std::string& rest) {
    // Depth 0 lifts the limit. Without prefixes, depth 1 lists "rate" (0 dots) but not
    // "motor.speed" (1 dot).
    return depth == 0 ||
           static_cast<uint64_t>(std::count(rest.begin(), rest.end(), kSeparator)) < depth;
  };
  rcl_interfaces::msg::ListParametersResult result;
  for (const auto& entry : parameters_) {
    const std::string& name = entry.first;
    bool listed = prefixes.empty() && within_depth(name);
    for (const auto& prefix : prefixes) {
      if (listed) {
        break;
      }
      // A name equal to a prefix is listed whatever the depth.
      if (name == prefix) {
        listed = true;
      } else if (name.compare(0, prefix.size() + 1, prefix + kSeparator) == 0) {
        // The rest keeps its leading dot, which counts: for prefix "motor", ".speed" needs depth 2
        // or more, or 0.
        listed = within_depth(name.substr(prefix.size()));
      }
    }
    if (!listed) {
      continue;
    }
    result.names.push_back(name);
    // Records the immediate parent once: "a.b.c" adds "a.b", not "a". Names without a dot add
    // nothing.
    const size_t last = name.rfind(kSeparator);
    if (last != std::string::npos) {
      const std::string name_prefix = name.substr(0, last);
      if (std::find(result.prefixes.begin(), result.prefixes.end(), name_prefix) ==
          result.prefixes.end()) {
        result.prefixes.push_back(name_prefix);
      }
    }
  }
  return result;
}

const std::map<std::string, ParameterValue>& NodeParameters::get_parameter_overrides() const {
  return parameter_overrides_;
}

}  // namespace detail
}  // namespace rclcpp
