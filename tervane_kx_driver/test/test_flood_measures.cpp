// The flood run's measures: the socket and stack counters read back against datagrams this test
// sends and drops on loopback, a process's CPU time and memory against work this test does, and
// the reading of cloud stamps and memory samples.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "flood_measures.hpp"

namespace {

// A UDP socket bound to `address`:`port` (port 0: any), with a small receive queue.
int boundSocket(const char* address, uint16_t port, int receive_buffer) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void sendDatagrams(const char* to, uint16_t port, int count) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, to, &a.sin_addr);
  std::vector<uint8_t> packet(1206, 0x5A);
  for (int i = 0; i < count; ++i) {
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  close(fd);
}

int drain(int fd) {
  int received = 0;
  uint8_t buffer[2048];
  while (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
    ++received;
  }
  return received;
}

}  // namespace

// Every datagram sent to a socket is either queued or counted as dropped, on that socket and in
// the stack's totals; a socket bound to one address on the same port is told apart.
TEST(FloodKernelCounters, AccountForEveryDatagramSentToAFullSocket) {
  const int wildcard = boundSocket("0.0.0.0", 0, 4096);
  ASSERT_GE(wildcard, 0);
  const uint16_t port = portOf(wildcard);
  const int specific = boundSocket("127.0.0.1", port, 1 << 20);
  ASSERT_GE(specific, 0);
  const flood::UdpTotals totals_before = flood::udpTotals(flood::readFile("/proc/net/snmp"));
  ASSERT_TRUE(totals_before.found);

  // 127.0.0.3 reaches only the wildcard socket; 127.0.0.1 the one bound to it.
  constexpr int kSent = 200;
  sendDatagrams("127.0.0.3", port, kSent);
  sendDatagrams("127.0.0.1", port, 5);
  const flood::UdpSocket full = flood::udpSocket(flood::readFile("/proc/net/udp"), port);

  ASSERT_TRUE(full.found);
  EXPECT_GT(full.rx_queue_bytes, 0u);
  EXPECT_GT(full.drops, 0u);
  const int queued = drain(wildcard);
  EXPECT_EQ(static_cast<uint64_t>(queued) + full.drops, static_cast<uint64_t>(kSent));
  EXPECT_EQ(drain(specific), 5);
  EXPECT_EQ(flood::udpSocket(flood::readFile("/proc/net/udp"), port).rx_queue_bytes, 0u);
  // The stack counts a datagram in InDatagrams when it is read, not when it is queued.
  const flood::UdpTotals totals_after = flood::udpTotals(flood::readFile("/proc/net/snmp"));
  // Other sockets of the namespace may add to the totals, never take from them.
  EXPECT_GE(totals_after.rcvbuf_errors - totals_before.rcvbuf_errors, full.drops);
  EXPECT_GE(totals_after.in_datagrams - totals_before.in_datagrams,
            static_cast<uint64_t>(queued + 5));
  close(wildcard);
  close(specific);
  EXPECT_FALSE(flood::udpSocket(flood::readFile("/proc/net/udp"), port).found);
}

TEST(FloodProcessSamples, FollowCpuTimeAndResidentMemoryOfAProcess) {
  const pid_t self = getpid();
  const double cpu_before = flood::processCpuSeconds(self);
  const uint64_t rss_before = flood::residentKib(self);
  ASSERT_GE(cpu_before, 0.0);
  ASSERT_GT(rss_before, 0u);

  constexpr std::size_t kBytes = 64u << 20;
  std::unique_ptr<char[]> block(new char[kBytes]);
  std::memset(block.get(), 1, kBytes);
  const auto busy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < busy_until) {
    spin = spin + 1;
  }
  EXPECT_GE(flood::residentKib(self), rss_before + (kBytes >> 10) * 9 / 10);
  EXPECT_GE(flood::processCpuSeconds(self) - cpu_before, 0.05);

  // A process that has ended and been reaped has neither.
  const pid_t child = fork();
  if (child == 0) {
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  EXPECT_LT(flood::processCpuSeconds(child), 0.0);
  EXPECT_EQ(flood::residentKib(child), 0u);
}

struct StampCase {
  const char* name;
  std::vector<double> stamps;
  int64_t missing;
};

void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }

class FloodMissingFrames : public ::testing::TestWithParam<StampCase> {};

TEST_P(FloodMissingFrames, CountsTheFramesAStepOfStampsLeavesOut) {
  EXPECT_EQ(flood::missingFrames(GetParam().stamps, 0.1), GetParam().missing);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FloodMissingFrames,
    ::testing::Values(StampCase{"none", {}, 0}, StampCase{"one", {5.0}, 0},
                      StampCase{"jittered_run", {5.000, 5.104, 5.197, 5.302, 5.399}, 0},
                      StampCase{"one_left_out", {5.0, 5.1, 5.302, 5.4}, 1},
                      StampCase{"three_left_out", {5.0, 5.397, 5.5}, 3},
                      StampCase{"two_gaps", {5.0, 5.2, 5.3, 5.5}, 2}),
    [](const ::testing::TestParamInfo<StampCase>& info) { return info.param.name; });

struct MemoryCase {
  const char* name;
  std::vector<uint64_t> rss_kib;
  bool flat;
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class FloodMemoryVerdict : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(FloodMemoryVerdict, TellsGrowthFromASettledSawtooth) {
  EXPECT_EQ(flood::judgeMemory(GetParam().rss_kib, 4096).flat, GetParam().flat);
}

INSTANTIATE_TEST_SUITE_P(
    Series, FloodMemoryVerdict,
    ::testing::Values(
        MemoryCase{"steady", {60000, 60100, 60100, 60100, 60100, 60100}, true},
        MemoryCase{"sawtooth", {60000, 70000, 62000, 70000, 61000, 70500, 60500, 69800}, true},
        // Settling at the frame size in the first samples is not growth.
        MemoryCase{"settles_early", {30000, 60000, 60100, 60100, 60100, 60100, 60100}, true},
        MemoryCase{"leak_of_1_mib_a_second",
                   {60000, 61024, 62048, 63072, 64096, 65120, 66144, 67168, 68192, 69216},
                   false},
        MemoryCase{"step_late", {60000, 60000, 60000, 60000, 60000, 90000}, false},
        MemoryCase{"too_few_to_tell", {60000, 90000}, true}),
    [](const ::testing::TestParamInfo<MemoryCase>& info) { return info.param.name; });

TEST(FloodLossPhases, TellsLossesAfterAMarkerFromTheRest) {
  const std::vector<double> stamps = {5.3, 5.0, 5.1, 5.2};
  const flood::LossPhases phases =
      flood::lossPhases({4.9, 5.01, 5.12, 5.16, 5.203, 6.0}, stamps, 0.03);
  EXPECT_EQ(phases.reports, 6u);
  EXPECT_EQ(phases.near_marker, 3u);  // 5.01, 5.12 and 5.203
}
