#ifndef RCLCPP_COMPAT__LOGGING_INTERNAL_HPP_
#define RCLCPP_COMPAT__LOGGING_INTERNAL_HPP_

#include <cstdint>
#include <string>

#include "rclcpp/logging.hpp"

namespace rclcpp {
namespace detail {

// Reads RCUTILS_CONSOLE_OUTPUT_FORMAT, RCUTILS_COLORIZED_OUTPUT and RCUTILS_LOGGING_USE_STDOUT
// again. Done once before the first line anyway; tests call it after changing them.
void configure_logging_from_environment();

// "debug", "INFO", "warning", ... -> severity; false if not a level name.
bool severity_from_string(const std::string& text, int& severity);

void set_default_logger_level(int severity);
int get_default_logger_level();

// LOG_SEVERITY_UNSET removes the logger's own level.
void set_logger_level(const std::string& name, int severity);

void enable_console_output(bool enabled);

// Where every enabled log line goes besides the console: set once a node publishes on /rosout.
// Called outside the console's lock, with the formatted message.
using LogSink = void (*)(const LogLocation* location, int severity, const char* name,
                         int64_t timestamp_ns, const std::string& message);
void set_log_sink(LogSink sink);

// --enable-rosout-logs / --disable-rosout-logs of the global arguments: whether nodes created
// from now on publish their log lines on /rosout.
void enable_rosout_output(bool enabled);
bool rosout_output_enabled();

// The console line for these inputs in this output format, without the newline.
std::string format_log_line(const std::string& format, const LogLocation* location, int severity,
                            const char* name, int64_t timestamp_ns, const std::string& message,
                            bool colorized);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP_COMPAT__LOGGING_INTERNAL_HPP_
