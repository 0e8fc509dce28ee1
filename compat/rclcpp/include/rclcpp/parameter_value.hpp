/*
 * Holds one dynamically typed parameter value and gives checked, typed access to it. The value is
 * stored directly as a ROS message whose type byte says which of its fields counts. Reads come in
 * two layers: get with a ParameterType checks that byte and returns the matching field, and get
 * with a C++ type picks the ParameterType at compile time and calls the first layer. A mismatch
 * ends in ParameterTypeException, whose text is built from the names of both types.
 */
#ifndef RCLCPP__PARAMETER_VALUE_HPP_
#define RCLCPP__PARAMETER_VALUE_HPP_

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rcl_interfaces/msg/parameter_value.hpp"

namespace rclcpp {

// The numbers are taken from the message constants, so a type byte and this enum can be compared
// directly, as check() does. Giving an entry its own number would break that.
enum ParameterType : uint8_t {
  PARAMETER_NOT_SET = rcl_interfaces::msg::ParameterType::PARAMETER_NOT_SET,
  PARAMETER_BOOL = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL,
  PARAMETER_INTEGER = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER,
  PARAMETER_DOUBLE = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE,
  PARAMETER_STRING = rcl_interfaces::msg::ParameterType::PARAMETER_STRING,
  PARAMETER_BYTE_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_BYTE_ARRAY,
  PARAMETER_BOOL_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL_ARRAY,
  PARAMETER_INTEGER_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER_ARRAY,
  PARAMETER_DOUBLE_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE_ARRAY,
  PARAMETER_STRING_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_STRING_ARRAY,
};

// "not set", "bool", "integer", "double", "string", "byte_array", "bool_array", ...
std::string to_string(ParameterType type);

std::ostream& operator<<(std::ostream& os, ParameterType type);

// Thrown by ParameterValue::get<>() (and Parameter::as_*) when the stored type is another one.
class ParameterTypeException : public std::runtime_error {
 public:
  // The first argument is the type asked for and the second the type stored: reading a string as
  // an integer gives "expected [integer] got [string]".
  ParameterTypeException(ParameterType expected, ParameterType actual)
      : std::runtime_error("expected [" + to_string(expected) + "] got [" + to_string(actual) +
                           "]") {}
};

// A value of one of the ten parameter types. Integers are held as int64_t and floating-point
// numbers as double whatever the C++ type they were given as; unsigned and long long values have
// no constructor (ambiguous), as in rclcpp.
class ParameterValue {
 public:
  ParameterValue();
  // Throws std::runtime_error ("Unknown type: 12") for a type byte outside ParameterType.
  explicit ParameterValue(const rcl_interfaces::msg::ParameterValue& value);
  explicit ParameterValue(const bool bool_value);
  // Needed beside the int64_t constructor: with only bool, int64_t, float and double to choose
  // from, a plain int literal would be ambiguous.
  explicit ParameterValue(const int int_value);
  explicit ParameterValue(const int64_t int_value);
  explicit ParameterValue(const float double_value);
  explicit ParameterValue(const double double_value);
  explicit ParameterValue(const std::string& string_value);
  // Without this overload a string literal would become a bool, because the built-in
  // pointer-to-bool conversion is preferred over building a std::string.
  explicit ParameterValue(const char* string_value);
  explicit ParameterValue(const std::vector<uint8_t>& byte_array_value);
  explicit ParameterValue(const std::vector<bool>& bool_array_value);
  // Vectors of different element types do not convert to each other, so int and float vectors need
  // constructors of their own beside the int64_t and double ones.
  explicit ParameterValue(const std::vector<int>& int_array_value);
  explicit ParameterValue(const std::vector<int64_t>& int_array_value);
  explicit ParameterValue(const std::vector<float>& double_array_value);
  explicit ParameterValue(const std::vector<double>& double_array_value);
  explicit ParameterValue(const std::vector<std::string>& string_array_value);

  ParameterType get_type() const;

  rcl_interfaces::msg::ParameterValue to_value_msg() const;

  bool operator==(const ParameterValue& rhs) const;
  bool operator!=(const ParameterValue& rhs) const;

  // Typed access by ParameterType.

  template <ParameterType type>
  constexpr typename std::enable_if<type == ParameterType::PARAMETER_BOOL, const bool&>::type get()
      const {
    // The check must come before the read. The message has every field at all times, so skipping
    // it would return an unrelated default instead of reporting the wrong type. The returned
    // reference points into this object and must not outlive it.
    check(ParameterType::PARAMETER_BOOL);
    return value_.bool_value;
  }

  // The overloads of this group differ only in their enable_if condition, which leaves exactly one
  // candidate for each type. PARAMETER_NOT_SET has no overload, so asking for it does not compile.
  template <ParameterType type>
  constexpr typename std::enable_if<type == ParameterType::PARAMETER_INTEGER, const int64_t&>::type
  get() const {
    check(ParameterType::PARAMETER_INTEGER);
    return value_.integer_value;
  }

  template <ParameterType type>
  constexpr typename std::enable_if<type == ParameterType::PARAMETER_DOUBLE, const double&>::type
  get() const {
    check(ParameterType::PARAMETER_DOUBLE);
    return value_.double_value;
  }

  template <ParameterType type>
  constexpr
      typename std::enable_if<type == ParameterType::PARAMETER_STRING, const std::string&>::type
      get() const {
    check(ParameterType::PARAMETER_STRING);
    return value_.string_value;
  }

  template <ParameterType type>
  constexpr typename std::enable_if<type == ParameterType::PARAMETER_BYTE_ARRAY,
                                    const std::vector<uint8_t>&>::type
  get() const {
    check(ParameterType::PARAMETER_BYTE_ARRAY);
    return value_.byte_array_value;
  }

  template <ParameterType type>
  constexpr typename std::enable_if<type == ParameterType::PARAMETER_BOOL_ARRAY,
                                    const std::vector<bool>&>::type
  get() const {
    check(ParameterType::PARAMETER_BOOL_ARRAY);
    return value_.bool_array_value;
  }

  template <ParameterType type>
  constexpr typename std::enable_if<type == ParameterType::PARAMETER_INTEGER_ARRAY,
                                    const std::vector<int64_t>&>::type
  get() const {
    check(ParameterType::PARAMETER_INTEGER_ARRAY);
    return value_.integer_array_value;
  }

  template <ParameterType type>
  constexpr typename std::enable_if<type == ParameterType::PARAMETER_DOUBLE_ARRAY,
                                    const std::vector<double>&>::type
  get() const {
    check(ParameterType::PARAMETER_DOUBLE_ARRAY);
    return value_.double_array_value;
  }

  template <ParameterType type>
  constexpr typename std::enable_if<type == ParameterType::PARAMETER_STRING_ARRAY,
                                    const std::vector<std::string>&>::type
  get() const {
    check(ParameterType::PARAMETER_STRING_ARRAY);
    return value_.string_array_value;
  }

  // Typed access by C++ type: any integral type reads the int64_t, any floating type the double.

  template <typename type>
  constexpr typename std::enable_if<std::is_same<type, bool>::value, const bool&>::type get()
      const {
    // Calling the ParameterType form keeps the type check and the choice of field in one place for
    // both ways of reading.
    return get<ParameterType::PARAMETER_BOOL>();
  }

  // std::is_integral is also true for bool, so bool is excluded here; otherwise get<bool>() would
  // match two overloads and be ambiguous.
  template <typename type>
  constexpr
      typename std::enable_if<std::is_integral<type>::value && !std::is_same<type, bool>::value,
                              const int64_t&>::type
      get() const {
    // The result is the int64_t whatever integral type was asked for, so narrowing happens in the
    // caller and goes unchecked. A stored 3000000000 read with get<int>() and put into a 32-bit
    // int typically becomes -1294967296.
    return get<ParameterType::PARAMETER_INTEGER>();
  }

  // get<float>() also returns the stored double, and an integer parameter is not converted:
  // reading one as double throws.
  template <typename type>
  constexpr typename std::enable_if<std::is_floating_point<type>::value, const double&>::type get()
      const {
    return get<ParameterType::PARAMETER_DOUBLE>();
  }

  // Convertibility rather than equality lets get<const char*>() work too, but the result is still
  // a reference to the stored std::string.
  template <typename type>
  constexpr typename std::enable_if<std::is_convertible<type, std::string>::value,
                                    const std::string&>::type
  get() const {
    return get<ParameterType::PARAMETER_STRING>();
  }

  template <typename type>
  constexpr typename std::enable_if<std::is_convertible<type, const std::vector<uint8_t>&>::value,
                                    const std::vector<uint8_t>&>::type
  get() const {
    return get<ParameterType::PARAMETER_BYTE_ARRAY>();
  }

  template <typename type>
  constexpr typename std::enable_if<std::is_convertible<type, const std::vector<bool>&>::value,
                                    const std::vector<bool>&>::type
  get() const {
    return get<ParameterType::PARAMETER_BOOL_ARRAY>();
  }

  // Asking for std::vector<int> gives the stored std::vector<int64_t>, which does not convert to
  // the requested type. Copy the elements one by one if ints are needed.
  template <typename type>
  constexpr typename std::enable_if<std::is_convertible<type, const std::vector<int>&>::value,
                                    const std::vector<int64_t>&>::type
  get() const {
    return get<ParameterType::PARAMETER_INTEGER_ARRAY>();
  }

  template <typename type>
  constexpr typename std::enable_if<std::is_convertible<type, const std::vector<int64_t>&>::value,
                                    const std::vector<int64_t>&>::type
  get() const {
    return get<ParameterType::PARAMETER_INTEGER_ARRAY>();
  }

  // As with int arrays, a float request yields the stored vector of doubles.
  template <typename type>
  constexpr typename std::enable_if<std::is_convertible<type, const std::vector<float>&>::value,
                                    const std::vector<double>&>::type
  get() const {
    return get<ParameterType::PARAMETER_DOUBLE_ARRAY>();
  }

  template <typename type>
  constexpr typename std::enable_if<std::is_convertible<type, const std::vector<double>&>::value,
                                    const std::vector<double>&>::type
  get() const {
    return get<ParameterType::PARAMETER_DOUBLE_ARRAY>();
  }

  template <typename type>
  constexpr
      typename std::enable_if<std::is_convertible<type, const std::vector<std::string>&>::value,
                              const std::vector<std::string>&>::type
      get() const {
    return get<ParameterType::PARAMETER_STRING_ARRAY>();
  }

 private:
  // A value that was never set fails here for every typed read, since no reader expects
  // PARAMETER_NOT_SET. Callers that may hold one should look at get_type() first.
  constexpr void check(ParameterType expected) const {
    if (value_.type != expected) {
      throw ParameterTypeException(expected, get_type());
    }
  }

  // The sole state. The type byte and the field it selects have to be changed together, because
  // the readers trust the byte to pick the field.
  rcl_interfaces::msg::ParameterValue value_;
};

// As rclcpp prints values: doubles with std::to_string, arrays as "[a, b]".
std::string to_string(const ParameterValue& value);

}  // namespace rclcpp

#endif  // RCLCPP__PARAMETER_VALUE_HPP_
