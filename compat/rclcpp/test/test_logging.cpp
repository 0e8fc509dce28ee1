/*
 * Checks the text the logging macros write to stderr and the records they hand to a sink, by
 * comparing captured output with exact strings or regular expressions. Format, colour, default
 * level, sink and console switch are shared by the whole process, so the fixture resets the first
 * three around each test and the sink test restores the other two itself. The order within a test
 * is to configure, start the capture, log, and only then fetch the text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging_internal.hpp"
#include "rclcpp/clock.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/logging.hpp"

namespace {

// Each test sets the environment it needs; lines are read back from the captured stderr.
class Logging : public ::testing::Test {
 protected:
  void SetUp() override { configure(nullptr, "0"); }

  // The variables are removed before the configuration is read again, or the old values would be
  // picked up. The default level is reset separately because tests change it by a direct call, not
  // through the environment.
  void TearDown() override {
    unsetenv("RCUTILS_CONSOLE_OUTPUT_FORMAT");
    unsetenv("RCUTILS_COLORIZED_OUTPUT");
    rclcpp::detail::configure_logging_from_environment();
    rclcpp::detail::set_default_logger_level(rclcpp::detail::LOG_SEVERITY_INFO);
  }

  static void configure(const char* format, const char* colour) {
    if (format != nullptr) {
      setenv("RCUTILS_CONSOLE_OUTPUT_FORMAT", format, 1);
    } else {
      unsetenv("RCUTILS_CONSOLE_OUTPUT_FORMAT");
    }
    setenv("RCUTILS_COLORIZED_OUTPUT", colour, 1);
    rclcpp::detail::configure_logging_from_environment();
  }
};

TEST_F(Logging, DefaultLineIsSeverityTimeNameMessageOnStderr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  RCLCPP_WARN(rclcpp::get_logger("tervane_node"), "text %d", 7);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The whole output must match, so a second line would fail too. The time is ten digits of
  // seconds, a dot and nine digits of nanoseconds.
  EXPECT_TRUE(
      std::regex_match(err, std::regex(R"(\[WARN\] \[\d{10}\.\d{9}\] \[tervane_node\]: text 7\n)")))
      << err;
}

TEST_F(Logging, OutputFormatTokensAreExpandedByteExact) {
  // The unknown token {bad} and the unclosed brace at the end must come out unchanged, and a
  // newline is added although the format has none.
  configure("{severity}|{name}|{message}|{function_name}|{file_name}|{line_number}|{bad}|{", "0");
  testing::internal::CaptureStderr();
  // Must stay directly above the macro call; a line inserted between them makes the expected
  // number wrong.
  const int line = __LINE__ + 1;
  RCLCPP_ERROR(rclcpp::get_logger("ns.tervane_node"), "%s=%.2f", "x", 1.5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR|ns.tervane_node|x=1.50|TestBody|" +
                                                        std::string(__FILE__) + "|" +
                                                        std::to_string(line) + "|{bad}|{\n");

  configure("{time_as_nanoseconds} {time}", "0");
  testing::internal::CaptureStderr();
  RCLCPP_INFO(rclcpp::get_logger("n"), "m");
  const std::string err = testing::internal::GetCapturedStderr();
  std::smatch m;
  // Both tokens must show the same instant: the first is 19 digits without a dot, split here into
  // 10 and 9 to compare with the two sides of the second. Reading the clock once per token would
  // make the fractions differ.
  ASSERT_TRUE(std::regex_match(err, m, std::regex(R"((\d{10})(\d{9}) (\d{10})\.(\d{9})\n)")))
      << err;
  EXPECT_EQ(m[1], m[3]);
  EXPECT_EQ(m[2], m[4]);
}

TEST_F(Logging, ColourWrapsTheLinePerSeverity) {
  configure("[{severity}] {message}", "1");
  const rclcpp::Logger logger = rclcpp::get_logger("colour");
  rclcpp::detail::set_default_logger_level(rclcpp::detail::LOG_SEVERITY_DEBUG);
  testing::internal::CaptureStderr();
  RCLCPP_DEBUG(logger, "d");
  RCLCPP_INFO(logger, "i");
  RCLCPP_WARN(logger, "w");
  RCLCPP_ERROR(logger, "e");
  RCLCPP_FATAL(logger, "f");
  // The colour code precedes the whole line and the reset comes before the newline. Info uses the
  // reset code as its colour, and error and fatal share one.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\033[32m[DEBUG] d\033[0m\n"
            "\033[0m[INFO] i\033[0m\n"
            "\033[33m[WARN] w\033[0m\n"
            "\033[31m[ERROR] e\033[0m\n"
            "\033[31m[FATAL] f\033[0m\n");
}

TEST_F(Logging, LevelsDefaultToInfoAndAreInheritedByChildLoggers) {
  configure("{name}:{message}", "0");
  rclcpp::Logger parent = rclcpp::get_logger("levels");
  rclcpp::Logger child = parent.get_child("input");
  EXPECT_STREQ(child.get_name(), "levels.input");

  testing::internal::CaptureStderr();
  RCLCPP_DEBUG(child, "hidden");
  // The child already exists, so the parent's level must reach it later and not just be copied at
  // creation.
  parent.set_level(rclcpp::Logger::Level::Debug);
  RCLCPP_DEBUG(child, "shown");
  child.set_level(rclcpp::Logger::Level::Error);
  RCLCPP_WARN(child, "hidden");
  RCLCPP_WARN(parent, "shown");
  // TearDown resets only the default level, so the levels of these two loggers are cleared here.
  // With both unset, debug is hidden again by the info default.
  child.set_level(rclcpp::Logger::Level::Unset);
  parent.set_level(rclcpp::Logger::Level::Unset);
  RCLCPP_DEBUG(child, "hidden");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "levels.input:shown\nlevels:shown\n");
}

TEST_F(Logging, OnceThrottleAndStreamVariants) {
  configure("{message}", "0");
  const rclcpp::Logger logger = rclcpp::get_logger("variants");
  rclcpp::Clock clock(RCL_STEADY_TIME);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    if (i == 2) {
      rclcpp::detail::set_default_logger_level(rclcpp::detail::LOG_SEVERITY_DEBUG);
    }
    // While DEBUG is off the single line is not used up.
    RCLCPP_DEBUG_ONCE(logger, "debug once %d", i);
    RCLCPP_INFO_ONCE(logger, "once %d", i);
    RCLCPP_WARN_THROTTLE(logger, clock, 60000, "throttled %d", i);
    RCLCPP_INFO_STREAM(logger, "stream " << i << ' ' << 0.5);
  }
  // Pass 0 prints all but the debug line, pass 1 only the stream line, since 60000 ms have not
  // passed, and pass 2 the debug line, enabled by then, and the stream line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "once 0\nthrottled 0\nstream 0 0.5\nstream 1 0.5\ndebug once 2\nstream 2 0.5\n");
}

TEST_F(Logging, LinesOfConcurrentThreadsDoNotInterleave) {
  configure("[{name}] {message}", "0");
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const rclcpp::Logger logger = rclcpp::get_logger("thread" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) {
        RCLCPP_INFO(logger, "%d-%d-%s", t, i, "a fairly long payload to widen any race window");
      }
    });
  }
  for (auto& thread : threads) {
    // Every thread must have finished before the capture is fetched, or its remaining lines would
    // be missing from the count.
    thread.join();
  }
  std::istringstream lines(testing::internal::GetCapturedStderr());
  // The thread number appears in both the name and the message, so a line mixed from two threads
  // fails the match or the comparison. Each group takes one digit, which limits kThreads to 10.
  const std::regex expected(
      R"(\[thread(\d)\] (\d)-\d+-a fairly long payload to widen any race window)");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, expected)) << line;
    EXPECT_EQ(m[1], m[2]);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

struct SunkLine {
  int severity;
  std::string name;
  std::string message;
  std::string function;
  size_t line;
};
// Global because the sink is a plain function, which cannot capture a local. It has no lock: only
// the test's own thread logs while the sink is set.
std::vector<SunkLine> g_sunk;

void sink(const rclcpp::detail::LogLocation* location, int severity, const char* name,
          int64_t timestamp_ns, const std::string& message) {
  EXPECT_GT(timestamp_ns, 0);
  g_sunk.push_back({severity, name, message, location->function_name, location->line_number});
}

// What /rosout receives: every enabled line, with the console off too (--disable-stdout-logs).
TEST_F(Logging, TheSinkGetsEveryEnabledLineWithoutTheConsole) {
  g_sunk.clear();
  rclcpp::detail::set_log_sink(&sink);
  rclcpp::detail::enable_console_output(false);
  testing::internal::CaptureStderr();
  const size_t line = __LINE__ + 1;
  RCLCPP_WARN(rclcpp::get_logger("kx.node"), "port %d", 2368);
  RCLCPP_DEBUG(rclcpp::get_logger("kx.node"), "below the level");
  RCLCPP_ERROR_STREAM(rclcpp::get_logger("other"), "stream " << 1.5);
  const std::string console = testing::internal::GetCapturedStderr();
  // Restored before the assertions: a failed ASSERT leaves the test at once, and TearDown resets
  // neither the console nor the sink.
  rclcpp::detail::enable_console_output(true);
  rclcpp::detail::set_log_sink(nullptr);
  EXPECT_EQ(console, "");
  ASSERT_EQ(g_sunk.size(), 2u);
  EXPECT_EQ(g_sunk[0].severity, rclcpp::detail::LOG_SEVERITY_WARN);
  EXPECT_EQ(g_sunk[0].name, "kx.node");
  EXPECT_EQ(g_sunk[0].message, "port 2368");
  EXPECT_EQ(g_sunk[0].function, "TestBody");
  EXPECT_EQ(g_sunk[0].line, line);
  EXPECT_EQ(g_sunk[1].severity, rclcpp::detail::LOG_SEVERITY_ERROR);
  EXPECT_EQ(g_sunk[1].message, "stream 1.5");
}

}  // namespace
