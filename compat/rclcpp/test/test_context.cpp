/*
 * Checks the life of an rclcpp context from init through shutdown to a second init, and what
 * depends on it: callbacks, sub-contexts, sleeps, signal handlers and the parsed command line. The
 * Context tests each create a context of their own and end it with shutdown. The SignalHandling
 * tests use the global context instead, in child functions that pack their checks into an exit
 * code for EXPECT_EXIT to compare.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "logging_internal.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/contexts/default_context.hpp"
#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/utilities.hpp"

namespace {

const char* const kArgv[] = {"prog"};

TEST(Context, OkTurnsFalseAfterShutdownAndCallbacksRunOnce) {
  auto context = std::make_shared<rclcpp::Context>();
  EXPECT_FALSE(rclcpp::ok(context));
  context->init(1, kArgv);
  EXPECT_TRUE(rclcpp::ok(context));
  EXPECT_THROW(context->init(1, kArgv), rclcpp::ContextAlreadyInitialized);

  int calls = 0;
  int removed_calls = 0;
  context->on_shutdown([&calls] { ++calls; });
  // This callback is taken off again before shutdown, so its counter has to stay at 0 while the
  // other one reaches 1.
  auto handle = context->add_on_shutdown_callback([&removed_calls] { ++removed_calls; });
  EXPECT_TRUE(context->remove_on_shutdown_callback(handle));

  EXPECT_TRUE(rclcpp::shutdown(context, "first"));
  EXPECT_FALSE(rclcpp::ok(context));
  // The second call finds the context already down: it returns false, keeps the first reason and
  // does not run the callback again.
  EXPECT_FALSE(rclcpp::shutdown(context, "second"));
  EXPECT_EQ(context->shutdown_reason(), "first");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed_calls, 0);

  // A context can be initialised again after shutdown.
  context->init(1, kArgv);
  EXPECT_TRUE(context->is_valid());
  context->shutdown("done");
}

struct Shared {
  // Counts the living objects, which shows both that a second request creates nothing and that
  // shutdown destroys the one that exists.
  static int instances;
  explicit Shared(int v) : value(v) { ++instances; }
  ~Shared() { --instances; }
  int value;
};
int Shared::instances = 0;

TEST(Context, SubContextsAreSharedUntilShutdown) {
  auto context = std::make_shared<rclcpp::Context>();
  context->init(1, kArgv);
  std::weak_ptr<Shared> weak;
  {
    auto first = context->get_sub_context<Shared>(42);
    // The constructor argument matters only when the object is created, so the 7 is ignored and
    // the value stays 42.
    auto second = context->get_sub_context<Shared>(7);
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->value, 42);
    EXPECT_EQ(Shared::instances, 1);
    weak = first;
  }
  // Both shared pointers ended with the block and a weak one owns nothing, so the context alone
  // keeps the object alive here.
  EXPECT_FALSE(weak.expired());
  context->shutdown("done");
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(Shared::instances, 0);
}

TEST(Context, ShutdownCutsSleepShort) {
  auto context = std::make_shared<rclcpp::Context>();
  context->init(1, kArgv);
  std::thread stopper([context] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    context->shutdown("stop");
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rclcpp::sleep_for(std::chrono::seconds(30), context));
  // The stop comes after about 50 ms. The limit of 20 s leaves room for a slow machine and still
  // lies clearly below the full 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  stopper.join();
  // Before init (and after shutdown) it is a plain sleep that reports the context invalid.
  EXPECT_FALSE(rclcpp::sleep_for(std::chrono::milliseconds(1), context));
}

TEST(Context, InterruptOfAValidContextLeavesTheSleepAlone) {
  auto context = std::make_shared<rclcpp::Context>();
  context->init(1, kArgv);
  std::thread interrupter([context] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Wakes the sleeper after about 20 ms with the context still valid, so it has to go back to
    // sleep for the rest of its 150 ms.
    context->interrupt_all_sleep_for();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rclcpp::sleep_for(std::chrono::milliseconds(150), context));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  interrupter.join();
  context->shutdown("done");
}

TEST(Context, SleepOfNothingOnlyReportsTheContext) {
  auto context = std::make_shared<rclcpp::Context>();
  context->init(1, kArgv);
  // With nothing to wait for, the result depends on the context alone: true here and for the
  // negative time, false after shutdown.
  EXPECT_TRUE(rclcpp::sleep_for(std::chrono::nanoseconds(0), context));
  EXPECT_TRUE(rclcpp::sleep_for(std::chrono::nanoseconds(-5), context));
  context->shutdown("done");
  EXPECT_FALSE(rclcpp::sleep_for(std::chrono::nanoseconds(0), context));
}

// The global context and the signal handlers are per process: each case runs in a child.
class SignalHandling : public ::testing::Test {
 protected:
  // In this style the child starts the test program afresh and does not inherit the threads or
  // handlers of this process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Atomic because a signal handler changes it while ordinary code reads it.
std::atomic<int> g_previous_handler_calls{0};
void previous_handler(int) { ++g_previous_handler_calls; }

// Polls for up to 5 s (500 times 10 ms), so a shutdown that completes only after the signal call
// has returned is still seen.
bool wait_until_not_ok() {
  for (int i = 0; i < 500 && rclcpp::ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !rclcpp::ok();
}

// Child bodies: each exits with 3 when everything held.

void sigint_child() {
  // Fixes the log layout and turns colours off so that the expected pattern can match. Both
  // variables must be set before logging is configured from them.
  setenv("RCUTILS_CONSOLE_OUTPUT_FORMAT", "[{severity}] [{name}]: {message}", 1);
  setenv("RCUTILS_COLORIZED_OUTPUT", "0", 1);
  rclcpp::detail::configure_logging_from_environment();
  // Has to be in place before init, which is to pass the signal on to it and bring it back at
  // shutdown.
  signal(SIGINT, previous_handler);
  rclcpp::init(1, kArgv);
  raise(SIGINT);
  const bool stopped = wait_until_not_ok();
  const bool chained = g_previous_handler_calls == 1;
  const bool reason =
      rclcpp::contexts::get_global_default_context()->shutdown_reason() == "signal handler";
  rclcpp::shutdown();
  // The handler that was there before init is back.
  raise(SIGINT);
  // The count went to 1 through the chained call, and this second signal makes it 2.
  const bool restored = g_previous_handler_calls == 2 && !rclcpp::signal_handlers_installed();
  std::exit(stopped && chained && reason && restored ? 3 : 4);
}

void sigterm_child() {
  rclcpp::init(1, kArgv);
  kill(getpid(), SIGTERM);
  std::exit(wait_until_not_ok() ? 3 : 4);
}

void own_handler_child() {
  rclcpp::init(1, kArgv);
  // Installed after init, so it displaces the handler that init set up and the signal no longer
  // reaches the context.
  signal(SIGINT, previous_handler);
  raise(SIGINT);
  // Gives an unwanted shutdown time to happen before ok() is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool still_ok = rclcpp::ok();
  rclcpp::shutdown();
  // Shutdown leaves the program's own handler alone.
  raise(SIGINT);
  std::exit(still_ok && g_previous_handler_calls == 2 ? 3 : 4);
}

void command_line_child() {
  const char* argv[] = {"prog", "--ros-args", "-p", "port:=1"};
  rclcpp::init(4, argv);
  const auto args = rclcpp::contexts::get_global_default_context()->global_arguments();
  // The rule names no node, so it applies to an arbitrary one such as /n.
  const bool parsed = args->parameters_for_node("/n").count("port") == 1;
  rclcpp::shutdown();
  std::exit(parsed && !rclcpp::ok() ? 3 : 4);
}

TEST_F(SignalHandling, SigintShutsTheDefaultContextDownAndTheProgramCarriesOn) {
  // SIGINT is signal 2. The pattern is a regular expression, hence the escaped brackets around the
  // severity and the logger name.
  EXPECT_EXIT(sigint_child(), ::testing::ExitedWithCode(3),
              "\\[INFO\\] \\[rclcpp\\]: signal_handler\\(signum=2\\)");
}

TEST_F(SignalHandling, SigtermShutsItDownToo) {
  // The empty pattern matches whatever the child prints, so only the exit code counts.
  EXPECT_EXIT(sigterm_child(), ::testing::ExitedWithCode(3), "");
}

TEST_F(SignalHandling, AHandlerInstalledAfterInitReplacesOurs) {
  EXPECT_EXIT(own_handler_child(), ::testing::ExitedWithCode(3), "");
}

TEST_F(SignalHandling, InitParsesTheCommandLineOfTheDefaultContext) {
  EXPECT_EXIT(command_line_child(), ::testing::ExitedWithCode(3), "");
}

}  // namespace
