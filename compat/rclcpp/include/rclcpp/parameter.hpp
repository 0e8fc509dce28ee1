/*
 * Pairs a parameter name with its typed value and converts the pair to and from ROS messages.
 * Typed reads go through ParameterValue, which checks the stored type, so this class adds no type
 * rules of its own. Reading by C++ type takes a detour through a helper template in detail, whose
 * specializations let generic code ask for the whole ParameterValue or Parameter as if it were
 * another value type.
 */
#ifndef RCLCPP__PARAMETER_HPP_
#define RCLCPP__PARAMETER_HPP_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "rcl_interfaces/msg/parameter.hpp"
#include "rcl_interfaces/msg/parameter_value.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/parameter_value.hpp"

namespace rclcpp {

class Parameter;

namespace detail {

// Declared before the class so the helper is known early; its body has to wait until Parameter is
// complete.
template <typename T>
decltype(auto) get_value_helper(const rclcpp::Parameter* parameter);

}  // namespace detail

// A named ParameterValue.
class Parameter {
 public:
  // Name empty, type PARAMETER_NOT_SET.
  Parameter();

  explicit Parameter(const std::string& name);

  Parameter(const std::string& name, const ParameterValue& value);

  // Wraps the value in a ParameterValue, so the same types are accepted as there:
  // Parameter("rate", 10) stores an integer and Parameter("rate", 10.0) a double.
  template <typename ValueTypeT>
  Parameter(const std::string& name, ValueTypeT value) : Parameter(name, ParameterValue(value)) {}

  bool operator==(const Parameter& rhs) const;
  bool operator!=(const Parameter& rhs) const;

  ParameterType get_type() const;

  std::string get_type_name() const;

  const std::string& get_name() const;

  const rclcpp::ParameterValue& get_parameter_value() const;
  rcl_interfaces::msg::ParameterValue get_value_message() const;

  // The message forms, as the parameter services and /parameter_events carry them. A type byte
  // outside ParameterType throws std::runtime_error.
  static Parameter from_parameter_msg(const rcl_interfaces::msg::Parameter& parameter);
  rcl_interfaces::msg::Parameter to_parameter_msg() const;

  // A wrong type throws rclcpp::ParameterTypeException.
  template <ParameterType ParamT>
  decltype(auto) get_value() const {
    return value_.get<ParamT>();
  }

  template <typename T>
  decltype(auto) get_value() const;

  bool as_bool() const;
  int64_t as_int() const;
  double as_double() const;
  // The string and array readers return references into this object. Copy the result if the
  // Parameter is a temporary, such as one just returned by value from a node.
  const std::string& as_string() const;
  const std::vector<uint8_t>& as_byte_array() const;
  const std::vector<bool>& as_bool_array() const;
  const std::vector<int64_t>& as_integer_array() const;
  const std::vector<double>& as_double_array() const;
  const std::vector<std::string>& as_string_array() const;

  std::string value_to_string() const;

 private:
  std::string name_;
  ParameterValue value_;
};

// {"name": {"type": "integer", "value": "2368"}}, as rclcpp prints a parameter.
std::string _to_json_dict_entry(const Parameter& param);

std::ostream& operator<<(std::ostream& os, const rclcpp::Parameter& pv);

std::ostream& operator<<(std::ostream& os, const std::vector<Parameter>& parameters);

namespace detail {

template <typename T>
decltype(auto) get_value_helper(const rclcpp::Parameter* parameter) {
  return parameter->get_parameter_value().get<T>();
}

template <>
inline decltype(auto) get_value_helper<rclcpp::ParameterValue>(const rclcpp::Parameter* parameter) {
  return parameter->get_parameter_value();
}

// decltype(auto) on *parameter yields a const reference to the caller's own object, not a copy, so
// it lives only as long as that object.
template <>
inline decltype(auto) get_value_helper<rclcpp::Parameter>(const rclcpp::Parameter* parameter) {
  return *parameter;
}

}  // namespace detail

// Defined after the specializations because they must be declared before anything instantiates the
// helper for those types.
template <typename T>
decltype(auto) Parameter::get_value() const {
  return detail::get_value_helper<T>(this);
}

}  // namespace rclcpp

#endif  // RCLCPP__PARAMETER_HPP_
