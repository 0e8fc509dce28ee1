// The executor's contract, in one process: callbacks on the spinning thread only, what each
// spin variant runs, how shutdown ends them, and keep-last depth as the QoS asks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "compat_test_interfaces/srv/add_two_ints.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/int64.hpp"
#include "test_support.hpp"

using compat_test_interfaces::srv::AddTwoInts;
using std_msgs::msg::Int64;
using namespace std::chrono_literals;

namespace {

class Executor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }
};

Int64 value(int64_t v) {
  Int64 m;
  m.data = v;
  return m;
}

// Everything is published before anything is taken, so the reader's own history decides what is
// left. The publisher's depth stays at 1000, so only the subscription's depth varies.
TEST_F(Executor, KeepLastHoldsTheDepthAsked) {
  // The driver's counter topic has depth 1000, above Fast-DDS's default instance limit (400).
  struct Case {
    size_t depth;
    // Equals 1000 - depth: with depth 10 the values 0 to 989 are pushed out and 990 to 999 remain.
    int64_t first;  // the oldest value still held after 1000 publications
  };
  for (const Case& c : {Case{1000, 0}, Case{10, 990}, Case{1, 999}}) {
    auto node = std::make_shared<rclcpp::Node>("depth_" + std::to_string(c.depth));
    auto pub = node->create_publisher<Int64>("counter", 1000);
    std::vector<int64_t> got;
    auto sub = node->create_subscription<Int64>("counter", c.depth,
                                                [&](const Int64& m) { got.push_back(m.data); });
    ASSERT_TRUE(test_support::spinUntil(node, [&] { return pub->get_subscription_count() == 1; }));
    for (int64_t i = 0; i < 1000; ++i) pub->publish(value(i));
    std::this_thread::sleep_for(200ms);  // all of it delivered before anything is taken
    // One spin_some call takes a single message of a subscription, so it is repeated until a call
    // adds nothing. A single call would leave one value in got whatever the depth.
    while (true) {
      const size_t before = got.size();
      rclcpp::spin_some(node);
      if (got.size() == before) break;
    }
    ASSERT_EQ(got.size(), c.depth);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.first + static_cast<int64_t>(i));
  }
}

TEST_F(Executor, CallbacksRunOnlyOnTheSpinningThread) {
  auto node = std::make_shared<rclcpp::Node>("threads");
  auto pub = node->create_publisher<Int64>("ticks", 10);
  // Needs no lock as long as the contract holds: callbacks push only while a thread spins, and
  // this thread reads it before t starts and after t has joined.
  std::vector<std::thread::id> ran_on;
  auto sub = node->create_subscription<Int64>(
      "ticks", 10, [&](Int64::UniquePtr) { ran_on.push_back(std::this_thread::get_id()); });
  auto service =
      node->create_service<AddTwoInts>("add", [&](const std::shared_ptr<AddTwoInts::Request> req,
                                                  std::shared_ptr<AddTwoInts::Response> res) {
        ran_on.push_back(std::this_thread::get_id());
        res->sum = req->a + req->b;
      });
  auto client = node->create_client<AddTwoInts>("add");
  // Both pairs are matched before traffic starts: with the default volatile durability, ticks
  // published earlier would not reach the subscription.
  ASSERT_TRUE(client->wait_for_service(10s));
  ASSERT_TRUE(test_support::spinUntil(node, [&] { return pub->get_subscription_count() == 1; }));

  for (int i = 0; i < 5; ++i) pub->publish(value(i));
  auto request = std::make_shared<AddTwoInts::Request>();
  request->a = 2;
  request->b = 3;
  auto future = client->async_send_request(request);
  // Time for the ticks and the request to arrive, so that an empty ran_on means arrival alone runs
  // no callback. The future is still pending for the same reason: the service has computed no
  // answer.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(ran_on.empty()) << "a callback ran without anyone spinning";
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);

  std::thread::id spinner;
  std::thread t([&] {
    spinner = std::this_thread::get_id();
    EXPECT_EQ(rclcpp::spin_until_future_complete(node, future, 10s),
              rclcpp::FutureReturnCode::SUCCESS);
    // Six is five ticks plus one service call. The future may complete while ticks are still
    // queued, so spinning goes on until they have run.
    test_support::spinUntil(
        node, [&] { return ran_on.size() == 6; }, 10s);
  });
  t.join();
  EXPECT_EQ(future.get()->sum, 5);
  ASSERT_EQ(ran_on.size(), 6u);
  for (const auto& id : ran_on) EXPECT_EQ(id, spinner);
}

TEST_F(Executor, SpinSomeRunsEachReadyEntityOnce) {
  auto node = std::make_shared<rclcpp::Node>("some");
  auto pub = node->create_publisher<Int64>("burst", 10);
  int count = 0;
  auto sub = node->create_subscription<Int64>("burst", 10, [&](const Int64&) { ++count; });
  ASSERT_TRUE(test_support::spinUntil(node, [&] { return pub->get_subscription_count() == 1; }));
  for (int i = 0; i < 3; ++i) pub->publish(value(i));
  std::this_thread::sleep_for(200ms);
  // Three messages are queued, but the subscription is one entity, so each call runs its callback
  // once.
  rclcpp::spin_some(node);
  EXPECT_EQ(count, 1);
  rclcpp::spin_some(node);
  rclcpp::spin_some(node);
  EXPECT_EQ(count, 3);
  rclcpp::spin_some(node);  // nothing left: returns without waiting
  EXPECT_EQ(count, 3);
}

TEST_F(Executor, WaitingForAServerThatIsNotThere) {
  auto node = std::make_shared<rclcpp::Node>("lonely");
  auto client = node->create_client<AddTwoInts>("nobody_home");
  EXPECT_FALSE(client->service_is_ready());
  EXPECT_FALSE(client->wait_for_service(0s));
  EXPECT_FALSE(client->wait_for_service(300ms));
  auto future = client->async_send_request(std::make_shared<AddTwoInts::Request>());
  EXPECT_EQ(rclcpp::spin_until_future_complete(node, future, 300ms),
            rclcpp::FutureReturnCode::TIMEOUT);
  // A zero timeout gives up at once; it does not mean waiting without limit, which is what leaving
  // the argument out does.
  EXPECT_EQ(rclcpp::spin_until_future_complete(node, future, 0s),
            rclcpp::FutureReturnCode::TIMEOUT);
}

// Two nodes, because both threads spin at the same time and a node can be in only one executor.
TEST_F(Executor, ShutdownEndsSpinAndInterruptsWaits) {
  // A context of its own, so the suite's stays usable.
  auto context = std::make_shared<rclcpp::Context>();
  context->init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("ending", rclcpp::NodeOptions().context(context));
  auto other =
      std::make_shared<rclcpp::Node>("ending_waiter", rclcpp::NodeOptions().context(context));
  auto client = other->create_client<AddTwoInts>("never");
  auto future = client->async_send_request(std::make_shared<AddTwoInts::Request>());

  std::atomic<int> returned{0};
  // code and found start at the opposite of what is expected, so a result that was never stored
  // fails the checks. Only waiter writes them, and they are read after its join.
  rclcpp::FutureReturnCode code = rclcpp::FutureReturnCode::SUCCESS;
  bool found = true;
  std::thread spinner([&] {
    rclcpp::spin(node);
    ++returned;
  });
  std::thread waiter([&] {
    code = rclcpp::spin_until_future_complete(other, future);  // no timeout
    // Reached once shutdown has ended the wait above, so it must notice the ended context and
    // return false instead of blocking.
    found = client->wait_for_service();                        // nor here
    ++returned;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(returned.load(), 0);
  rclcpp::shutdown(context);
  // A wait that shutdown did not end would hang here, before the checks below.
  spinner.join();
  waiter.join();
  EXPECT_EQ(returned.load(), 2);
  EXPECT_EQ(code, rclcpp::FutureReturnCode::INTERRUPTED);
  EXPECT_FALSE(found);
}

TEST_F(Executor, ANodeBelongsToOneExecutorAtATime) {
  auto n = std::make_shared<rclcpp::Node>("shared_node");
  rclcpp::executors::SingleThreadedExecutor first, second;
  first.add_node(n);
  // Refused while first holds the node; remove_node releases it for second.
  EXPECT_THROW(second.add_node(n), std::runtime_error);
  first.remove_node(n);
  EXPECT_NO_THROW(second.add_node(n));
}

}  // namespace
