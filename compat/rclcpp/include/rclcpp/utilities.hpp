#ifndef RCLCPP__UTILITIES_HPP_
#define RCLCPP__UTILITIES_HPP_

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/init_options.hpp"

namespace rclcpp {

enum class SignalHandlerOptions {
  All,
  SigInt,
  SigTerm,
  None,
};

// Initialises the global default context from argv and installs the SIGINT/SIGTERM handlers,
// which shut that context down (the process carries on: spin() returns and ok() turns false).
// A program that installs its own handler afterwards simply replaces them.
void init(int argc, char const* const* argv, const InitOptions& init_options = InitOptions(),
          SignalHandlerOptions signal_handler_options = SignalHandlerOptions::All);

// Returns true if this call installed them, false if they were installed already.
bool install_signal_handlers(
    SignalHandlerOptions signal_handler_options = SignalHandlerOptions::All);

bool signal_handlers_installed();

SignalHandlerOptions get_current_signal_handler_options();

// Puts back the handlers that were in place before install_signal_handlers().
bool uninstall_signal_handlers();

// argv without its ROS arguments (argv[0] is kept).
std::vector<std::string> init_and_remove_ros_arguments(
    int argc, char const* const* argv, const InitOptions& init_options = InitOptions());

std::vector<std::string> remove_ros_arguments(int argc, char const* const* argv);

bool ok(rclcpp::Context::SharedPtr context = nullptr);

// For the global default context this also uninstalls the signal handlers.
bool shutdown(rclcpp::Context::SharedPtr context = nullptr,
              const std::string& reason = "user called rclcpp::shutdown()");

void on_shutdown(std::function<void()> callback, rclcpp::Context::SharedPtr context = nullptr);

// Cut short by shutdown of the context; returns whether the context is still valid.
bool sleep_for(const std::chrono::nanoseconds& nanoseconds,
               rclcpp::Context::SharedPtr context = nullptr);

template <typename T>
bool add_will_overflow(const T x, const T y) {
  return (y > 0) && (x > (std::numeric_limits<T>::max() - y));
}

template <typename T>
bool add_will_underflow(const T x, const T y) {
  return (y < 0) && (x < (std::numeric_limits<T>::min() - y));
}

template <typename T>
bool sub_will_overflow(const T x, const T y) {
  return (y < 0) && (x > (std::numeric_limits<T>::max() + y));
}

template <typename T>
bool sub_will_underflow(const T x, const T y) {
  return (y > 0) && (x < (std::numeric_limits<T>::min() + y));
}

const char* get_c_string(const char* string_in);
const char* get_c_string(const std::string& string_in);

}  // namespace rclcpp

#endif  // RCLCPP__UTILITIES_HPP_
