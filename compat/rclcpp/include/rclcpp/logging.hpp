/*
 * Provides the RCLCPP_<level> logging macros, each in plain, ONCE and THROTTLE form, with printf
 * or stream arguments. A call passes two filters: RCLCPP_LOG_MIN_SEVERITY removes whole levels in
 * the preprocessor, and logger_is_enabled_for then checks the logger's name and severity at run
 * time. The public macros only add a severity, and for THROTTLE their own name, before handing
 * over to the shared RCLCPP_COMPAT_ macros, which end in detail::log. The stream forms build their
 * text first and then go through the printf forms. ONCE and THROTTLE keep their state in statics
 * inside the expanded block, so each call site has its own.
 */
#ifndef RCLCPP__LOGGING_HPP_
#define RCLCPP__LOGGING_HPP_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <type_traits>

#include "rclcpp/clock.hpp"
#include "rclcpp/logger.hpp"

// Console lines follow rcutils: "[{severity}] [{time}] [{name}]: {message}" on stderr by
// default; RCUTILS_CONSOLE_OUTPUT_FORMAT, RCUTILS_COLORIZED_OUTPUT and RCUTILS_LOGGING_USE_STDOUT
// are honoured. Formats are printf formats (a std::string format does not compile, as in rclcpp).

#define RCLCPP_LOG_MIN_SEVERITY_DEBUG 0
// These ranks are for the preprocessor only, since #if cannot read enumerators. They are a
// different scale from LogSeverity: INFO is 1 here but 20 at run time.
#define RCLCPP_LOG_MIN_SEVERITY_INFO 1
#define RCLCPP_LOG_MIN_SEVERITY_WARN 2
#define RCLCPP_LOG_MIN_SEVERITY_ERROR 3
#define RCLCPP_LOG_MIN_SEVERITY_FATAL 4
// One above FATAL, so each of the level tests below is true and all the logging macros expand to
// nothing.
#define RCLCPP_LOG_MIN_SEVERITY_NONE 5

#ifndef RCLCPP_LOG_MIN_SEVERITY
// Applies when nothing was defined before this header is included, and keeps all levels. A level
// is removed when the minimum is greater than its rank: with 2, DEBUG (2 > 0) and INFO (2 > 1) go,
// while WARN (2 > 2 is false) stays.
#define RCLCPP_LOG_MIN_SEVERITY RCLCPP_LOG_MIN_SEVERITY_DEBUG
#endif

namespace rclcpp {
namespace detail {

// The numbers equal those of Logger::Level, so the two scales must be changed together. The int
// base lets a value pass directly as the severity argument of the functions below.
enum LogSeverity : int {
  LOG_SEVERITY_UNSET = 0,
  LOG_SEVERITY_DEBUG = 10,
  LOG_SEVERITY_INFO = 20,
  LOG_SEVERITY_WARN = 30,
  LOG_SEVERITY_ERROR = 40,
  LOG_SEVERITY_FATAL = 50,
};

// Holds bare pointers and owns nothing. The macros fill it from __func__ and __FILE__, which live
// as long as the program, so one static instance per call site is enough.
struct LogLocation {
  const char* function_name;
  const char* file_name;
  size_t line_number;
};

// The macros pass get_name() on unchecked, so name is null for a logger that logs nothing. It runs
// before the printf arguments are evaluated, so a disabled line skips that work.
bool logger_is_enabled_for(const char* name, int severity);

// In the attribute, 4 is the position of format and 5 that of the first variadic argument, so the
// compiler can check arguments against the format. Inserting a parameter before format means
// changing both numbers.
void log(const LogLocation* location, int severity, const char* name, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// One per throttled call site. The period is fixed by the first call, as in rcutils.
class LogThrottle {
 public:
  // Converts milliseconds to nanoseconds: 500 becomes 500,000,000.
  explicit LogThrottle(int64_t duration_ms) : duration_ns_(duration_ms * 1000LL * 1000LL) {}
  // The clock is passed on each call and not stored, so only the period is tied to the object.
  bool should_log(rclcpp::Clock& clock, const char* macro_name);

 private:
  const int64_t duration_ns_;
  // Atomic because one static LogThrottle serves all threads that pass the same call site.
  std::atomic<int64_t> last_logged_{0};
};

}  // namespace detail
}  // namespace rclcpp

// The reference is stripped before the const; the other way round, the const inside a const
// Logger& would survive and the comparison would fail. decltype does not evaluate its operand, so
// naming logger here has no side effects.
#define RCLCPP_COMPAT_CHECK_LOGGER_(logger)                                                      \
  static_assert(                                                                                 \
      ::std::is_same<                                                                            \
          typename std::remove_cv<typename std::remove_reference<decltype(logger)>::type>::type, \
          typename ::rclcpp::Logger>::value,                                                     \
      "First argument to logging macros must be an rclcpp::Logger")

// Requires the clock object itself, so a shared pointer has to be dereferenced, as in *clock.
// macro must be a string literal, because it is joined to the neighbouring literals to form the
// message.
#define RCLCPP_COMPAT_CHECK_CLOCK_(clock, macro)                                                \
  static_assert(                                                                                \
      ::std::is_same<                                                                           \
          typename std::remove_cv<typename std::remove_reference<decltype(clock)>::type>::type, \
          typename ::rclcpp::Clock>::value,                                                     \
      "Second argument to " macro " must be an rclcpp::Clock")

// The do/while (0) makes the expansion one statement, so it works in an unbraced if/else. logger
// is evaluated once, and binding it to a const reference keeps a temporary such as the result of
// get_logger() alive until the block ends. That matters because the name pointer points into a
// string the logger holds. The message arguments sit inside the if, so their side effects happen
// only when the level is enabled. The long local names avoid hiding a caller's variable used in
// those arguments.
#define RCLCPP_COMPAT_LOG_(severity, logger, ...)                                            \
  do {                                                                                       \
    RCLCPP_COMPAT_CHECK_LOGGER_(logger);                                                     \
    static const ::rclcpp::detail::LogLocation rclcpp_log_location_ = {__func__, __FILE__,   \
                                                                       __LINE__};            \
    const ::rclcpp::Logger& rclcpp_log_logger_ = (logger);                                   \
    const char* rclcpp_log_name_ = rclcpp_log_logger_.get_name();                            \
    if (::rclcpp::detail::logger_is_enabled_for(rclcpp_log_name_, severity)) {               \
      ::rclcpp::detail::log(&rclcpp_log_location_, severity, rclcpp_log_name_, __VA_ARGS__); \
    }                                                                                        \
  } while (0)

// A disabled level does not use up the single line.
#define RCLCPP_COMPAT_LOG_ONCE_(severity, logger, ...)                                         \
  do {                                                                                         \
    RCLCPP_COMPAT_CHECK_LOGGER_(logger);                                                       \
    static const ::rclcpp::detail::LogLocation rclcpp_log_location_ = {__func__, __FILE__,     \
                                                                       __LINE__};              \
    const ::rclcpp::Logger& rclcpp_log_logger_ = (logger);                                     \
    const char* rclcpp_log_name_ = rclcpp_log_logger_.get_name();                              \
    if (::rclcpp::detail::logger_is_enabled_for(rclcpp_log_name_, severity)) {                 \
      static ::std::atomic<bool> rclcpp_logged_once_{false};                                   \
      if (!rclcpp_logged_once_.exchange(true)) {                                               \
        ::rclcpp::detail::log(&rclcpp_log_location_, severity, rclcpp_log_name_, __VA_ARGS__); \
      }                                                                                        \
    }                                                                                          \
  } while (0)

// The level is checked first, so a disabled line neither creates the throttle nor asks it. The
// static is built on the first enabled pass, and duration, in milliseconds, is evaluated only
// then; later values at the same call site have no effect. clock, by contrast, is evaluated on
// each enabled pass.
#define RCLCPP_COMPAT_LOG_THROTTLE_(severity, macro, logger, clock, duration, ...)               \
  do {                                                                                           \
    RCLCPP_COMPAT_CHECK_LOGGER_(logger);                                                         \
    RCLCPP_COMPAT_CHECK_CLOCK_(clock, macro);                                                    \
    static const ::rclcpp::detail::LogLocation rclcpp_log_location_ = {__func__, __FILE__,       \
                                                                       __LINE__};                \
    const ::rclcpp::Logger& rclcpp_log_logger_ = (logger);                                       \
    const char* rclcpp_log_name_ = rclcpp_log_logger_.get_name();                                \
    if (::rclcpp::detail::logger_is_enabled_for(rclcpp_log_name_, severity)) {                   \
      static ::rclcpp::detail::LogThrottle rclcpp_log_throttle_(static_cast<int64_t>(duration)); \
      if (rclcpp_log_throttle_.should_log((clock), macro)) {                                     \
        ::rclcpp::detail::log(&rclcpp_log_location_, severity, rclcpp_log_name_, __VA_ARGS__);   \
      }                                                                                          \
    }                                                                                            \
  } while (0)

// Expands to a declaration and a statement, so it must stand inside a block, and the user adds the
// last semicolon. stream_arg is left without parentheses on purpose: "x=" << x has to continue the
// << chain, whereas in parentheses it would try to shift a string literal.
#define RCLCPP_COMPAT_STREAM_(stream_arg) \
  ::std::stringstream rclcpp_stream_ss_;  \
  rclcpp_stream_ss_ << stream_arg

// The stream forms log their text as the printf forms do with "%s".
#define RCLCPP_COMPAT_LOG_STREAM_(severity, logger, stream_arg)                  \
  do {                                                                           \
    RCLCPP_COMPAT_CHECK_LOGGER_(logger);                                         \
    RCLCPP_COMPAT_STREAM_(stream_arg);                                           \
    RCLCPP_COMPAT_LOG_(severity, logger, "%s", rclcpp_stream_ss_.str().c_str()); \
  } while (0)
// The text is built before the level and the once flag are looked at, so stream_arg is evaluated
// on each pass: a loop of 100 passes builds it 100 times and logs it at most once. The temporary
// from str() lives until the log call has returned, which keeps the c_str() pointer valid.
#define RCLCPP_COMPAT_LOG_STREAM_ONCE_(severity, logger, stream_arg)                  \
  do {                                                                                \
    RCLCPP_COMPAT_CHECK_LOGGER_(logger);                                              \
    RCLCPP_COMPAT_STREAM_(stream_arg);                                                \
    RCLCPP_COMPAT_LOG_ONCE_(severity, logger, "%s", rclcpp_stream_ss_.str().c_str()); \
  } while (0)
// macro is passed through so that a wrong clock type is reported under the stream macro's name.
// logger is still evaluated once, because the outer check uses it only in decltype.
#define RCLCPP_COMPAT_LOG_STREAM_THROTTLE_(severity, macro, logger, clock, duration, stream_arg) \
  do {                                                                                           \
    RCLCPP_COMPAT_CHECK_LOGGER_(logger);                                                         \
    RCLCPP_COMPAT_STREAM_(stream_arg);                                                           \
    RCLCPP_COMPAT_LOG_THROTTLE_(severity, macro, logger, clock, duration, "%s",                  \
                                rclcpp_stream_ss_.str().c_str());                                \
  } while (0)

// DEBUG
#if (RCLCPP_LOG_MIN_SEVERITY > RCLCPP_LOG_MIN_SEVERITY_DEBUG)
#define RCLCPP_DEBUG(...)
// In these empty forms the arguments vanish in the preprocessor: they are neither evaluated nor
// compiled, so code must not depend on their side effects. Taking (...) lets the same calls fit
// with any number of arguments.
#define RCLCPP_DEBUG_ONCE(...)
#define RCLCPP_DEBUG_THROTTLE(...)
#define RCLCPP_DEBUG_STREAM(...)
#define RCLCPP_DEBUG_STREAM_ONCE(...)
#define RCLCPP_DEBUG_STREAM_THROTTLE(...)
#else
// The severity is written from the global namespace, so the macro also works inside a namespace
// that has its own detail or rclcpp.
#define RCLCPP_DEBUG(logger, ...) \
  RCLCPP_COMPAT_LOG_(::rclcpp::detail::LOG_SEVERITY_DEBUG, logger, __VA_ARGS__)
#define RCLCPP_DEBUG_ONCE(logger, ...) \
  RCLCPP_COMPAT_LOG_ONCE_(::rclcpp::detail::LOG_SEVERITY_DEBUG, logger, __VA_ARGS__)
// A duration of 1000 sets a period of 1000 ms, that is 1,000,000,000 ns, measured with the given
// clock.
#define RCLCPP_DEBUG_THROTTLE(logger, clock, duration, ...)                                  \
  RCLCPP_COMPAT_LOG_THROTTLE_(::rclcpp::detail::LOG_SEVERITY_DEBUG, "RCLCPP_DEBUG_THROTTLE", \
                              logger, clock, duration, __VA_ARGS__)
// stream_arg is a single macro argument, so a comma outside parentheses, as in std::pair<int,
// int>, splits it and the call no longer matches; put such an expression in parentheses.
#define RCLCPP_DEBUG_STREAM(logger, stream_arg) \
  RCLCPP_COMPAT_LOG_STREAM_(::rclcpp::detail::LOG_SEVERITY_DEBUG, logger, stream_arg)
#define RCLCPP_DEBUG_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_COMPAT_LOG_STREAM_ONCE_(::rclcpp::detail::LOG_SEVERITY_DEBUG, logger, stream_arg)
#define RCLCPP_DEBUG_STREAM_THROTTLE(logger, clock, duration, stream_arg)                     \
  RCLCPP_COMPAT_LOG_STREAM_THROTTLE_(::rclcpp::detail::LOG_SEVERITY_DEBUG,                    \
                                     "RCLCPP_DEBUG_STREAM_THROTTLE", logger, clock, duration, \
                                     stream_arg)
#endif

// INFO
#if (RCLCPP_LOG_MIN_SEVERITY > RCLCPP_LOG_MIN_SEVERITY_INFO)
#define RCLCPP_INFO(...)
// Chosen when the minimum is WARN (2) or higher.
#define RCLCPP_INFO_ONCE(...)
#define RCLCPP_INFO_THROTTLE(...)
#define RCLCPP_INFO_STREAM(...)
#define RCLCPP_INFO_STREAM_ONCE(...)
#define RCLCPP_INFO_STREAM_THROTTLE(...)
#else
// Severity 20 is what the run-time check receives, so a logger held at a higher level drops the
// line even though it was compiled in.
#define RCLCPP_INFO(logger, ...) \
  RCLCPP_COMPAT_LOG_(::rclcpp::detail::LOG_SEVERITY_INFO, logger, __VA_ARGS__)
#define RCLCPP_INFO_ONCE(logger, ...) \
  RCLCPP_COMPAT_LOG_ONCE_(::rclcpp::detail::LOG_SEVERITY_INFO, logger, __VA_ARGS__)
// The string has to repeat the macro's own name, as it is what the clock assertion shows when
// compilation fails.
#define RCLCPP_INFO_THROTTLE(logger, clock, duration, ...)                                         \
  RCLCPP_COMPAT_LOG_THROTTLE_(::rclcpp::detail::LOG_SEVERITY_INFO, "RCLCPP_INFO_THROTTLE", logger, \
                              clock, duration, __VA_ARGS__)
#define RCLCPP_INFO_STREAM(logger, stream_arg) \
  RCLCPP_COMPAT_LOG_STREAM_(::rclcpp::detail::LOG_SEVERITY_INFO, logger, stream_arg)
// Two uses on different lines each have their own flag, so each can log once.
#define RCLCPP_INFO_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_COMPAT_LOG_STREAM_ONCE_(::rclcpp::detail::LOG_SEVERITY_INFO, logger, stream_arg)
#define RCLCPP_INFO_STREAM_THROTTLE(logger, clock, duration, stream_arg)                     \
  RCLCPP_COMPAT_LOG_STREAM_THROTTLE_(::rclcpp::detail::LOG_SEVERITY_INFO,                    \
                                     "RCLCPP_INFO_STREAM_THROTTLE", logger, clock, duration, \
                                     stream_arg)
#endif

// WARN
#if (RCLCPP_LOG_MIN_SEVERITY > RCLCPP_LOG_MIN_SEVERITY_WARN)
#define RCLCPP_WARN(...)
// A minimum of 2 keeps these calls; it takes 3 or more to remove them.
#define RCLCPP_WARN_ONCE(...)
#define RCLCPP_WARN_THROTTLE(...)
#define RCLCPP_WARN_STREAM(...)
#define RCLCPP_WARN_STREAM_ONCE(...)
#define RCLCPP_WARN_STREAM_THROTTLE(...)
#else
#define RCLCPP_WARN(logger, ...) \
  RCLCPP_COMPAT_LOG_(::rclcpp::detail::LOG_SEVERITY_WARN, logger, __VA_ARGS__)
#define RCLCPP_WARN_ONCE(logger, ...) \
  RCLCPP_COMPAT_LOG_ONCE_(::rclcpp::detail::LOG_SEVERITY_WARN, logger, __VA_ARGS__)
#define RCLCPP_WARN_THROTTLE(logger, clock, duration, ...)                                         \
  RCLCPP_COMPAT_LOG_THROTTLE_(::rclcpp::detail::LOG_SEVERITY_WARN, "RCLCPP_WARN_THROTTLE", logger, \
                              clock, duration, __VA_ARGS__)
#define RCLCPP_WARN_STREAM(logger, stream_arg) \
  RCLCPP_COMPAT_LOG_STREAM_(::rclcpp::detail::LOG_SEVERITY_WARN, logger, stream_arg)
#define RCLCPP_WARN_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_COMPAT_LOG_STREAM_ONCE_(::rclcpp::detail::LOG_SEVERITY_WARN, logger, stream_arg)
#define RCLCPP_WARN_STREAM_THROTTLE(logger, clock, duration, stream_arg)                     \
  RCLCPP_COMPAT_LOG_STREAM_THROTTLE_(::rclcpp::detail::LOG_SEVERITY_WARN,                    \
                                     "RCLCPP_WARN_STREAM_THROTTLE", logger, clock, duration, \
                                     stream_arg)
#endif

// ERROR
#if (RCLCPP_LOG_MIN_SEVERITY > RCLCPP_LOG_MIN_SEVERITY_ERROR)
#define RCLCPP_ERROR(...)
// Removed only with a minimum of 4 or 5.
#define RCLCPP_ERROR_ONCE(...)
#define RCLCPP_ERROR_THROTTLE(...)
#define RCLCPP_ERROR_STREAM(...)
#define RCLCPP_ERROR_STREAM_ONCE(...)
#define RCLCPP_ERROR_STREAM_THROTTLE(...)
#else
// The macro holds no return or throw, so a caller that cannot go on after the error has to leave
// by itself.
#define RCLCPP_ERROR(logger, ...) \
  RCLCPP_COMPAT_LOG_(::rclcpp::detail::LOG_SEVERITY_ERROR, logger, __VA_ARGS__)
#define RCLCPP_ERROR_ONCE(logger, ...) \
  RCLCPP_COMPAT_LOG_ONCE_(::rclcpp::detail::LOG_SEVERITY_ERROR, logger, __VA_ARGS__)
#define RCLCPP_ERROR_THROTTLE(logger, clock, duration, ...)                                  \
  RCLCPP_COMPAT_LOG_THROTTLE_(::rclcpp::detail::LOG_SEVERITY_ERROR, "RCLCPP_ERROR_THROTTLE", \
                              logger, clock, duration, __VA_ARGS__)
#define RCLCPP_ERROR_STREAM(logger, stream_arg) \
  RCLCPP_COMPAT_LOG_STREAM_(::rclcpp::detail::LOG_SEVERITY_ERROR, logger, stream_arg)
#define RCLCPP_ERROR_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_COMPAT_LOG_STREAM_ONCE_(::rclcpp::detail::LOG_SEVERITY_ERROR, logger, stream_arg)
#define RCLCPP_ERROR_STREAM_THROTTLE(logger, clock, duration, stream_arg)                     \
  RCLCPP_COMPAT_LOG_STREAM_THROTTLE_(::rclcpp::detail::LOG_SEVERITY_ERROR,                    \
                                     "RCLCPP_ERROR_STREAM_THROTTLE", logger, clock, duration, \
                                     stream_arg)
#endif

// FATAL
#if (RCLCPP_LOG_MIN_SEVERITY > RCLCPP_LOG_MIN_SEVERITY_FATAL)
#define RCLCPP_FATAL(...)
// Only a minimum above 4, such as RCLCPP_LOG_MIN_SEVERITY_NONE, removes this level.
#define RCLCPP_FATAL_ONCE(...)
#define RCLCPP_FATAL_THROTTLE(...)
#define RCLCPP_FATAL_STREAM(...)
#define RCLCPP_FATAL_STREAM_ONCE(...)
#define RCLCPP_FATAL_STREAM_THROTTLE(...)
#else
// Severity 50, the highest here. As with ERROR, the expansion contains nothing that ends the
// process.
#define RCLCPP_FATAL(logger, ...) \
  RCLCPP_COMPAT_LOG_(::rclcpp::detail::LOG_SEVERITY_FATAL, logger, __VA_ARGS__)
#define RCLCPP_FATAL_ONCE(logger, ...) \
  RCLCPP_COMPAT_LOG_ONCE_(::rclcpp::detail::LOG_SEVERITY_FATAL, logger, __VA_ARGS__)
#define RCLCPP_FATAL_THROTTLE(logger, clock, duration, ...)                                  \
  RCLCPP_COMPAT_LOG_THROTTLE_(::rclcpp::detail::LOG_SEVERITY_FATAL, "RCLCPP_FATAL_THROTTLE", \
                              logger, clock, duration, __VA_ARGS__)
#define RCLCPP_FATAL_STREAM(logger, stream_arg) \
  RCLCPP_COMPAT_LOG_STREAM_(::rclcpp::detail::LOG_SEVERITY_FATAL, logger, stream_arg)
#define RCLCPP_FATAL_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_COMPAT_LOG_STREAM_ONCE_(::rclcpp::detail::LOG_SEVERITY_FATAL, logger, stream_arg)
// The full path: the text is streamed, then the level is checked, then the throttle is asked, and
// only then does log receive it as the argument of "%s".
#define RCLCPP_FATAL_STREAM_THROTTLE(logger, clock, duration, stream_arg)                     \
  RCLCPP_COMPAT_LOG_STREAM_THROTTLE_(::rclcpp::detail::LOG_SEVERITY_FATAL,                    \
                                     "RCLCPP_FATAL_STREAM_THROTTLE", logger, clock, duration, \
                                     stream_arg)
#endif

#endif  // RCLCPP__LOGGING_HPP_
