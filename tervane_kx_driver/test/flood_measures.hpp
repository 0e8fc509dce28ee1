// What a flood run reads from the kernel and makes of it, without ROS: the counters of one UDP
// socket and of the namespace's UDP stack, a process's CPU time and resident memory, the frames
// missing from a run of cloud stamps and whether memory stayed flat.
#ifndef TERVANE_DRIVER__TEST__FLOOD_MEASURES_HPP_
#define TERVANE_DRIVER__TEST__FLOOD_MEASURES_HPP_

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace flood {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One socket of /proc/net/udp. The kernel lists only the sockets of the reader's network
// namespace; `drops` counts the datagrams it threw away because the receive queue was full.
struct UdpSocket {
  bool found = false;
  uint64_t rx_queue_bytes = 0;  // memory charged to the receive queue (truesize, not payload)
  uint64_t drops = 0;
};

// The socket bound to `port` on the wildcard address; sockets bound to one address (the
// simulator's command port 2368 on the device address) are not it.
inline UdpSocket udpSocket(const std::string& proc_net_udp, uint16_t port) {
  std::istringstream lines(proc_net_udp);
  std::string line;
  std::getline(lines, line);  // the column names
  char wanted[16];
  std::snprintf(wanted, sizeof(wanted), "00000000:%04X", port);
  while (std::getline(lines, line)) {
    // sl local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ref pointer drops
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, ref,
        pointer, drops;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode >> ref >> pointer >> drops)) {
      continue;
    }
    if (local != wanted) {
      continue;
    }
    UdpSocket socket;
    socket.found = true;
    socket.rx_queue_bytes = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    socket.drops = std::stoull(drops);
    return socket;
  }
  return {};
}

// The Udp line pair of /proc/net/snmp: every UDP socket of the namespace together.
struct UdpTotals {
  bool found = false;
  uint64_t in_datagrams = 0;  // read by the sockets' owners (counted at the read, not the queue)
  uint64_t no_ports = 0;      // arrived for a port nobody had bound
  uint64_t in_errors = 0;
  uint64_t rcvbuf_errors = 0;  // dropped at a full receive queue (also counted in in_errors)
};

inline UdpTotals udpTotals(const std::string& proc_net_snmp) {
  std::istringstream lines(proc_net_snmp);
  std::string names;
  std::string values;
  while (std::getline(lines, names)) {
    if (names.rfind("Udp: ", 0) == 0 && std::getline(lines, values)) {
      break;
    }
    names.clear();
  }
  UdpTotals totals;
  if (names.empty()) {
    return totals;
  }
  std::istringstream name_fields(names.substr(5));
  std::istringstream value_fields(values.substr(5));
  std::string name;
  uint64_t value = 0;
  while (name_fields >> name && value_fields >> value) {
    totals.found = true;
    if (name == "InDatagrams") {
      totals.in_datagrams = value;
    } else if (name == "NoPorts") {
      totals.no_ports = value;
    } else if (name == "InErrors") {
      totals.in_errors = value;
    } else if (name == "RcvbufErrors") {
      totals.rcvbuf_errors = value;
    }
  }
  return totals;
}

// CPU time of every thread of a process so far, exited ones included, in seconds; negative when
// the process is gone.
inline double processCpuSeconds(pid_t pid) {
  clockid_t clock;
  timespec time{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &time) != 0) {
    return -1.0;
  }
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// VmRSS of a process in KiB; 0 when it is gone.
inline uint64_t residentKib(pid_t pid) {
  std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stoull(line.substr(6));
    }
  }
  return 0;
}

// Frames that a run of stamps (seconds, in arrival order) leaves out, for frames that follow
// each other every `period` seconds: a step of about k periods stands for k - 1 frames that
// never arrived. Stamps follow the reception of each frame's closing packet, so they jitter by
// a few milliseconds; a step is rounded to whole periods.
inline int64_t missingFrames(const std::vector<double>& stamps, double period) {
  int64_t missing = 0;
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    const double steps = std::round((stamps[i] - stamps[i - 1]) / period);
    if (steps > 1.0) {
      missing += static_cast<int64_t>(steps) - 1;
    }
  }
  return missing;
}

// Where in the frame the losses fall: a report of a new loss comes with the first packet decoded
// after a gap, so losses that follow the hand-over of a frame show up shortly after its marker.
struct LossPhases {
  std::size_t reports = 0;
  std::size_t near_marker = 0;  // within `window` seconds after the latest marker before it
};

inline LossPhases lossPhases(const std::vector<double>& loss_times, std::vector<double> stamps,
                             double window) {
  std::sort(stamps.begin(), stamps.end());
  LossPhases phases;
  for (const double t : loss_times) {
    ++phases.reports;
    const auto after = std::upper_bound(stamps.begin(), stamps.end(), t);
    if (after != stamps.begin() && t - *(after - 1) <= window) {
      ++phases.near_marker;
    }
  }
  return phases;
}

// Resident memory sampled once a second is flat when the later half of the samples rises above
// the earlier half by no more than the tolerance: the clouds settle at the frame size within a
// few frames, so a rise that outlasts the first half is growth, while the sawtooth of clouds
// handed back and taken again stays within both halves' maxima.
struct MemoryVerdict {
  bool flat = true;
  int64_t rise_kib = 0;  // max of the later half minus max of the earlier half
};

inline MemoryVerdict judgeMemory(const std::vector<uint64_t>& rss_kib, uint64_t tolerance_kib) {
  MemoryVerdict verdict;
  if (rss_kib.size() < 4) {
    return verdict;
  }
  const auto middle = rss_kib.begin() + static_cast<std::ptrdiff_t>(rss_kib.size() / 2);
  const uint64_t earlier = *std::max_element(rss_kib.begin(), middle);
  const uint64_t later = *std::max_element(middle, rss_kib.end());
  verdict.rise_kib = static_cast<int64_t>(later) - static_cast<int64_t>(earlier);
  verdict.flat = verdict.rise_kib <= static_cast<int64_t>(tolerance_kib);
  return verdict;
}

}  // namespace flood

#endif  // TERVANE_DRIVER__TEST__FLOOD_MEASURES_HPP_
