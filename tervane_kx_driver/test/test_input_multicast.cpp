// Multicast reception. Joining a group announces it on the network, so these
// tests run only inside a network namespace of their own (see CMakeLists.txt:
// lo up with multicast, a route for 224.0.0.0/4 and the device address on lo).
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <array>
#include <string>
#include <vector>

#include "pcap_records.hpp"
#include "tervane_driver/udp_receiver.hpp"
#include "udp_peer.hpp"

namespace {

using tervane_driver::UdpReceiver;
using Packet = std::array<uint8_t, UdpReceiver::kPacketSize>;

constexpr const char* kDevice = "192.168.1.200";
constexpr const char* kGroup = "234.2.3.2";

// True when every interface that is up is a loopback one, as in a namespace
// made for the test; on a host with a real network the tests are skipped.
bool onlyLoopbackIsUp() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return false;
  }
  bool only_loopback = true;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_LOOPBACK) == 0) {
      only_loopback = false;
    }
  }
  freeifaddrs(list);
  return only_loopback;
}

class MulticastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onlyLoopbackIsUp()) {
      GTEST_SKIP() << "needs a network namespace of its own (unshare -n)";
    }
  }
};

TEST_F(MulticastTest, DatagramToTheGroupReachesOnlyASourceThatJoinedIt) {
  struct Case {
    bool add_multicast;
    int result;
    const char* out_prefix;
  };
  for (const Case& c :
       {Case{true, 0, "Adding multicast group...OK.\n"}, Case{false, 1, "\033[1m\033[33m"}}) {
    SCOPED_TRACE(c.add_multicast);
    const uint16_t port = udp_peer::freePort();
    testing::internal::CaptureStdout();
    {
      UdpReceiver receiver(port, kDevice, c.add_multicast, kGroup);
      const std::vector<uint8_t> datagram = pcap_records::payload(7);
      udp_peer::send(kDevice, kGroup, port, datagram);
      Packet packet{};
      EXPECT_EQ(receiver.receive(packet.data()), c.result);
      if (c.result == 0) {
        EXPECT_TRUE(std::equal(packet.begin(), packet.end(), datagram.begin()));
      }
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind(c.out_prefix, 0), 0u) << out;
  }
}

// The group is read as the device address is: leading zeros are decimal, so "234.2.3.010" is the
// group 234.2.3.10 (the C library's inet_addr took it for octal, 234.2.3.8).
TEST_F(MulticastTest, GroupWithLeadingZerosIsReadAsDecimal) {
  const uint16_t port = udp_peer::freePort();
  testing::internal::CaptureStdout();
  {
    UdpReceiver receiver(port, kDevice, true, "234.2.3.010");
    const std::vector<uint8_t> datagram = pcap_records::payload(8);
    udp_peer::send(kDevice, "234.2.3.10", port, datagram);
    Packet packet{};
    EXPECT_EQ(receiver.receive(packet.data()), 0);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), datagram.begin()));
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Adding multicast group...OK.\n", 0), 0u) << out;
}

TEST_F(MulticastTest, UnjoinableGroupEndsTheProcess) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  for (const char* group : {"192.168.1.7", "not a group"}) {
    SCOPED_TRACE(group);
    EXPECT_EXIT(UdpReceiver(udp_peer::freePort(), kDevice, true, group),
                ::testing::ExitedWithCode(1), "^Adding multicast group error : ");
  }
}

}  // namespace
