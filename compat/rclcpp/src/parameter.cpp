/*
 * Stores parameter values as a tagged message and turns them into text, comparisons and messages.
 * A ParameterValue wraps one rcl_interfaces message: its constructors fill the field for their C++
 * type and set the matching type tag, and equality and printing read that tag to pick the field. A
 * Parameter pairs such a value with a name and hands typing, conversion and comparison of the
 * value over to it. Printing runs from the stream operators through the JSON-style entry helper to
 * the to_string overloads.
 */
#include "rclcpp/parameter.hpp"

#include <ios>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "rclcpp/parameter_value.hpp"

namespace rclcpp {

// The switch has no default, so a tag outside the listed enumerators falls through to the last
// return instead of being an error. These names also appear as the "type" field of printed
// parameters.
std::string to_string(ParameterType type) {
  switch (type) {
    case PARAMETER_NOT_SET:
      return "not set";
    case PARAMETER_BOOL:
      return "bool";
    case PARAMETER_INTEGER:
      return "integer";
    case PARAMETER_DOUBLE:
      return "double";
    case PARAMETER_STRING:
      return "string";
    case PARAMETER_BYTE_ARRAY:
      return "byte_array";
    case PARAMETER_BOOL_ARRAY:
      return "bool_array";
    case PARAMETER_INTEGER_ARRAY:
      return "integer_array";
    case PARAMETER_DOUBLE_ARRAY:
      return "double_array";
    case PARAMETER_STRING_ARRAY:
      return "string_array";
  }
  return "unknown type";
}

// Without this overload the unscoped enum would convert to an integer and print as a number.
std::ostream& operator<<(std::ostream& os, ParameterType type) {
  os << to_string(type);
  return os;
}

ParameterValue::ParameterValue() { value_.type = PARAMETER_NOT_SET; }

// The message is copied first and checked afterwards, and only its tag is checked: fields that do
// not belong to the tag are kept as they came. The check relies on PARAMETER_STRING_ARRAY being
// the highest tag, so a tag added above it has to move this bound. A tag of 10 throws with
// "Unknown type: 10".
ParameterValue::ParameterValue(const rcl_interfaces::msg::ParameterValue& value) : value_(value) {
  if (value.type > PARAMETER_STRING_ARRAY) {
    throw std::runtime_error("Unknown type: " + std::to_string(value.type));
  }
}

rcl_interfaces::msg::ParameterValue ParameterValue::to_value_msg() const { return value_; }

ParameterValue::ParameterValue(const bool bool_value) {
  value_.bool_value = bool_value;
  value_.type = PARAMETER_BOOL;
}

// Widens to the message's 64-bit field, so a value built from int 5 equals one built from int64_t
// 5.
ParameterValue::ParameterValue(const int int_value) {
  value_.integer_value = int_value;
  value_.type = PARAMETER_INTEGER;
}

ParameterValue::ParameterValue(const int64_t int_value) {
  value_.integer_value = int_value;
  value_.type = PARAMETER_INTEGER;
}

// Widening keeps the float's rounding: 0.1f is stored as about 0.100000001, which does not compare
// equal to a value built from the double 0.1.
ParameterValue::ParameterValue(const float double_value) {
  value_.double_value = static_cast<double>(double_value);
  value_.type = PARAMETER_DOUBLE;
}

ParameterValue::ParameterValue(const double double_value) {
  value_.double_value = double_value;
  value_.type = PARAMETER_DOUBLE;
}

ParameterValue::ParameterValue(const std::string& string_value) {
  value_.string_value = string_value;
  value_.type = PARAMETER_STRING;
}

// Needed because a string literal would otherwise pick the bool constructor: pointer to bool is a
// built-in conversion and wins over the user-defined one to std::string. The pointer must not be
// null, since std::string is built from it.
ParameterValue::ParameterValue(const char* string_value)
    : ParameterValue(std::string(string_value)) {}

ParameterValue::ParameterValue(const std::vector<uint8_t>& byte_array_value) {
  value_.byte_array_value = byte_array_value;
  value_.type = PARAMETER_BYTE_ARRAY;
}

ParameterValue::ParameterValue(const std::vector<bool>& bool_array_value) {
  value_.bool_array_value = bool_array_value;
  value_.type = PARAMETER_BOOL_ARRAY;
}

// Copies element by element, because a vector of int does not convert to the message's vector of
// 64-bit integers.
ParameterValue::ParameterValue(const std::vector<int>& int_array_value) {
  value_.integer_array_value.assign(int_array_value.cbegin(), int_array_value.cend());
  value_.type = PARAMETER_INTEGER_ARRAY;
}

ParameterValue::ParameterValue(const std::vector<int64_t>& int_array_value) {
  value_.integer_array_value = int_array_value;
  value_.type = PARAMETER_INTEGER_ARRAY;
}

ParameterValue::ParameterValue(const std::vector<float>& double_array_value) {
  value_.double_array_value.assign(double_array_value.cbegin(), double_array_value.cend());
  value_.type = PARAMETER_DOUBLE_ARRAY;
}

ParameterValue::ParameterValue(const std::vector<double>& double_array_value) {
  value_.double_array_value = double_array_value;
  value_.type = PARAMETER_DOUBLE_ARRAY;
}

ParameterValue::ParameterValue(const std::vector<std::string>& string_array_value) {
  value_.string_array_value = string_array_value;
  value_.type = PARAMETER_STRING_ARRAY;
}

ParameterType ParameterValue::get_type() const { return static_cast<ParameterType>(value_.type); }

// Tags must match before any data is compared, so integer 1 and double 1.0 differ. After that only
// the tagged field counts, and leftovers in other fields are ignored. Doubles compare exactly, so
// a NaN value is unequal even to itself.
bool ParameterValue::operator==(const ParameterValue& rhs) const {
  if (value_.type != rhs.value_.type) {
    return false;
  }
  switch (value_.type) {
    case PARAMETER_BOOL:
      return value_.bool_value == rhs.value_.bool_value;
    case PARAMETER_INTEGER:
      return value_.integer_value == rhs.value_.integer_value;
    case PARAMETER_DOUBLE:
      return value_.double_value == rhs.value_.double_value;
    case PARAMETER_STRING:
      return value_.string_value == rhs.value_.string_value;
    case PARAMETER_BYTE_ARRAY:
      return value_.byte_array_value == rhs.value_.byte_array_value;
    case PARAMETER_BOOL_ARRAY:
      return value_.bool_array_value == rhs.value_.bool_array_value;
    case PARAMETER_INTEGER_ARRAY:
      return value_.integer_array_value == rhs.value_.integer_array_value;
    case PARAMETER_DOUBLE_ARRAY:
      return value_.double_array_value == rhs.value_.double_array_value;
    case PARAMETER_STRING_ARRAY:
      return value_.string_array_value == rhs.value_.string_array_value;
    default:
      // Reached with equal tags that carry no data, so two unset values are equal.
      return true;
  }
}

bool ParameterValue::operator!=(const ParameterValue& rhs) const { return !(*this == rhs); }

namespace {

// PrintType is what each element is cast to before streaming; it matters for uint8_t, which a
// stream would write as a character. An empty array gives "[]".
template <typename ValType, typename PrintType = ValType>
std::string array_to_string(const std::vector<ValType>& array,
                            const std::ios::fmtflags format_flags = std::ios::dec) {
  std::stringstream type_array;
  bool first_item = true;
  type_array << "[";
  // The mask clears the old number base and boolalpha before setting the requested flags. With hex
  // and showbase, the bytes 16 and 255 print as "[0x10, 0xff]".
  type_array.setf(format_flags, std::ios_base::basefield | std::ios::boolalpha);
  type_array << std::showbase;
  for (const ValType& value : array) {
    if (!first_item) {
      type_array << ", ";
    } else {
      first_item = false;
    }
    type_array << static_cast<PrintType>(value);
  }
  type_array << "]";
  return type_array.str();
}

}  // namespace

std::string to_string(const ParameterValue& value) {
  switch (value.get_type()) {
    case PARAMETER_NOT_SET:
      return "not set";
    case PARAMETER_BOOL:
      return value.get<bool>() ? "true" : "false";
    case PARAMETER_INTEGER:
      return std::to_string(value.get<int64_t>());
    case PARAMETER_DOUBLE:
      // std::to_string writes six decimals, while the array case uses stream formatting: 1.5 alone
      // gives "1.500000", but inside an array it gives "[1.5]".
      return std::to_string(value.get<double>());
    case PARAMETER_STRING:
      return value.get<std::string>();
    case PARAMETER_BYTE_ARRAY:
      return array_to_string<uint8_t, int>(value.get<std::vector<uint8_t>>(), std::ios::hex);
    case PARAMETER_BOOL_ARRAY:
      return array_to_string(value.get<std::vector<bool>>(), std::ios::boolalpha);
    case PARAMETER_INTEGER_ARRAY:
      return array_to_string(value.get<std::vector<int64_t>>());
    case PARAMETER_DOUBLE_ARRAY:
      return array_to_string(value.get<std::vector<double>>());
    case PARAMETER_STRING_ARRAY:
      return array_to_string(value.get<std::vector<std::string>>());
  }
  return "unknown type";
}

Parameter::Parameter() : name_("") {}

Parameter::Parameter(const std::string& name) : name_(name), value_() {}

Parameter::Parameter(const std::string& name, const ParameterValue& value)
    : name_(name), value_(value) {}

// Throws std::runtime_error when the message's type tag is out of range, through the
// ParameterValue constructor.
Parameter Parameter::from_parameter_msg(const rcl_interfaces::msg::Parameter& parameter) {
  return Parameter(parameter.name, ParameterValue(parameter.value));
}

rcl_interfaces::msg::Parameter Parameter::to_parameter_msg() const {
  rcl_interfaces::msg::Parameter parameter;
  parameter.name = name_;
  parameter.value = value_.to_value_msg();
  return parameter;
}

rcl_interfaces::msg::ParameterValue Parameter::get_value_message() const {
  return value_.to_value_msg();
}

bool Parameter::operator==(const Parameter& rhs) const {
  return name_ == rhs.name_ && value_ == rhs.value_;
}

bool Parameter::operator!=(const Parameter& rhs) const { return !(*this == rhs); }

ParameterType Parameter::get_type() const { return value_.get_type(); }

std::string Parameter::get_type_name() const { return rclcpp::to_string(get_type()); }

const std::string& Parameter::get_name() const { return name_; }

const ParameterValue& Parameter::get_parameter_value() const { return value_; }

// This accessor and the as_ ones below fix the tag at compile time, and the tag selects the C++
// type. Integers come back as int64_t even when the value was built from an int.
bool Parameter::as_bool() const { return get_value<PARAMETER_BOOL>(); }

int64_t Parameter::as_int() const { return get_value<PARAMETER_INTEGER>(); }

double Parameter::as_double() const { return get_value<PARAMETER_DOUBLE>(); }

const std::string& Parameter::as_string() const { return get_value<PARAMETER_STRING>(); }

const std::vector<uint8_t>& Parameter::as_byte_array() const {
  return get_value<PARAMETER_BYTE_ARRAY>();
}

const std::vector<bool>& Parameter::as_bool_array() const {
  return get_value<PARAMETER_BOOL_ARRAY>();
}

const std::vector<int64_t>& Parameter::as_integer_array() const {
  return get_value<PARAMETER_INTEGER_ARRAY>();
}

const std::vector<double>& Parameter::as_double_array() const {
  return get_value<PARAMETER_DOUBLE_ARRAY>();
}

const std::vector<std::string>& Parameter::as_string_array() const {
  return get_value<PARAMETER_STRING_ARRAY>();
}

std::string Parameter::value_to_string() const { return rclcpp::to_string(value_); }

// Yields an entry without outer braces, so callers can join several into one dictionary. The value
// is quoted whatever its type: an integer x of 5 gives "x": {"type": "integer", "value": "5"}.
std::string _to_json_dict_entry(const Parameter& param) {
  std::stringstream ss;
  ss << "\"" << param.get_name() << "\": ";
  ss << "{\"type\": \"" << param.get_type_name() << "\", ";
  ss << "\"value\": \"" << param.value_to_string() << "\"}";
  return ss.str();
}

std::ostream& operator<<(std::ostream& os, const rclcpp::Parameter& pv) {
  os << "{" << _to_json_dict_entry(pv) << "}";
  return os;
}

// Puts all entries in one pair of braces, so a vector of one prints like the single parameter and
// an empty vector prints "{}".
std::ostream& operator<<(std::ostream& os, const std::vector<Parameter>& parameters) {
  os << "{";
  bool first = true;
  for (const auto& pv : parameters) {
    if (first == false) {
      os << ", ";
    } else {
      first = false;
    }
    os << _to_json_dict_entry(pv);
  }
  os << "}";
  return os;
}

}  // namespace rclcpp
