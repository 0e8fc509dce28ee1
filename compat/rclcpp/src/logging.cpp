/*
 * Turns printf-style log calls into formatted lines on stderr or stdout, and hands the same
 * message to an optional sink. One process-wide state holds the format, colour choice, stream,
 * per-logger levels and on/off switches; its first use through state() reads the environment once.
 * Whether a severity passes is decided separately from the output: logger_is_enabled_for()
 * compares it with the logger's level, while log() writes whatever it is given. Switches read on
 * each call are atomics, and the rest is read and changed under one mutex.
 */
#include "rclcpp/logging.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "logging_internal.hpp"
#include "rclcpp/logger.hpp"

namespace rclcpp {
namespace detail {

namespace {

constexpr const char* kDefaultFormat = "[{severity}] [{time}] [{name}]: {message}";
constexpr size_t kMaxFormatLength = 2048;

struct LoggingState {
  std::mutex mutex;  // guards everything below but the atomics
  std::string format = kDefaultFormat;
  enum class Colour { kAuto, kOn, kOff } colour = Colour::kAuto;
  FILE* stream = stderr;
  std::map<std::string, int> levels;
  // Mirrors whether levels is non-empty, so that effective_level() can skip the mutex while no
  // logger has a level of its own.
  std::atomic<bool> has_logger_levels{false};
  std::atomic<int> default_level{LOG_SEVERITY_INFO};
  std::atomic<bool> console_enabled{true};
  std::atomic<bool> rosout_enabled{true};
  std::atomic<LogSink> sink{nullptr};
};

LoggingState& raw_state() {
  static LoggingState* state = new LoggingState();  // never destroyed: loggers run at exit too
  return *state;
}

std::once_flag g_environment_once;

// Configuration runs inside call_once, so it must reach the state through raw_state(); calling
// state() from there would re-enter the same flag and deadlock.
LoggingState& state() {
  std::call_once(g_environment_once, configure_logging_from_environment);
  return raw_state();
}

const char* severity_name(int severity) {
  switch (severity) {
    case LOG_SEVERITY_DEBUG:
      return "DEBUG";
    case LOG_SEVERITY_INFO:
      return "INFO";
    case LOG_SEVERITY_WARN:
      return "WARN";
    case LOG_SEVERITY_ERROR:
      return "ERROR";
    case LOG_SEVERITY_FATAL:
      return "FATAL";
    default:
      return "UNSET";
  }
}

// INFO and unknown severities get the reset code, which leaves them in the terminal's own colour.
const char* severity_colour(int severity) {
  switch (severity) {
    case LOG_SEVERITY_DEBUG:
      return "\033[32m";
    case LOG_SEVERITY_WARN:
      return "\033[33m";
    case LOG_SEVERITY_ERROR:
    case LOG_SEVERITY_FATAL:
      return "\033[31m";
    default:
      return "\033[0m";
  }
}

// Seconds are padded to ten digits and nanoseconds to nine: -1500000000 gives
// "-0000000001.500000000". Negating as unsigned keeps the smallest int64_t value from overflowing.
std::string seconds_string(int64_t timestamp_ns) {
  const uint64_t magnitude = timestamp_ns < 0 ? 0 - static_cast<uint64_t>(timestamp_ns)
                                              : static_cast<uint64_t>(timestamp_ns);
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%s%.10" PRIu64 ".%.9" PRIu64, timestamp_ns < 0 ? "-" : "",
                magnitude / 1000000000u, magnitude % 1000000000u);
  return buffer;
}

// Formats into the stack first and goes to the heap when the text and its terminator need more
// than 1024 bytes: 1023 characters still fit, 1024 do not. The first pass works on a copy because
// vsnprintf uses up its va_list and the second pass needs the original. A formatting error gives
// an empty string.
std::string vformat(const char* format, va_list args) {
  char stack_buffer[1024];
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(stack_buffer, sizeof(stack_buffer), format, copy);
  va_end(copy);
  if (length < 0) {
    return std::string();
  }
  if (static_cast<size_t>(length) < sizeof(stack_buffer)) {
    return std::string(stack_buffer, static_cast<size_t>(length));
  }
  std::vector<char> heap_buffer(static_cast<size_t>(length) + 1);
  std::vsnprintf(heap_buffer.data(), heap_buffer.size(), format, args);
  return std::string(heap_buffer.data(), static_cast<size_t>(length));
}

// The nearest named ancestor decides: for "a.b.c" it looks up "a.b.c", "a.b" and "a", then falls
// back to the default level. A null name gets the default at once.
int effective_level(LoggingState& s, const char* name) {
  if (name == nullptr || !s.has_logger_levels.load(std::memory_order_acquire)) {
    return s.default_level.load(std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string key(name);
  while (true) {
    auto it = s.levels.find(key);
    if (it != s.levels.end()) {
      return it->second;
    }
    const size_t dot = key.rfind('.');
    if (dot == std::string::npos) {
      break;
    }
    key.resize(dot);
  }
  return s.default_level.load(std::memory_order_relaxed);
}

}  // namespace

// Sets format, colour and stream afresh, so a variable that is unset or empty gives the built-in
// value. Levels, sink and switches are left alone.
void configure_logging_from_environment() {
  LoggingState& s = raw_state();
  std::lock_guard<std::mutex> lock(s.mutex);

  const char* format = std::getenv("RCUTILS_CONSOLE_OUTPUT_FORMAT");
  if (format != nullptr && format[0] != '\0') {
    // Longer formats are cut to 2047 characters.
    s.format.assign(format, std::min(std::strlen(format), kMaxFormatLength - 1));
  } else {
    s.format = kDefaultFormat;
  }

  s.colour = LoggingState::Colour::kAuto;
  const char* colour = std::getenv("RCUTILS_COLORIZED_OUTPUT");
  if (colour != nullptr && colour[0] != '\0') {
    if (std::strcmp(colour, "1") == 0) {
      s.colour = LoggingState::Colour::kOn;
    } else if (std::strcmp(colour, "0") == 0) {
      s.colour = LoggingState::Colour::kOff;
    } else {
      std::fprintf(stderr,
                   "Warning: unexpected value [%s] specified for RCUTILS_COLORIZED_OUTPUT. Default "
                   "value will be used. Valid values are 0 and 1.\n",
                   colour);
    }
  }

  s.stream = stderr;
  const char* use_stdout = std::getenv("RCUTILS_LOGGING_USE_STDOUT");
  if (use_stdout != nullptr && use_stdout[0] != '\0') {
    if (std::strcmp(use_stdout, "1") == 0) {
      s.stream = stdout;
    } else if (std::strcmp(use_stdout, "0") != 0) {
      std::fprintf(stderr,
                   "Warning: unexpected value [%s] specified for RCUTILS_LOGGING_USE_STDOUT. "
                   "Default value will be used. Valid values are 0 and 1.\n",
                   use_stdout);
    }
  }
}

// Ignores case, so "Warning" and "warn" both give WARN. On unknown text it returns false and
// leaves severity untouched.
bool severity_from_string(const std::string& text, int& severity) {
  std::string upper;
  for (char c : text) {
    // toupper is undefined for negative values, which a plain char may hold, hence the cast.
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  static const std::map<std::string, int> kLevels = {
      {"UNSET", LOG_SEVERITY_UNSET}, {"DEBUG", LOG_SEVERITY_DEBUG},  {"INFO", LOG_SEVERITY_INFO},
      {"WARN", LOG_SEVERITY_WARN},   {"WARNING", LOG_SEVERITY_WARN}, {"ERROR", LOG_SEVERITY_ERROR},
      {"FATAL", LOG_SEVERITY_FATAL}};
  auto it = kLevels.find(upper);
  if (it == kLevels.end()) {
    return false;
  }
  severity = it->second;
  return true;
}

void set_default_logger_level(int severity) {
  // rcutils treats "unset" for the default logger as the built-in default.
  state().default_level.store(severity == LOG_SEVERITY_UNSET ? LOG_SEVERITY_INFO : severity);
}

int get_default_logger_level() { return state().default_level.load(); }

// UNSET removes the entry, so the logger inherits from its ancestors again. The flag is updated
// under the same lock as the map so that the two cannot disagree once the lock is released.
void set_logger_level(const std::string& name, int severity) {
  LoggingState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (severity == LOG_SEVERITY_UNSET) {
    s.levels.erase(name);
  } else {
    s.levels[name] = severity;
  }
  s.has_logger_levels.store(!s.levels.empty(), std::memory_order_release);
}

void enable_console_output(bool enabled) { state().console_enabled.store(enabled); }

// A null sink turns this output off.
void set_log_sink(LogSink sink) { state().sink.store(sink); }

void enable_rosout_output(bool enabled) { state().rosout_enabled.store(enabled); }

bool rosout_output_enabled() { return state().rosout_enabled.load(); }

std::string format_log_line(const std::string& format, const LogLocation* location, int severity,
                            const char* name, int64_t timestamp_ns, const std::string& message,
                            bool colorized) {
  std::string out;
  if (colorized) {
    out += severity_colour(severity);
  }
  size_t i = 0;
  const size_t size = format.size();
  while (i < size) {
    const size_t open = format.find('{', i);
    if (open == std::string::npos) {
      out.append(format, i, std::string::npos);
      break;
    }
    out.append(format, i, open - i);
    i = open;
    const size_t close = format.find('}', i);
    if (close == std::string::npos) {
      out.append(format, i, std::string::npos);
      break;
    }
    const std::string token = format.substr(i + 1, close - i - 1);
    if (token == "severity") {
      out += severity_name(severity);
    } else if (token == "name") {
      out += name != nullptr ? name : "";
    } else if (token == "message") {
      out += message;
    } else if (token == "function_name") {
      out += location != nullptr ? location->function_name : "";
    } else if (token == "file_name") {
      out += location != nullptr ? location->file_name : "";
    } else if (token == "line_number") {
      out += location != nullptr ? std::to_string(location->line_number) : "0";
    } else if (token == "time") {
      out += seconds_string(timestamp_ns);
    } else if (token == "time_as_nanoseconds") {
      char buffer[32];
      std::snprintf(buffer, sizeof(buffer), "%.19" PRId64, timestamp_ns);
      out += buffer;
    } else {
      // Not a token: keep the brace and look for tokens inside what follows it.
      out += '{';
      // Advancing by one character instead of past the closing brace lets "{{name}}" come out as
      // the name in single braces: "{name" is no token, but the scan from the second brace finds
      // "name".
      ++i;
      continue;
    }
    i = close + 1;
  }
  if (colorized) {
    out += "\033[0m";
  }
  return out;
}

bool logger_is_enabled_for(const char* name, int severity) {
  return severity >= effective_level(state(), name);
}

void log(const LogLocation* location, int severity, const char* name, const char* format, ...) {
  LoggingState& s = state();
  // With neither output active, return before paying for the clock and the formatting.
  const bool console = s.console_enabled.load(std::memory_order_relaxed);
  const LogSink sink = s.sink.load(std::memory_order_acquire);
  if (!console && sink == nullptr) {
    return;
  }
  // Taken once, so console and sink report the same time.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  va_list args;
  va_start(args, format);
  const std::string message = vformat(format, args);
  va_end(args);

  if (console) {
    std::lock_guard<std::mutex> lock(s.mutex);
    // In automatic mode colour depends on whether the chosen stream is a terminal, so output sent
    // to a file or pipe has no escape codes.
    const bool colorized =
        s.colour == LoggingState::Colour::kOn ||
        (s.colour == LoggingState::Colour::kAuto && isatty(fileno(s.stream)) != 0);
    std::string line = format_log_line(s.format, location, severity, name, now, message, colorized);
    line += '\n';
    // One write per line, under the lock, so lines of different threads never interleave.
    std::fwrite(line.data(), 1, line.size(), s.stream);
  }
  // Runs after the mutex is released, so a sink may itself log or change levels without
  // deadlocking on it; calls from several threads can overlap here.
  if (sink != nullptr) {
    sink(location, severity, name, now, message);
  }
}

// Passes once the interval since the last logged time has elapsed: with last 5000 and duration
// 1000, 5999 is refused and 6000 passes. If the clock throws, the message is let through
// unthrottled.
bool LogThrottle::should_log(rclcpp::Clock& clock, const char* macro_name) {
  int64_t now = 0;
  try {
    now = clock.now().nanoseconds();
  } catch (...) {
    std::fprintf(stderr, "[rclcpp|logging.hpp] %s could not get current time stamp\n", macro_name);
    return true;
  }
  int64_t last = last_logged_.load();
  if (now < last + duration_ns_) {
    return false;
  }
  // Two threads at the same site: only one of them logs.
  return last_logged_.compare_exchange_strong(last, now);
}

}  // namespace detail

Logger get_logger(const std::string& name) { return Logger(name); }

// Does nothing for a logger without a name. The level is passed on as a number, so Level must use
// the same values as the LOG_SEVERITY constants.
void Logger::set_level(Level level) {
  if (name_) {
    detail::set_logger_level(*name_, static_cast<int>(level));
  }
}

}  // namespace rclcpp
