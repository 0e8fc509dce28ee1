// The simulator as a live device: its address, its packet rate, its device-information packets
// and how it takes configuration commands.  Runs in a network namespace of its own, with the
// device's address 192.168.1.200 on the namespace's loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "tervane_driver/sim/packets.hpp"
#include "test_timing.hpp"

namespace sim = tervane_driver::sim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kDevice = "192.168.1.200";

// Returns a bound UDP socket that the caller must close, or -1 if the port cannot be bound.
int openPort(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Asks for 8 MiB, since about 11111 packets of 1206 bytes arrive each second, some 13 MB, and
  // wait here whenever the test is not reading. The kernel may grant less.
  const int buffer = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Datagram {
  uint16_t port;       // where it arrived
  std::string source;  // sender address
  std::vector<uint8_t> data;
};

// Receives on the given sockets for `duration`, keeping at most `keep` datagrams per socket.
class Receiver {
 public:
  // EXPECT is used because ASSERT cannot return from a constructor. A failed port is still stored,
  // as -1, so that fds_ and ports_ stay index for index; poll skips negative descriptors.
  explicit Receiver(const std::vector<uint16_t>& ports) {
    for (uint16_t p : ports) {
      const int fd = openPort(p);
      EXPECT_GE(fd, 0) << "port " << p;
      fds_.push_back(fd);
      ports_.push_back(p);
    }
  }
  ~Receiver() {
    for (int fd : fds_) close(fd);
  }
  // Collects until `done` says so or the time is up.
  template <typename Done>
  std::vector<Datagram> collect(std::chrono::milliseconds limit, Done done) {
    std::vector<Datagram> got;
    const auto end = Clock::now() + limit;
    std::vector<pollfd> p;
    for (int fd : fds_) p.push_back({fd, POLLIN, 0});
    // done sees everything collected so far, before each round. A round takes at most one datagram
    // per socket, so the busy data port cannot hold back the device-information port.
    while (Clock::now() < end && !done(got)) {
      // The 20 ms timeout bounds how long a quiet socket can delay the next look at the clock and
      // at done.
      if (poll(p.data(), p.size(), 20) <= 0) continue;
      for (size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = recvfrom(fds_[i], buf, sizeof(buf), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        got.push_back({ports_[i], text, std::vector<uint8_t>(buf, buf + n)});
      }
    }
    return got;
  }
  std::vector<Datagram> collectFor(std::chrono::milliseconds limit) {
    return collect(limit, [](const std::vector<Datagram>&) { return false; });
  }

 private:
  std::vector<int> fds_;
  std::vector<uint16_t> ports_;
};

// The size is compared first, so the header check never reads a short or empty datagram.
bool isDeviceInfo(const Datagram& d) {
  namespace pr = tervane_driver::protocol;
  return d.data.size() == pr::kPacketSize && pr::hasExactDeviceInfoHeader(d.data.data());
}

void sendTo(const std::string& ip, uint16_t port, const uint8_t* data, size_t size) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  close(fd);
}

// A command as the driver builds it: the device's own packet with the command header.
sim::Packet commandFrom(const Datagram& info) {
  sim::Packet c{};
  // info must hold at least c.size() bytes, which is why the tests assert isDeviceInfo before
  // calling this. Everything after the first 8 bytes stays as the device reported it, so a test
  // alters just the field it is about.
  std::memcpy(c.data(), info.data.data(), c.size());
  const uint8_t header[8] = {0xAA, 0x00, 0xFF, 0x11, 0x22, 0x22, 0xAA, 0xAA};
  std::memcpy(c.data(), header, 8);
  return c;
}

std::vector<std::string> simulator(std::vector<std::string> extra) {
  std::vector<std::string> args = {TERVANE_KX_SIMULATOR, "--device-ip", kDevice};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// On timeout the result is an empty Datagram, which isDeviceInfo rejects, so callers assert on
// that. The receiver is passed by reference because it owns its sockets and closes them in its
// destructor. Other datagrams collected on the way are dropped.
Datagram nextDeviceInfo(Receiver& r, std::chrono::milliseconds limit) {
  auto got = r.collect(limit, [](const std::vector<Datagram>& v) {
    for (const auto& d : v) {
      if (isDeviceInfo(d)) return true;
    }
    return false;
  });
  for (const auto& d : got) {
    if (isDeviceInfo(d)) return d;
  }
  return {};
}

}  // namespace

TEST(SimulatorLive, SendsFromTheDeviceAtTheDeviceRate) {
  // The sockets are bound before the simulator starts, so its first packets already have a
  // receiver.
  Receiver r({2368, 2369});
  ChildProcess sim(simulator({"--duration", "4"}));
  ASSERT_TRUE(sim.waitForOutput("commands on 192.168.1.200:2368", 5s)) << sim.output();
  r.collectFor(500ms);  // start-up burst
  const auto start = Clock::now();
  const auto got = r.collectFor(2000ms);
  // The rate uses the measured time, because collectFor can run a little past its limit.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  size_t data = 0, info = 0;
  for (const auto& d : got) {
    EXPECT_EQ(d.source, kDevice);
    EXPECT_EQ(d.data.size(), 1206u);
    if (d.port == 2368) ++data;
    if (d.port == 2369 && isDeviceInfo(d)) ++info;
  }
  EXPECT_GE(data / seconds, test_timing::reachable(11111.0 * 0.95));
  EXPECT_LE(data / seconds, 11111.0 * 1.05);
  // Packets about a second apart can fall once to three times in a two-second window, depending on
  // where it starts.
  EXPECT_GE(info, 1u);
  EXPECT_LE(info, 3u);
  EXPECT_EQ(sim.waitForExit(10s), 0) << sim.output();
}

TEST(SimulatorLive, DataPortCommandReachesTheNextDeviceInfo) {
  Receiver r({2368, 2369, 2370});
  ChildProcess sim(simulator({"--duration", "6"}));
  const Datagram info = nextDeviceInfo(r, 3000ms);
  ASSERT_TRUE(isDeviceInfo(info)) << sim.output();
  // Bytes 24 and 25 hold the data port, high byte first: 2368 is 0x0940.
  EXPECT_EQ(sim::readU16(info.data.data() + 24), 2368);

  sim::Packet command = commandFrom(info);
  sim::writeU16(command.data() + 24, 2370);
  // Commands go to port 2368 on the device, which is separate from the destination port being
  // changed here.
  sendTo(kDevice, 2368, command.data(), command.size());
  ASSERT_TRUE(sim.waitForOutput("data port 2368 -> 2370", 3s)) << sim.output();

  const Datagram next = nextDeviceInfo(r, 2500ms);
  ASSERT_TRUE(isDeviceInfo(next)) << sim.output();
  // 2370 is 0x0942, so the two bytes must read 0x09 and 0x42.
  EXPECT_EQ(next.data[24], 0x09);
  EXPECT_EQ(next.data[25], 0x42);
  // the data stream follows the new port
  r.collectFor(200ms);
  size_t old_port = 0, new_port = 0;
  for (const auto& d : r.collectFor(500ms)) {
    old_port += d.port == 2368 ? 1 : 0;
    new_port += d.port == 2370 ? 1 : 0;
  }
  EXPECT_EQ(old_port, 0u);
  EXPECT_GT(new_port, test_timing::reachable(3000));
  // Ends the run before its six seconds are up; an interrupted simulator must still exit with 0.
  sim.signal(SIGINT);
  EXPECT_EQ(sim.waitForExit(10s), 0) << sim.output();
}

TEST(SimulatorLive, CommandsWithoutTheHeaderAreIgnored) {
  Receiver r({2368, 2369});
  ChildProcess sim(simulator({"--duration", "5"}));
  const Datagram info = nextDeviceInfo(r, 3000ms);
  ASSERT_TRUE(isDeviceInfo(info));
  sim::Packet command = commandFrom(info);
  // 2371 acts as a tracer: had the command been accepted, the next device information would report
  // it in place of 2368.
  sim::writeU16(command.data() + 24, 2371);
  command[0] = 0xA5;  // a device-information header is not a command
  sendTo(kDevice, 2368, command.data(), command.size());
  ASSERT_TRUE(sim.waitForOutput("no command header", 3s)) << sim.output();
  const Datagram next = nextDeviceInfo(r, 2500ms);
  ASSERT_TRUE(isDeviceInfo(next));
  EXPECT_EQ(sim::readU16(next.data.data() + 24), 2368);
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.waitForExit(10s), 0);
}

TEST(SimulatorLive, StandbyStopsTheDataAndNormalModeResumesIt) {
  Receiver r({2368, 2369});
  ChildProcess sim(simulator({"--duration", "8", "--frame-pair"}));
  const Datagram info = nextDeviceInfo(r, 3000ms);
  ASSERT_TRUE(isDeviceInfo(info));
  EXPECT_EQ(info.data[231], 0x40);
  sim::Packet command = commandFrom(info);
  // Byte 101 selects the operating mode, 1 for standby and 0 for normal, as the two log lines
  // waited for below confirm.
  command[101] = 1;
  sendTo(kDevice, 2368, command.data(), command.size());
  ASSERT_TRUE(sim.waitForOutput("operating mode normal -> standby", 3s)) << sim.output();
  // Drains packets sent before standby took effect, since the count below must be exactly zero.
  r.collectFor(100ms);
  size_t data = 0;
  // At the normal rate 1200 ms would bring about 13333 data packets, so zero cannot be a chance
  // lull.
  for (const auto& d : r.collectFor(1200ms)) data += d.port == 2368 ? 1 : 0;
  EXPECT_EQ(data, 0u);
  command[101] = 0;
  sendTo(kDevice, 2368, command.data(), command.size());
  ASSERT_TRUE(sim.waitForOutput("operating mode standby -> normal", 3s)) << sim.output();
  r.collectFor(100ms);
  data = 0;
  for (const auto& d : r.collectFor(500ms)) data += d.port == 2368 ? 1 : 0;
  EXPECT_GT(data, test_timing::reachable(3000));
  sim.signal(SIGINT);
  EXPECT_EQ(sim.waitForExit(10s), 0);
}

TEST(SimulatorLive, LostPacketsLeaveCounterGaps) {
  Receiver r({2368});
  ChildProcess sim(simulator({"--duration", "3", "--drop-every", "100", "--echo", "double"}));
  ASSERT_TRUE(sim.waitForOutput("commands on 192.168.1.200:2368", 5s)) << sim.output();
  r.collectFor(300ms);
  std::vector<uint64_t> counters;
  for (const auto& d : r.collectFor(600ms)) {
    if (d.port != 2368) continue;
    uint64_t v = 0;
    // Builds the counter from bytes 1188 to 1193, high byte first: 00 00 00 00 01 02 gives 258.
    for (int i = 0; i < 6; ++i) v = (v << 8) | d.data[1188 + i];
    counters.push_back(v);
    EXPECT_EQ(d.data[1205], 0x02);
  }
  ASSERT_GT(counters.size(), test_timing::reachable(1000));
  size_t gaps = 0;
  for (size_t i = 1; i < counters.size(); ++i) {
    const uint64_t step = counters[i] - counters[i - 1];
    // A step of 1 means neighbours and 2 means one packet missing between them. A duplicate gives
    // 0 and a reordered packet wraps to a huge unsigned value, so both fail.
    EXPECT_TRUE(step == 1 || step == 2) << step;
    gaps += step == 2 ? 1 : 0;
  }
  // One gap per hundred packets, within a third and two more. For 6600 counters that is 66
  // expected and 24 allowed either way, so 42 to 90 pass.
  EXPECT_NEAR(static_cast<double>(gaps), counters.size() / 100.0, counters.size() / 300.0 + 2);
  EXPECT_EQ(sim.waitForExit(10s), 0);
}

TEST(SimulatorLive, RefusesToShareTheHostAddress) {
  ChildProcess sim({TERVANE_KX_SIMULATOR, "--device-ip", "127.0.0.1", "--duration", "1"});
  // Waiting for the exit first means the message is searched for only once the process has ended.
  EXPECT_EQ(sim.waitForExit(10s), 1);
  EXPECT_NE(sim.output().find("must differ"), std::string::npos);
}
