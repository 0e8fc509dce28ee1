// Real DDS between two processes: this test and transport_peer, in one network namespace.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compat_test_interfaces/srv/add_two_ints.hpp"
#include "compat_test_interfaces/srv/data_port.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/string.hpp"
#include "test_support.hpp"

using compat_test_interfaces::srv::AddTwoInts;
using compat_test_interfaces::srv::DataPort;
using sensor_msgs::msg::PointCloud2;
using std_msgs::msg::String;
using test_support::Process;
using test_support::spinUntil;

namespace {

class TwoProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  static Process peer(const std::vector<std::string>& args) {
    std::vector<std::string> all{TRANSPORT_PEER};
    all.insert(all.end(), args.begin(), args.end());
    return Process(all);
  }
};

TEST_F(TwoProcess, CloudsAndStringsArriveExactly) {
  constexpr uint32_t kPoints = 166000;  // 5.3 MB, a full frame of the device
  auto node = std::make_shared<rclcpp::Node>("cloud_listener");
  std::vector<std::shared_ptr<const PointCloud2>> clouds;
  std::vector<std::string> texts;
  auto cloud_sub = node->create_subscription<PointCloud2>(
      "cloud", 10, [&](std::shared_ptr<const PointCloud2> msg) { clouds.push_back(msg); });
  auto text_sub =
      node->create_subscription<String>("/chatter", rclcpp::QoS(10).reliable(),
                                        [&](const String& msg) { texts.push_back(msg.data); });

  Process publisher = peer({"publish", std::to_string(kPoints), "3"});
  ASSERT_TRUE(spinUntil(node, [&] { return clouds.size() == 3 && texts.size() == 3; }))
      << clouds.size() << " clouds, " << texts.size() << " strings";
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(*clouds[i] == test_support::makeCloud(kPoints, i)) << "cloud " << i;
    EXPECT_EQ(texts[i], "text " + std::to_string(i));
  }
  publisher.signal(SIGTERM);
  EXPECT_EQ(publisher.wait(), 0);
}

TEST_F(TwoProcess, EchoedBothWays) {
  auto node = std::make_shared<rclcpp::Node>("echo_client");
  std::vector<PointCloud2::SharedPtr> clouds;
  std::vector<std::string> texts;
  auto cloud_pub = node->create_publisher<PointCloud2>("in_cloud", 10);
  auto text_pub = node->create_publisher<String>("in_text", 10);
  auto cloud_sub = node->create_subscription<PointCloud2>(
      "out_cloud", 10, [&](const PointCloud2::SharedPtr& msg) { clouds.push_back(msg); });
  auto text_sub = node->create_subscription<String>(
      "out_text", 10, [&](String::UniquePtr msg) { texts.push_back(msg->data); });

  Process echo = peer({"echo"});
  ASSERT_TRUE(spinUntil(node, [&] {
    return cloud_pub->get_subscription_count() == 1 && cloud_sub->get_publisher_count() == 1 &&
           text_pub->get_subscription_count() == 1 && text_sub->get_publisher_count() == 1;
  }));
  const uint32_t sizes[] = {1, 40000, 330000};  // up to 10.6 MB
  for (uint32_t i = 0; i < 3; ++i) {
    cloud_pub->publish(std::make_unique<PointCloud2>(test_support::makeCloud(sizes[i], i)));
    String s;
    s.data = std::string(i * 1000, 'a' + i);
    text_pub->publish(s);
  }
  ASSERT_TRUE(spinUntil(node, [&] { return clouds.size() == 3 && texts.size() == 3; }));
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(*clouds[i] == test_support::makeCloud(sizes[i], i)) << "cloud " << i;
    EXPECT_EQ(texts[i], "echo: " + std::string(i * 1000, 'a' + i));
  }
  echo.signal(SIGTERM);
  EXPECT_EQ(echo.wait(), 0);
}

TEST_F(TwoProcess, ServiceCallsAcrossProcesses) {
  auto node = std::make_shared<rclcpp::Node>("service_client");
  auto add = node->create_client<AddTwoInts>("/add_two_ints");
  auto port = node->create_client<DataPort>("set_data_port");
  EXPECT_FALSE(add->service_is_ready());
  EXPECT_FALSE(add->wait_for_service(std::chrono::seconds(0)));

  Process server = peer({"serve"});
  ASSERT_TRUE(add->wait_for_service(std::chrono::seconds(30)));
  ASSERT_TRUE(port->wait_for_service(std::chrono::seconds(30)));

  struct Case {
    int64_t a, b;
  };
  const Case cases[] = {{1, 2}, {-5, 5}, {INT64_MAX - 1, 1}, {0, 0}, {123456789012, -1}};
  std::vector<rclcpp::Client<AddTwoInts>::FutureAndRequestId> futures;
  for (const auto& c : cases) {  // all in flight at once
    auto request = std::make_shared<AddTwoInts::Request>();
    request->a = c.a;
    request->b = c.b;
    futures.push_back(add->async_send_request(request));
  }
  for (size_t i = 0; i < futures.size(); ++i) {
    ASSERT_EQ(rclcpp::spin_until_future_complete(node, futures[i], std::chrono::seconds(30)),
              rclcpp::FutureReturnCode::SUCCESS);
    EXPECT_EQ(futures[i].get()->sum, cases[i].a + cases[i].b);
  }

  const struct {
    int32_t port;
    bool ok;
  } ports[] = {{2368, true}, {1024, false}, {65535, true}, {70000, false}};
  int64_t last_seq = 0;
  for (const auto& p : ports) {
    auto request = std::make_shared<DataPort::Request>();
    request->data_port = p.port;
    auto future = port->async_send_request(request);
    ASSERT_EQ(rclcpp::spin_until_future_complete(node, future, std::chrono::seconds(30)),
              rclcpp::FutureReturnCode::SUCCESS);
    auto response = future.get();
    EXPECT_EQ(response->success, p.ok) << p.port;
    // The server saw the sequence number the client keys its request by.
    EXPECT_EQ(response->message, "seq=" + std::to_string(future.request_id));
    EXPECT_GT(future.request_id, last_seq);
    last_seq = future.request_id;
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

TEST_F(TwoProcess, RepliesReachOnlyTheClientThatAsked) {
  // Both clients number their requests 1, 2, ...; only the identity in the reply tells them
  // apart, so a mix-up would complete a future with the other client's sum.
  auto node = std::make_shared<rclcpp::Node>("two_clients");
  auto first = node->create_client<AddTwoInts>("add_two_ints");
  auto second = node->create_client<AddTwoInts>("add_two_ints");
  Process server = peer({"serve"});
  ASSERT_TRUE(first->wait_for_service(std::chrono::seconds(30)));
  ASSERT_TRUE(second->wait_for_service(std::chrono::seconds(30)));

  std::vector<rclcpp::Client<AddTwoInts>::SharedFuture> from_first, from_second;
  for (int i = 0; i < 4; ++i) {
    auto r1 = std::make_shared<AddTwoInts::Request>();
    r1->a = i;
    r1->b = 1000;
    from_first.push_back(first->async_send_request(r1).future.share());
    auto r2 = std::make_shared<AddTwoInts::Request>();
    r2->a = i;
    r2->b = 2000;
    from_second.push_back(second->async_send_request(r2).future.share());
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(rclcpp::spin_until_future_complete(node, from_first[i], std::chrono::seconds(30)),
              rclcpp::FutureReturnCode::SUCCESS);
    ASSERT_EQ(rclcpp::spin_until_future_complete(node, from_second[i], std::chrono::seconds(30)),
              rclcpp::FutureReturnCode::SUCCESS);
    EXPECT_EQ(from_first[i].get()->sum, i + 1000);
    EXPECT_EQ(from_second[i].get()->sum, i + 2000);
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

TEST_F(TwoProcess, PeerThatLeavesIsSeenLeaving) {
  auto node = std::make_shared<rclcpp::Node>("talker");
  auto pub = node->create_publisher<String>("chatter", 10);
  const struct {
    const char* how;
    int sig;
  } ends[] = {{"graceful", SIGTERM}, {"killed", SIGKILL}};
  for (const auto& end : ends) {
    Process listener = peer({"listen"});
    ASSERT_TRUE(spinUntil(node, [&] { return pub->get_subscription_count() == 1; })) << end.how;
    listener.signal(end.sig);
    listener.wait();
    // A killed peer is noticed when its participant lease runs out.
    EXPECT_TRUE(spinUntil(
        node, [&] { return pub->get_subscription_count() == 0; }, std::chrono::seconds(40)))
        << end.how;
  }
}

TEST_F(TwoProcess, DomainsKeepApart) {
  // The peer listens on domain 7 (ROS_DOMAIN_ID); only our node on a context of domain 7 meets it.
  auto domain7 = std::make_shared<rclcpp::Context>();
  domain7->init(0, nullptr, rclcpp::InitOptions().set_domain_id(7));
  auto node7 = std::make_shared<rclcpp::Node>("talker7", rclcpp::NodeOptions().context(domain7));
  auto node0 = std::make_shared<rclcpp::Node>("talker0");
  auto pub7 = node7->create_publisher<String>("chatter", 10);
  auto pub0 = node0->create_publisher<String>("chatter", 10);
  setenv("ROS_DOMAIN_ID", "7", 1);
  Process listener = peer({"listen"});
  unsetenv("ROS_DOMAIN_ID");
  ASSERT_TRUE(spinUntil(node7, [&] { return pub7->get_subscription_count() == 1; }));
  spinUntil(
      node0, [] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(pub0->get_subscription_count(), 0u);
  listener.signal(SIGTERM);
  EXPECT_EQ(listener.wait(), 0);
  rclcpp::shutdown(domain7);
}

std::set<std::string> fastddsFiles() {
  std::set<std::string> out;
  if (DIR* d = opendir("/dev/shm")) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.find("fastrtps_") != std::string::npos) out.insert(name);
    }
    closedir(d);
  }
  return out;
}

// Whether a live participant owns this file: it holds the file's lock file exclusively.
bool ownedByLiveParticipant(const std::string& name) {
  std::string lock = name;
  if (lock.rfind("sem.", 0) == 0) lock = lock.substr(4, lock.size() - 4 - 6);  // "_mutex"
  if (lock.size() < 3 || lock.compare(lock.size() - 3, 3, "_el") != 0) lock += "_el";
  const int fd = open(("/dev/shm/" + lock).c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return locked;
}

// Whether a live process has the port segment this file belongs to mapped: a participant that
// sent to a listener keeps that listener's port open, so the port stays while it does.
bool portStillMapped(const std::string& name) {
  const auto at = name.find("fastrtps_port");
  if (at == std::string::npos) return false;
  const auto end = name.find('_', at + 9);
  const std::string segment =
      "/dev/shm/" + name.substr(at, end == std::string::npos ? end : end - at);
  struct stat st;
  if (stat(segment.c_str(), &st) != 0) return false;
  const std::string inode = " " + std::to_string(st.st_ino) + " ";
  if (DIR* d = opendir("/proc")) {
    while (const dirent* e = readdir(d)) {
      std::ifstream maps(std::string("/proc/") + e->d_name + "/maps");
      std::string line;
      while (std::getline(maps, line)) {
        if (line.find(inode) != std::string::npos && line.find(segment) != std::string::npos &&
            line.find("(deleted)") == std::string::npos) {
          closedir(d);
          return true;
        }
      }
    }
    closedir(d);
  }
  return false;
}

// Whether process `pid` has a handler of its own for `signal` (the SigCgt mask of its status):
// before that, a signal ends it with the default action.
bool catchesSignal(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return ((mask >> (signal - 1)) & 1ULL) != 0;
    }
  }
  return false;
}

TEST_F(TwoProcess, AbruptEndsLeaveNoSharedMemoryOnceTheNextParticipantStarts) {
  auto node = std::make_shared<rclcpp::Node>("shm_watcher");
  auto pub = node->create_publisher<String>("chatter", 10);
  const struct {
    const char* how;
    std::vector<std::string> args;
  } ends[] = {{"SIGKILL", {"listen"}}, {"_exit", {"listen", "abrupt"}}};
  for (const auto& end : ends) {
    const std::set<std::string> before = fastddsFiles();
    Process dying = peer(end.args);
    ASSERT_TRUE(spinUntil(node, [&] { return pub->get_subscription_count() > 0; })) << end.how;
    std::set<std::string> left;
    for (const auto& f : fastddsFiles()) {
      if (!before.count(f)) left.insert(f);
    }
    ASSERT_FALSE(left.empty()) << end.how << ": the peer made no shared-memory files";
    if (end.args.size() == 1) dying.signal(SIGKILL);
    EXPECT_NE(dying.wait(), 0) << end.how;
    // Fast-DDS leaves them; the next participant to start clears them.
    usleep(700 * 1000);
    Process next = peer({"listen"});
    // The dead peer may still count as a subscriber until its lease runs out, and its files
    // may all be accounted for at once: wait for the next peer itself, so that the signal
    // that ends it below does not come before it can handle it (on a loaded host it starts
    // slowly).
    ASSERT_TRUE(spinUntil(node, [&] { return catchesSignal(next.pid(), SIGTERM); })) << end.how;
    ASSERT_TRUE(spinUntil(node, [&] { return pub->get_subscription_count() > 0; })) << end.how;
    // This process still writes to the dead peer until its lease runs out, and clears what
    // that re-creates once it drops the peer. The dead peer's port stays while this process,
    // which sent to it, has it open.
    auto stale = [&] {
      std::vector<std::string> out;
      const std::set<std::string> now = fastddsFiles();
      for (const auto& f : left) {
        if (now.count(f) && !ownedByLiveParticipant(f) && !portStillMapped(f)) out.push_back(f);
      }
      return out;
    };
    EXPECT_TRUE(spinUntil(
        node, [&] { return stale().empty(); }, std::chrono::seconds(40)))
        << end.how << ": " << stale().size() << " stale files";
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(), 0);
    spinUntil(
        node, [&] { return pub->get_subscription_count() == 0; }, std::chrono::seconds(40));
  }
}

// A listener that closes leaves its port to the senders still counted as its users, killed ones
// included, and a sender re-creates the port of a listener that died without locking it: such
// ports have no lock file at all. Once no process has them mapped they go too.
TEST_F(TwoProcess, SigkillRoundsLeaveNoPortBehindOnceNoProcessMapsIt) {
  constexpr int kRounds = 4;
  char tmpl[] = "/tmp/sigkill_rounds_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::set<std::string> before = fastddsFiles();
  // On a domain of their own, so that this process's participant never opens their ports.
  setenv("ROS_DOMAIN_ID", "9", 1);
  {
    Process receiver = peer({"receive", dir + "/received"});
    for (int round = 0; round < kRounds; ++round) {
      Process sender = peer({"publish", "1000", "1000000"});
      if (round == 0) {
        for (int i = 0; i < 3000 && access((dir + "/received").c_str(), F_OK) != 0; ++i) {
          usleep(10 * 1000);
        }
        ASSERT_EQ(access((dir + "/received").c_str(), F_OK), 0) << "nothing was received";
      }
      usleep(800 * 1000);  // the two hear of each other and open each other's ports
      sender.signal(SIGKILL);
      sender.wait();
    }
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(), 0);
  }
  auto stale = [&] {
    std::vector<std::string> out;
    for (const auto& f : fastddsFiles()) {
      if (!before.count(f) && !ownedByLiveParticipant(f) && !portStillMapped(f)) out.push_back(f);
    }
    return out;
  };
  ASSERT_FALSE(stale().empty()) << "the rounds left nothing to clear";
  // The next participant to start clears what the dead left; on another domain, so that it takes
  // none of their port numbers for itself.
  setenv("ROS_DOMAIN_ID", "5", 1);
  Process next = peer({"listen"});
  unsetenv("ROS_DOMAIN_ID");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stale().empty() && std::chrono::steady_clock::now() < deadline) usleep(50 * 1000);
  std::string names;
  for (const auto& f : stale()) names += " " + f;
  EXPECT_TRUE(stale().empty()) << "left:" << names;
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(), 0);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
