/*
 * Defines the exception types for bad names, rcl-style failures, unknown ROS arguments and
 * parameter misuse. Name errors share one base that builds the what() text and also keeps its
 * parts as fields. The rcl-style types join RCLErrorBase, which holds the data, to a standard
 * exception, which supplies what(). The parameter types derive directly from std::runtime_error,
 * so a handler can pick out one of them or take them together through that base.
 */
#ifndef RCLCPP__EXCEPTIONS__EXCEPTIONS_HPP_
#define RCLCPP__EXCEPTIONS__EXCEPTIONS_HPP_

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace rclcpp {
namespace exceptions {

class NameValidationError : public std::invalid_argument {
 public:
  // The three strings are copied into the fields, so the caller's buffers need not outlive the
  // exception, but none of the pointers may be null.
  NameValidationError(const char* name_type_, const char* name_, const char* error_msg_,
                      size_t invalid_index_)
      : std::invalid_argument(format_error(name_type_, name_, error_msg_, invalid_index_)),
        name_type(name_type_),
        name(name_),
        error_msg(error_msg_),
        invalid_index(invalid_index_) {}

  // Static because it runs while the std::invalid_argument base is being built, before any field
  // of this object exists.
  static std::string format_error(const char* name_type, const char* name, const char* error_msg,
                                  size_t invalid_index);

  const std::string name_type;
  const std::string name;
  const std::string error_msg;
  const size_t invalid_index;
};

class InvalidNodeNameError : public NameValidationError {
 public:
  InvalidNodeNameError(const char* node_name, const char* error_msg, size_t invalid_index)
      : NameValidationError("node name", node_name, error_msg, invalid_index) {}
};

class InvalidNamespaceError : public NameValidationError {
 public:
  InvalidNamespaceError(const char* namespace_, const char* error_msg, size_t invalid_index)
      : NameValidationError("namespace", namespace_, error_msg, invalid_index) {}
};

class InvalidTopicNameError : public NameValidationError {
 public:
  // The first argument is the rejected topic name itself and ends up in the field name.
  InvalidTopicNameError(const char* namespace_, const char* error_msg, size_t invalid_index)
      : NameValidationError("topic name", namespace_, error_msg, invalid_index) {}
};

class InvalidServiceNameError : public NameValidationError {
 public:
  InvalidServiceNameError(const char* namespace_, const char* error_msg, size_t invalid_index)
      : NameValidationError("service name", namespace_, error_msg, invalid_index) {}
};

// In rclcpp these carry an rcl error state; here the message is all there is.
class RCLErrorBase {
 public:
  // formatted_message starts as a plain copy of message; file and line are stored but not worked
  // into it.
  RCLErrorBase(int ret, const std::string& message, const std::string& file = "", size_t line = 0)
      : ret(ret), message(message), file(file), line(line), formatted_message(message) {}
  virtual ~RCLErrorBase() {}

  int ret;
  std::string message;
  std::string file;
  size_t line;
  std::string formatted_message;
};

// RCLErrorBase is not a std::exception, so what() comes from std::runtime_error. The prefix goes
// into what() only: RCLError("a", "b") has what() "a: b" and message "b".
class RCLError : public RCLErrorBase, public std::runtime_error {
 public:
  RCLError(const std::string& prefix, const std::string& message)
      : RCLErrorBase(1, message), std::runtime_error(prefix + ": " + message) {}
};

// Derives from std::invalid_argument, a logic_error, so a handler for std::runtime_error does not
// catch it, unlike RCLError.
class RCLInvalidArgument : public RCLErrorBase, public std::invalid_argument {
 public:
  RCLInvalidArgument(const std::string& prefix, const std::string& message)
      : RCLErrorBase(11, message), std::invalid_argument(prefix + ": " + message) {}
};

// A ROS argument that is known but malformed, or a parameter file that cannot be read or parsed.
class RCLInvalidROSArgsError : public RCLErrorBase, public std::runtime_error {
 public:
  // ret is 1003 here, which tells it apart from RCLError's 1 when caught as RCLErrorBase.
  RCLInvalidROSArgsError(const std::string& prefix, const std::string& message)
      : RCLErrorBase(1003, message), std::runtime_error(prefix + ": " + message) {}
};

class UnknownROSArgsError : public std::runtime_error {
 public:
  // Takes an rvalue, so a caller holding a named vector has to std::move it in.
  explicit UnknownROSArgsError(std::vector<std::string>&& unknown_ros_args_in);

  const std::vector<std::string> unknown_ros_args;
};

class InvalidParametersException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InvalidParameterValueException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InvalidParameterTypeException : public std::runtime_error {
 public:
  // Name "rate" with message "m" gives "parameter 'rate' has invalid type: m".
  InvalidParameterTypeException(const std::string& name, const std::string message)
      : std::runtime_error("parameter '" + name + "' has invalid type: " + message) {}
};

class UninitializedStaticallyTypedParameterException : public std::runtime_error {
 public:
  explicit UninitializedStaticallyTypedParameterException(const std::string& name)
      : std::runtime_error("Statically typed parameter '" + name + "' must be initialized.") {}
};

class ParameterAlreadyDeclaredException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// what() is just the parameter's name.
class ParameterNotDeclaredException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ParameterImmutableException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ParameterUninitializedException : public std::runtime_error {
 public:
  explicit ParameterUninitializedException(const std::string& name)
      : std::runtime_error("parameter '" + name + "' is not initialized") {}
};

}  // namespace exceptions
}  // namespace rclcpp

#endif  // RCLCPP__EXCEPTIONS__EXCEPTIONS_HPP_
