// The UDP source over real sockets on loopback (127.0.0.x only).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pcap_records.hpp"
#include "tervane_driver/udp_receiver.hpp"
#include "test_timing.hpp"
#include "udp_peer.hpp"

namespace {

using tervane_driver::UdpReceiver;
using Packet = std::array<uint8_t, UdpReceiver::kPacketSize>;
using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = "127.0.0.5";
constexpr const char* kOther = "127.0.0.6";

Packet filled(uint8_t value) {
  Packet packet;
  packet.fill(value);
  return packet;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct DatagramCase {
  const char* name;
  const char* sender;
  const char* device_ip;
  std::size_t size;
  int result;
  bool data_is_datagram;  // data holds the datagram's first 1206 bytes afterwards
};

void PrintTo(const DatagramCase& c, std::ostream* os) { *os << c.name; }

class UdpDatagramTest : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(UdpDatagramTest, AcceptsWholePacketsFromTheDevice) {
  const DatagramCase& c = GetParam();
  const uint16_t port = udp_peer::freePort();
  UdpReceiver receiver(port, c.device_ip, false, "");
  const std::vector<uint8_t> datagram = pcap_records::payload(9, c.size);
  udp_peer::send(c.sender, "127.0.0.1", port, datagram);

  Packet packet = filled(0xEE);
  testing::internal::CaptureStdout();
  const int result = receiver.receive(packet.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(result, c.result);
  if (c.data_is_datagram) {
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), datagram.begin()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, UdpDatagramTest,
    ::testing::Values(
        DatagramCase{"ExactPacketFromDevice", kDevice, kDevice, 1206, 0, true},
        DatagramCase{"OneByteShort", kDevice, kDevice, 1205, 1, false},
        DatagramCase{"LongerDatagramCut", kDevice, kDevice, 1500, 0, true},
        // The rejected datagram has already been written into data.
        DatagramCase{"AnotherSender", kOther, kDevice, 1206, 1, true},
        DatagramCase{"AnySenderWithoutDeviceAddress", kOther, "", 1206, 0, true},
        // Leading zeros are decimal, as for the launch parameter.
        DatagramCase{"DeviceAddressWithLeadingZeros", kDevice, "127.000.000.005", 1206, 0, true},
        DatagramCase{"OtherSenderForLeadingZeros", kOther, "127.000.000.005", 1206, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UdpReceiverTest, DatagramsWaitingBetweenCallsComeInArrivalOrder) {
  const uint16_t port = udp_peer::freePort();
  UdpReceiver receiver(port, kDevice, false, "");
  for (uint8_t tag : {1, 2, 3}) {
    udp_peer::send(kDevice, "127.0.0.1", port, pcap_records::payload(tag));
  }
  Packet packet{};
  for (uint8_t tag : {1, 2, 3}) {
    ASSERT_EQ(receiver.receive(packet.data()), 0);
    EXPECT_EQ(packet[0], tag);
  }
}

TEST(UdpReceiverTest, SilenceGivesOneTimeoutLineNamingThePort) {
  const uint16_t port = udp_peer::freePort();
  UdpReceiver receiver(port, kDevice, false, "");
  Packet packet = filled(0xEE);
  testing::internal::CaptureStdout();
  const auto start = Clock::now();
  const int result = receiver.receive(packet.data());
  const double waited = secondsSince(start);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 1);
  EXPECT_GT(waited, 1.5);
  EXPECT_EQ(packet, filled(0xEE));
  // Local date and time without zero padding, e.g. 2024-3-5 9:7:2.
  const std::regex line(
      "\033\\[1m\033\\[33m[1-9][0-9]{3}-[1-9][0-9]?-[1-9][0-9]?"
      " (0|[1-9][0-9]?):(0|[1-9][0-9]?):(0|[1-9][0-9]?)"
      " tervane poll\\(\\) timeout, port: " +
      std::to_string(port) + "\033\\[0m\n");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

// Reading in batches rests between them; once the device falls silent the wait is the same 2000
// ms as from the start, and ends with the same one line.
TEST(UdpReceiverTest, SilenceAfterAStreamGivesTheTimeoutLineOnTime) {
  const uint16_t port = udp_peer::freePort();
  UdpReceiver receiver(port, kDevice, false, "");
  Packet packet{};
  for (uint8_t tag : {1, 2, 3}) {
    udp_peer::send(kDevice, "127.0.0.1", port, pcap_records::payload(tag));
    ASSERT_EQ(receiver.receive(packet.data()), 0);
    EXPECT_EQ(packet[0], tag);
  }
  testing::internal::CaptureStdout();
  const auto start = Clock::now();
  const int result = receiver.receive(packet.data());
  const double waited = secondsSince(start);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 1);
  EXPECT_GT(waited, 1.9);
  EXPECT_LT(waited, 2.0 + 0.5 * test_timing::scale());
  EXPECT_NE(out.find(" tervane poll() timeout, port: " + std::to_string(port)), std::string::npos)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

void ignoreSignal(int) {}

TEST(UdpReceiverTest, SignalDuringTheWaitEndsItSilently) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const uint16_t port = udp_peer::freePort();
  UdpReceiver receiver(port, kDevice, false, "");
  const pthread_t waiting = pthread_self();
  std::thread interrupter([waiting]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(waiting, SIGUSR1);
  });
  Packet packet = filled(0xEE);
  testing::internal::CaptureStdout();
  const auto start = Clock::now();
  const int result = receiver.receive(packet.data());
  const double waited = secondsSince(start);
  const std::string out = testing::internal::GetCapturedStdout();
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(result, 1);
  EXPECT_EQ(out, "");
  EXPECT_LT(waited, 1.5);
  EXPECT_EQ(packet, filled(0xEE));
}

TEST(UdpReceiverTest, PortTakenByAnotherSocketGivesAClosedSilentSource) {
  const uint16_t port = udp_peer::freePort();
  // Bound without address reuse, so nobody can share the port.
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in any = udp_peer::address("0.0.0.0", port);
  ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof(any)), 0);

  testing::internal::CaptureStderr();
  UdpReceiver receiver(port, kDevice, false, "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "bind: Address already in use\n");
  EXPECT_FALSE(receiver.isOpen());

  udp_peer::send(kDevice, "127.0.0.1", port, pcap_records::payload(1));
  Packet packet{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(receiver.receive(packet.data()), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" tervane poll() timeout, port: " + std::to_string(port)), std::string::npos)
      << out;
  close(holder);
}

// Without a multicast group the receiver's port is its own: no other socket can bind it, with
// address reuse or without, on the wildcard or on a single address, and so none can take the
// device's datagrams from it. A port held with address reuse is refused to the receiver too.
TEST(UdpReceiverTest, UnicastPortIsSharedWithNoOtherSocket) {
  struct Case {
    const char* name;
    bool receiver_first;
    const char* other_address;
    bool other_reuses;
  };
  const Case cases[] = {
      {"wildcard with reuse after the receiver", true, "0.0.0.0", true},
      {"one address with reuse after the receiver", true, "127.0.0.1", true},
      {"wildcard without reuse after the receiver", true, "0.0.0.0", false},
      {"receiver after a socket with reuse", false, "0.0.0.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = udp_peer::freePort();
    auto other = [&] {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      const int on = 1;
      if (c.other_reuses) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      const sockaddr_in local = udp_peer::address(c.other_address, port);
      const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
      return std::make_pair(fd, bound);
    };
    if (c.receiver_first) {
      UdpReceiver receiver(port, kDevice, false, "");
      ASSERT_TRUE(receiver.isOpen());
      const auto [fd, bound] = other();
      EXPECT_FALSE(bound);
      close(fd);
      udp_peer::send(kDevice, "127.0.0.1", port, pcap_records::payload(4));
      Packet packet{};
      EXPECT_EQ(receiver.receive(packet.data()), 0);
    } else {
      const auto [fd, bound] = other();
      ASSERT_TRUE(bound);
      testing::internal::CaptureStderr();
      UdpReceiver receiver(port, kDevice, false, "");
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "bind: Address already in use\n");
      EXPECT_FALSE(receiver.isOpen());
      close(fd);
    }
  }
}

// The stop descriptor ends a wait at once and without a line, and every later wait too; a
// datagram waiting on the socket is left where it is.
TEST(UdpReceiverTest, StopDescriptorEndsEveryWaitAtOnceAndSilently) {
  const int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(stop, 0);
  const uint16_t port = udp_peer::freePort();
  UdpReceiver receiver(port, kDevice, false, "", stop);
  ASSERT_TRUE(receiver.isOpen());
  std::thread stopper([stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t one = 1;
    EXPECT_EQ(write(stop, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
  });
  Packet packet = filled(0xEE);
  testing::internal::CaptureStdout();
  const auto start = Clock::now();
  EXPECT_EQ(receiver.receive(packet.data()), 1);
  const double waited = secondsSince(start);
  stopper.join();
  udp_peer::send(kDevice, "127.0.0.1", port, pcap_records::payload(4));
  const auto again = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(receiver.receive(packet.data()), 1);
  const double waited_again = secondsSince(again);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_GE(waited, 0.15);
  EXPECT_LT(waited, 1.5);
  EXPECT_LT(waited_again, 1.0);
  EXPECT_EQ(packet, filled(0xEE));
  close(stop);
}

// A reading thread held up for a while must not cost packets: a burst far longer than the
// kernel's default queue (92 datagrams of 1206 bytes) waits whole until it is read. The queue the
// kernel grants is bounded by net.core.rmem_max, so the burst is sized to what that allows.
TEST(UdpReceiverTest, BurstLongerThanTheDefaultQueueWaitsWhole) {
  uint64_t rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  const uint64_t granted = 2 * std::min<uint64_t>(rmem_max, UdpReceiver::kReceiveBufferBytes);
  // 2304 bytes are charged per datagram on loopback; the margin covers kernels that charge more.
  const int burst = static_cast<int>(std::min<uint64_t>(1000, granted / 2880));
  if (burst < 150) {
    GTEST_SKIP() << "net.core.rmem_max " << rmem_max << " allows no queue beyond the default";
  }
  const uint16_t port = udp_peer::freePort();
  UdpReceiver receiver(port, kDevice, false, "");
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in from = udp_peer::address(kDevice, 0);
  const sockaddr_in to = udp_peer::address("127.0.0.1", port);
  ASSERT_EQ(bind(sender, reinterpret_cast<const sockaddr*>(&from), sizeof(from)), 0);
  for (int i = 0; i < burst; ++i) {
    const std::vector<uint8_t> datagram = pcap_records::payload(static_cast<uint8_t>(i));
    ASSERT_EQ(sendto(sender, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(datagram.size()));
  }
  close(sender);

  int received = 0;
  int in_order = 0;
  Packet packet{};
  testing::internal::CaptureStdout();
  while (received < burst && receiver.receive(packet.data()) == 0) {
    if (packet[0] == pcap_records::payload(static_cast<uint8_t>(received))[0]) {
      ++in_order;
    }
    ++received;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(received, burst);
  EXPECT_EQ(in_order, burst);
}

// Datagrams that find the receive queue full are lost before the driver sees them; the kernel
// counts them (SO_RXQ_OVFL) and hands the count over with the next datagram read. Every datagram
// of a burst far longer than the queue is either read or counted.
TEST(UdpReceiverTest, DatagramsDroppedForAFullQueueAreCounted) {
  uint64_t rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  const uint64_t granted = 2 * std::min<uint64_t>(rmem_max, UdpReceiver::kReceiveBufferBytes);
  // Each datagram is charged more than its 1206 bytes: this many can never all wait.
  const int burst = static_cast<int>(granted / 1206 + 500);
  const uint16_t port = udp_peer::freePort();
  UdpReceiver receiver(port, kDevice, false, "");
  Packet packet{};
  udp_peer::send(kDevice, "127.0.0.1", port, pcap_records::payload(1));
  ASSERT_EQ(receiver.receive(packet.data()), 0);
  EXPECT_EQ(receiver.kernelDrops(), 0);

  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in from = udp_peer::address(kDevice, 0);
  const sockaddr_in to = udp_peer::address("127.0.0.1", port);
  ASSERT_EQ(bind(sender, reinterpret_cast<const sockaddr*>(&from), sizeof(from)), 0);
  const std::vector<uint8_t> datagram = pcap_records::payload(2);
  for (int i = 0; i < burst; ++i) {
    ASSERT_EQ(sendto(sender, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(datagram.size()));
  }

  // The queue is read empty (one wait runs out at its end); the drops came after the last
  // datagram queued, so only the next one brings their count.
  int waited = 0;
  testing::internal::CaptureStdout();
  while (receiver.receive(packet.data()) == 0) {
    ++waited;
  }
  testing::internal::GetCapturedStdout();
  ASSERT_LT(waited, burst);
  ASSERT_EQ(sendto(sender, datagram.data(), datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(datagram.size()));
  close(sender);
  ASSERT_EQ(receiver.receive(packet.data()), 0);
  EXPECT_EQ(receiver.kernelDrops(), burst - waited);
}

// Datagrams that wait in the queue are read in one batch, yet each keeps the time the kernel
// received it, not the time it was read.
TEST(UdpReceiverTest, DatagramsReadTogetherKeepTheirOwnArrivalTimes) {
  const uint16_t port = udp_peer::freePort();
  UdpReceiver receiver(port, kDevice, false, "");
  udp_peer::send(kDevice, "127.0.0.1", port, pcap_records::payload(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  udp_peer::send(kDevice, "127.0.0.1", port, pcap_records::payload(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto read_at = std::chrono::system_clock::now();
  Packet packet{};
  ASSERT_EQ(receiver.receive(packet.data()), 0);
  EXPECT_EQ(packet[0], 1);
  const int64_t first = receiver.arrivalNanoseconds();
  ASSERT_EQ(receiver.receive(packet.data()), 0);
  EXPECT_EQ(packet[0], 2);
  const int64_t second = receiver.arrivalNanoseconds();
  const int64_t read_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(read_at.time_since_epoch()).count();
  EXPECT_GE(second - first, 25000000);
  EXPECT_GE(read_ns - second, 25000000);
  EXPECT_LT(read_ns - first, 10000000000);
}

}  // namespace
