// tervane_kx_simulator: plays a KX3300 without the hardware.  It renders a synthetic scene into
// the device's data packets and sends them, with a device-information packet every second, over
// UDP to one host address; or it writes the same stream into a pcap file.  In live mode it also
// takes configuration commands on UDP port 2368 and reports the changed settings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "tervane_driver/sim/data_stream.hpp"
#include "tervane_driver/sim/packets.hpp"
#include "tervane_driver/sim/pcap_writer.hpp"
#include "tervane_driver/sim/scene.hpp"

namespace sim = tervane_driver::sim;

namespace {

// Set by the signal handler and polled by the live loop. volatile sig_atomic_t is the type a
// handler may portably write, and setting the flag is all the handler does, because printing or
// closing sockets is not allowed there in general.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// Command-line values before and after checking. Addresses and ports are first kept as text and
// int, so that parseOptions can test them before it copies them into settings; the rest of the
// program uses settings. An empty pcap name selects live mode.
struct Options {
  std::string pcap;
  double duration = -1;  // seconds; negative: pcap 3 s, live until interrupted
  std::string device_ip;
  std::string host_ip;
  int msop_port = 2368;
  int difop_port = 2369;
  sim::DeviceSettings settings;
  sim::StreamOptions stream;
  int64_t start_time = 1704164645;  // pcap only: 2024-01-02 03:04:05 UTC
  bool quiet = false;
};

void usage() {
  std::cout <<
      R"(usage: tervane_kx_simulator [options]

Plays a KX3300 LiDAR: a synthetic scene (ground, walls, boxes, poles) as data packets plus one
device-information packet per second, sent over UDP or written into a pcap file.

Output
  --pcap FILE             write a capture instead of sending (Ethernet/IPv4/UDP frames)
  --duration SEC          seconds of device time (pcap default 3; live default: until Ctrl-C)
  --start-time SEC        pcap only: device time of the first packet, Unix seconds
                          (default 1704164645, 2024-01-02 03:04:05 UTC)
Addresses (live mode sends only to --host-ip)
  --device-ip ADDR        address the device sends from (live default 127.0.0.2,
                          pcap default 192.168.1.200)
  --host-ip ADDR          address the packets go to (live default 127.0.0.1,
                          pcap default 192.168.1.102)
  --msop-port PORT        data port on the host (default 2368)
  --difop-port PORT       device-information port on the host (default 2369)
Device
  --echo single|double    echo mode (default single)
  --correction on|off     the device corrects the angle distortion itself (default off)
  --variant               the device variant (data byte 1204 = 0xC0, non-zero gate word)
  --frame-pair            frame-pair mode: a frame marker every half sweep (byte 231 = 0x40)
  --frame-rate full|half|quarter   sweeps of 10, 5 or 2.5 per second (default full)
  --vertical-unit fine|coarse      0.0025 or 0.01 degrees per vertical unit (default fine;
                          the variant always uses coarse)
  --time-form calendar|seconds     device time stamp form (default calendar)
  --time-source gps|ptp_l2|ntp|ptp_udpv4   reported time source (default gps)
  --no-invalid-data       the device leaves out records without a return
  --standby               start in standby (no data packets)
  --fault-code HEX        four fault-code bytes as eight hex digits (default 00000000)
Stream
  --packet-rate N         data packets per second (default 11111)
  --invalid-fraction F    share of returns lost at random (default 0)
  --drop-every N          lose every N-th data packet (counter gap; default 0, none)
  --seed N                places the boxes and poles, drives the dropouts (default 1)
  --quiet                 no per-second status lines
)";
}

// Fills o and returns false on the first bad argument. Whatever depends on more than one option,
// such as the default addresses, is settled after the loop, so the order of the options does not
// matter.
bool parseOptions(int argc, char** argv, Options& o) {
  // Returns the word after the option and advances i to it, so the loop goes on behind the value;
  // null, with a message, when the command line ends there.
  auto need = [&](int& i) -> const char* {
    if (i + 1 >= argc) {
      std::cerr << "tervane_kx_simulator: " << argv[i] << " needs a value\n";
      return nullptr;
    }
    return argv[++i];
  };
  std::string time_source = "gps";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Declared anew for each argument, together with the helper that fills it, so an option cannot
    // pick up the value of an earlier one. After value() has returned true, v is not null.
    const char* v = nullptr;
    auto value = [&]() -> bool { return (v = need(i)) != nullptr; };
    if (a == "-h" || a == "--help") {
      usage();
      std::exit(0);
    } else if (a == "--pcap") {
      if (!value()) return false;
      o.pcap = v;
    } else if (a == "--duration") {
      if (!value()) return false;
      // A negative duration has the same effect as leaving the option out: 3 s for a capture, no
      // end in live mode.
      o.duration = std::atof(v);
    } else if (a == "--start-time") {
      if (!value()) return false;
      o.start_time = std::atoll(v);
    } else if (a == "--device-ip") {
      if (!value()) return false;
      o.device_ip = v;
    } else if (a == "--host-ip") {
      if (!value()) return false;
      o.host_ip = v;
    } else if (a == "--msop-port") {
      if (!value()) return false;
      // Not checked here: text without a number becomes 0, which the port range test after the
      // loop refuses.
      o.msop_port = std::atoi(v);
    } else if (a == "--difop-port") {
      if (!value()) return false;
      o.difop_port = std::atoi(v);
    } else if (a == "--echo") {
      if (!value()) return false;
      const std::string s = v;
      if (s != "single" && s != "double") return false;
      o.settings.double_echo = s == "double";
    } else if (a == "--correction") {
      if (!value()) return false;
      const std::string s = v;
      if (s != "on" && s != "off") return false;
      o.settings.device_correction = s == "on";
    } else if (a == "--variant") {
      o.settings.variant = true;
    } else if (a == "--frame-pair") {
      o.settings.frame_pair = true;
    } else if (a == "--frame-rate") {
      if (!value()) return false;
      const std::string s = v;
      if (s == "full") {
        o.settings.frame_rate = sim::kStandardRate;
      } else if (s == "half") {
        o.settings.frame_rate = sim::kHalfRate;
      } else if (s == "quarter") {
        o.settings.frame_rate = sim::kQuarterRate;
      } else {
        return false;
      }
    } else if (a == "--vertical-unit") {
      if (!value()) return false;
      const std::string s = v;
      if (s != "fine" && s != "coarse") return false;
      o.settings.fine_vertical = s == "fine";
    } else if (a == "--time-form") {
      if (!value()) return false;
      const std::string s = v;
      if (s != "calendar" && s != "seconds") return false;
      o.settings.seconds_time = s == "seconds";
    } else if (a == "--time-source") {
      if (!value()) return false;
      time_source = v;
    } else if (a == "--no-invalid-data") {
      o.settings.send_invalid = false;
    } else if (a == "--standby") {
      o.settings.standby = true;
    } else if (a == "--fault-code") {
      if (!value()) return false;
      const unsigned long code = std::strtoul(v, nullptr, 16);
      // Splits the number into bytes, highest first: 12AB34CD is stored as 12, AB, 34, CD, with
      // shifts of 24, 16, 8 and 0. Shorter input fills from the right, so 1F gives 00, 00, 00, 1F.
      for (int k = 0; k < 4; ++k) o.settings.fault_code[k] = uint8_t(code >> (8 * (3 - k)));
    } else if (a == "--packet-rate") {
      if (!value()) return false;
      o.stream.packet_rate = std::atof(v);
    } else if (a == "--invalid-fraction") {
      if (!value()) return false;
      o.stream.invalid_fraction = std::atof(v);
    } else if (a == "--drop-every") {
      if (!value()) return false;
      o.stream.drop_every = static_cast<uint32_t>(std::atol(v));
    } else if (a == "--seed") {
      if (!value()) return false;
      o.stream.seed = static_cast<uint32_t>(std::atol(v));
    } else if (a == "--quiet") {
      o.quiet = true;
    } else {
      std::cerr << "tervane_kx_simulator: unknown option " << a << " (try --help)\n";
      return false;
    }
  }
  // Resolved once after the loop, so the default takes the same path as a given value.
  if (time_source == "gps") {
    o.settings.time_source = sim::kGps;
  } else if (time_source == "ptp_l2") {
    o.settings.time_source = sim::kPtpL2;
  } else if (time_source == "ntp") {
    o.settings.time_source = sim::kNtp;
  } else if (time_source == "ptp_udpv4") {
    o.settings.time_source = sim::kPtpUdpV4;
  } else {
    std::cerr << "tervane_kx_simulator: unknown time source " << time_source << "\n";
    return false;
  }
  // The defaults depend on the mode, and --pcap may come after other options, so they can be
  // chosen only now. Live mode falls back to loopback addresses; a capture gets private network
  // addresses.
  if (o.device_ip.empty()) o.device_ip = o.pcap.empty() ? "127.0.0.2" : "192.168.1.200";
  if (o.host_ip.empty()) o.host_ip = o.pcap.empty() ? "127.0.0.1" : "192.168.1.102";
  sim::Ipv4 device{};
  sim::Ipv4 host{};
  if (!sim::parseIpv4(o.device_ip, &device) || !sim::parseIpv4(o.host_ip, &host)) {
    std::cerr << "tervane_kx_simulator: bad address\n";
    return false;
  }
  // Must precede the casts to uint16_t below, where 65536 would silently turn into 0.
  if (o.msop_port < 1 || o.msop_port > 65535 || o.difop_port < 1 || o.difop_port > 65535) {
    std::cerr << "tervane_kx_simulator: bad port\n";
    return false;
  }
  // The rate is a divisor in both run functions, so zero must not get past this point; the negated
  // form also refuses NaN.
  if (!(o.stream.packet_rate > 0)) {
    std::cerr << "tervane_kx_simulator: bad packet rate\n";
    return false;
  }
  // From here on settings is complete: both run functions build the device-information packet from
  // it and take the destination ports from it.
  o.settings.device_ip = device;
  o.settings.destination_ip = host;
  o.settings.msop_port = static_cast<uint16_t>(o.msop_port);
  o.settings.difop_port = static_cast<uint16_t>(o.difop_port);
  return true;
}

// One-line summary of the starting settings, printed by both modes. It reads the options and so
// does not follow later commands.
std::string describe(const Options& o) {
  const sim::DeviceSettings& s = o.settings;
  // to_string writes six decimals, so the first four characters give "10.0" for 10 sweeps and
  // "2.50" for 2.5. The packet rate is cut to a whole number for display only.
  std::string d = std::string(s.double_echo ? "double" : "single") + " echo, correction " +
                  (s.device_correction ? "on" : "off") + (s.variant ? ", variant" : "") +
                  (s.frame_pair ? ", frame pairs" : "") + ", " +
                  std::to_string(s.framesPerSecond()).substr(0, 4) + " sweeps/s, vertical unit " +
                  (s.verticalScale() == 0.0025 ? "0.0025" : "0.01") + " deg, " +
                  std::to_string(static_cast<int>(o.stream.packet_rate)) + " packets/s";
  return d;
}

// Writes the capture in computed device time: nothing waits and no clock is read, so a long
// capture is done as fast as it can be rendered. Returns the exit status.
int runPcap(const Options& o, const sim::Scene& scene) {
  const double duration = o.duration < 0 ? 3.0 : o.duration;
  sim::PcapWriter writer;
  if (!writer.open(o.pcap)) {
    std::cerr << "tervane_kx_simulator: cannot write " << o.pcap << ": " << writer.error() << "\n";
    return 1;
  }
  sim::DataStream stream(scene, o.settings, o.stream);
  // The source ports are fixed, while the destination ports below follow --msop-port and
  // --difop-port.
  const sim::UdpEndpoint data_from{o.settings.device_ip, 2368};
  const sim::UdpEndpoint info_from{o.settings.device_ip, 2369};
  const sim::UdpEndpoint data_to{o.settings.destination_ip, o.settings.msop_port};
  const sim::UdpEndpoint info_to{o.settings.destination_ip, o.settings.difop_port};
  // Built once and written repeatedly, because no commands are taken in this mode and the settings
  // cannot change.
  const sim::Packet info = sim::buildDeviceInfo(o.settings);

  // The number of packet slots, not of packets written: 3 s at 11111 per second are 33333 slots,
  // and dropped or standby packets use up theirs too.
  const int64_t total = static_cast<int64_t>(duration * o.stream.packet_rate);
  const int64_t start_ns = o.start_time * 1000000000LL;
  int64_t next_info_ns = start_ns;
  uint64_t sent = 0;
  uint64_t infos = 0;
  sim::Packet packet{};
  for (int64_t i = 0; i < total; ++i) {
    // Computed from the index each time. The spacing at 11111 packets per second is about 90000.9
    // ns, and adding up a rounded step would drift away from the rate.
    const int64_t t_ns = start_ns + static_cast<int64_t>(i * (1e9 / o.stream.packet_rate));
    // Device information due at or before this data packet goes first, which keeps the times in
    // the file in ascending order; the first one is written at the start time. It is a loop
    // because slow rates leave several due: at 0.5 packets per second, slot 1 at 2 s writes those
    // for 1 s and 2 s.
    while (next_info_ns <= t_ns) {
      writer.write(info_from, info_to, info.data(), info.size(), next_info_ns / 1000000000LL,
                   static_cast<uint32_t>((next_info_ns % 1000000000LL) / 1000));
      next_info_ns += 1000000000LL;
      ++infos;
    }
    const int64_t sec = t_ns / 1000000000LL;
    const uint32_t nsec = static_cast<uint32_t>(t_ns % 1000000000LL);
    // The stream is advanced before standby is looked at, so its own state and marker count go on
    // even when nothing is written. A false result means that this packet is not to be delivered.
    if (!stream.next(packet, sec, nsec)) continue;
    if (o.settings.standby) continue;
    // The capture record takes microseconds, hence the division; the data packet itself was given
    // the full nanoseconds.
    writer.write(data_from, data_to, packet.data(), packet.size(), sec, nsec / 1000);
    ++sent;
  }
  writer.close();
  std::cout << "tervane_kx_simulator: wrote " << o.pcap << ": " << sent << " data packets, "
            << infos << " device-information packets, " << stream.markersSent()
            << " frame markers (" << describe(o) << ")" << std::endl;
  return 0;
}

// Wall-clock time, used for the stamps given to the data packets. It can jump when the system time
// is set, so the schedule does not use it.
int64_t realtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Time base for the schedule, the duration and the status lines; unlike the wall clock it is not
// affected by setting the system time.
int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The port is converted to network byte order, but the address is copied byte for byte, so ip must
// hold the first octet first.
sockaddr_in endpoint(const sim::Ipv4& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr.s_addr, ip.data(), 4);
  return a;
}

// Runs until a signal or the end of the duration. Each pass takes waiting commands, sends device
// information and the data packets that are due, prints the status, and then sleeps until the next
// deadline or the next command. Returns 1 if the socket cannot be set up.
int runLive(const Options& o, const sim::Scene& scene) {
  sim::Ipv4 host{};
  sim::parseIpv4(o.host_ip, &host);
  sim::Ipv4 device{};
  sim::parseIpv4(o.device_ip, &device);
  if (host == device) {
    // The command port 2368 on the device address would swallow the host's data packets.
    std::cerr << "tervane_kx_simulator: the device address must differ from the host address"
              << " (use --device-ip 127.0.0.2 for example)\n";
    return 1;
  }
  // A single socket does everything: it receives the commands and sends both kinds of packet,
  // which therefore leave from the device address and the command port.
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) {
    std::perror("tervane_kx_simulator: socket");
    return 1;
  }
  const int on = 1;
  // Has an effect only if it is set before bind.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Asks for 4 MiB so that a burst finds room in the send buffer; the kernel may grant less, and
  // the program carries on either way.
  const int buffer = 4 << 20;
  setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  sockaddr_in bind_addr = endpoint(device, sim::kCommandPort);
  if (bind(sock, reinterpret_cast<sockaddr*>(&bind_addr), sizeof(bind_addr)) < 0) {
    // Saved at once, because building the message and perror may change errno before it is tested
    // below.
    const int error = errno;
    std::perror(("tervane_kx_simulator: bind " + o.device_ip + ":2368").c_str());
    // The driver holds its data port on every address of the host, and takes it for itself.
    if (error == EADDRINUSE) {
      std::cerr << "tervane_kx_simulator: on one host with the driver, the data port must differ"
                << " from the command port 2368 (e.g. --msop-port 2370 here and"
                << " msop_port:=2370 for the driver)\n";
    }
    close(sock);
    return 1;
  }

  // A working copy that commands change. The options keep the starting values, so the line printed
  // at the start describes the device as configured on the command line.
  sim::DeviceSettings settings = o.settings;
  sim::DataStream stream(scene, settings, o.stream);
  std::cout << "tervane_kx_simulator: device " << o.device_ip << " sending to " << o.host_ip
            << " data port " << settings.msop_port << ", device-information port "
            << settings.difop_port << "; commands on " << o.device_ip << ":2368 (" << describe(o)
            << ")" << std::endl;

  // Wake-ups as close to the packet schedule as the kernel can make them.
  prctl(PR_SET_TIMERSLACK, 1UL);
  const double rate = o.stream.packet_rate;
  // At 11111 packets per second 20 ms are 222 packets, so the floor of 256 applies; at 50000 the
  // limit is 1000.
  const uint64_t burst_limit = std::max<uint64_t>(256, static_cast<uint64_t>(rate * 0.02));
  const int64_t start = monotonicNs();
  // -1 stands for no end and is tested as such wherever end is used.
  const int64_t end = o.duration < 0 ? -1 : start + static_cast<int64_t>(o.duration * 1e9);
  // Due immediately, so the first pass sends device information before any data packet.
  int64_t next_info = start;
  int64_t next_status = start + 1000000000LL;
  uint64_t due_total = 0;  // data packets the schedule has asked for so far
  uint64_t sent = 0;
  uint64_t send_failures = 0;  // data packets the kernel refused; they count as not sent
  uint64_t skipped = 0;        // due while this process was held up, and never made
  uint64_t infos = 0;
  uint64_t sent_status = 0;
  uint64_t commands = 0;
  sim::Packet packet{};
  sim::Packet command{};
  while (!g_stop) {
    // One reading serves the whole pass, so all the deadlines are judged against the same moment.
    const int64_t now = monotonicNs();
    if (end >= 0 && now >= end) break;

    // Commands first, so that the next device-information packet reports them.
    for (;;) {
      // Takes all the waiting datagrams in one go. MSG_DONTWAIT makes recvfrom return a negative
      // value when the queue is empty, which ends the loop without holding up the data packets.
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      uint8_t datagram[2048];
      const ssize_t n = recvfrom(sock, datagram, sizeof(datagram), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) break;
      char from_text[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof(from_text));
      const std::string sender =
          std::string(from_text) + ":" + std::to_string(ntohs(from.sin_port));
      if (!sim::hasCommandHeader(datagram, static_cast<size_t>(n))) {
        std::cout << "tervane_kx_simulator: ignored a " << n << "-byte datagram from " << sender
                  << " (no command header)" << std::endl;
        continue;
      }
      ++commands;
      std::memcpy(command.data(), datagram, command.size());
      // The command is applied to a copy, so that the old and the new addresses can be compared
      // before the copy takes over.
      sim::DeviceSettings changed = settings;
      const auto lines = sim::applyCommand(command, changed);
      if (lines.empty()) {
        std::cout << "tervane_kx_simulator: command from " << sender << ": no change" << std::endl;
      }
      for (const auto& line : lines) {
        std::cout << "tervane_kx_simulator: command from " << sender << ": " << line << std::endl;
      }
      // Packets go to the host address fixed at start, so a new destination changes only what the
      // device reports. New ports are different: both send steps read them from settings, so they
      // take effect from the next packet.
      if (changed.destination_ip != settings.destination_ip) {
        std::cout << "tervane_kx_simulator: (still sending to " << o.host_ip
                  << "; the new destination is only reported)" << std::endl;
      }
      if (changed.device_ip != settings.device_ip) {
        std::cout << "tervane_kx_simulator: (still sending from " << o.device_ip
                  << "; the new device address is only reported)" << std::endl;
      }
      // Both copies must change together: settings feeds the device information, the ports and the
      // standby test, while the stream works from its own.
      settings = changed;
      stream.setSettings(settings);
    }

    if (now >= next_info) {
      const sim::Packet info = sim::buildDeviceInfo(settings);
      const sockaddr_in to = endpoint(host, settings.difop_port);
      if (sendto(sock, info.data(), info.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof(to)) == static_cast<ssize_t>(info.size())) {
        ++infos;
      }
      // Advances in fixed steps from the start, whether or not the send succeeded. After a long
      // stall one packet is sent per pass until the schedule has caught up, because a deadline in
      // the past also cancels the sleep.
      next_info += 1000000000LL;
    }

    // Data packets due by now, at most a short burst after a stall: 256 packets, or 20 ms of
    // them at rates above the device's.
    const uint64_t due = static_cast<uint64_t>((now - start) * 1e-9 * rate);
    // Gives up the oldest part of a backlog. With a limit of 256, due_total at 1000 and due at
    // 12111, 10855 packets are counted as skipped, due_total moves to 11855, and the loop below
    // handles the remaining 256.
    if (due > due_total + burst_limit) {
      skipped += due - burst_limit - due_total;
      due_total = due - burst_limit;
    }
    const sockaddr_in data_to = endpoint(host, settings.msop_port);
    while (due_total < due) {
      // Counted before the outcome is known: undelivered, standby and refused packets use up their
      // slot, so none of them is tried again and the rate holds.
      ++due_total;
      // Read for each packet and not once per burst, so packets sent back to back still carry
      // their own times.
      const int64_t t = realtimeNs();
      const bool deliver =
          stream.next(packet, t / 1000000000LL, static_cast<uint32_t>(t % 1000000000LL));
      // next() has already run here, so the stream advances through standby as it does in the
      // capture mode.
      if (!deliver || settings.standby) continue;
      if (sendto(sock, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&data_to),
                 sizeof(data_to)) == static_cast<ssize_t>(packet.size())) {
        ++sent;
      } else {
        ++send_failures;
      }
    }

    if (now >= next_status) {
      if (!o.quiet) {
        std::cout << "tervane_kx_simulator: " << (sent - sent_status) << " data packets/s, "
                  << stream.markersSent() << " frame markers, " << commands << " commands"
                  << (settings.standby ? " (standby)" : "") << std::endl;
      }
      // Moved on even with --quiet, together with the deadline, which would otherwise stay in the
      // past and keep the loop from sleeping.
      sent_status = sent;
      next_status += 1000000000LL;
    }

    // Sleep until the next data packet is due, or a command comes: packets leave one at a time
    // at the device's spacing where the host's timers allow it, and a few at a time at rates
    // above what one wake-up per packet can follow.
    int64_t wake = start + static_cast<int64_t>(static_cast<double>(due_total + 1) * 1e9 / rate);
    // In standby nothing is sent; the schedule only has to be looked at now and then.
    if (settings.standby) wake = std::max<int64_t>(wake, now + 1000000LL);
    // Packet k is due at k / rate after the start: with due_total at 99 and 11111 per second, the
    // 100th comes at about 9.0 ms. The earlier of this and the other deadlines wins, so neither
    // device information nor a status line is late at low packet rates.
    wake = std::min({wake, next_info, next_status});
    if (end >= 0) wake = std::min(wake, end);
    // The clock is read again because the pass itself took time. Zero or less means that something
    // is already due, and the loop goes round without sleeping.
    const int64_t wait_ns = wake - monotonicNs();
    if (wait_ns > 0) {
      pollfd pfd{sock, POLLIN, 0};
      const timespec wait{static_cast<time_t>(wait_ns / 1000000000LL),
                          static_cast<long>(wait_ns % 1000000000LL)};
      // ppoll takes nanoseconds, where poll could not wait less than a millisecond, far more than
      // the 90 µs between packets. The result is ignored on purpose: a command, a timeout or a
      // signal all lead back to the top, where g_stop, the socket and the deadlines are checked
      // again.
      ppoll(&pfd, 1, &wait, nullptr);
    }
  }
  close(sock);
  std::cout << "tervane_kx_simulator: stopped after " << sent << " data packets and " << commands
            << " commands" << std::endl;
  // The totals a load test compares with what the host received.
  std::cout << "tervane_kx_simulator: totals: " << sent << " data packets sent, " << send_failures
            << " refused, " << infos << " device-information packets, " << stream.markersSent()
            << " frame markers, " << stream.packetsMade() << " data packets made, " << skipped
            << " skipped behind schedule" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, o)) {
    std::cerr << "tervane_kx_simulator: bad arguments (try --help)\n";
    return 2;
  }
  // Installed before either mode starts, so that Ctrl-C or a termination request lets the live
  // loop finish its pass and print the totals.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // Lives in main for the whole run, since the run functions take it by reference and build their
  // data stream on it.
  const sim::Scene scene = sim::Scene::standard(o.stream.seed);
  return o.pcap.empty() ? runLive(o, scene) : runPcap(o, scene);
}
