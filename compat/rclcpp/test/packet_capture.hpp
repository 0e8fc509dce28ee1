// tcpdump on every interface of a test's own network namespace, read back packet by packet.
#ifndef RCLCPP__TEST__PACKET_CAPTURE_HPP_
#define RCLCPP__TEST__PACKET_CAPTURE_HPP_

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace test_support {

// "127.0.0.1.7411" or "127.0.0.1.7411:" (an address and port as tcpdump -nn prints them).
inline bool isLoopback(std::string endpoint) {
  if (!endpoint.empty() && endpoint.back() == ':') endpoint.pop_back();
  endpoint = endpoint.substr(0, endpoint.rfind('.'));  // drop the port
  return endpoint.rfind("127.", 0) == 0 || endpoint == "::1";
}

inline bool isMulticast(std::string endpoint) {
  const int first = std::atoi(endpoint.c_str());
  return first >= 224 && first <= 239;
}

class PacketCapture {
 public:
  struct Packet {
    std::string line;
    std::string from;  // address.port
    std::string to;
  };

  PacketCapture()
      : dump_("/tmp/packet_capture." + std::to_string(getpid()) + ".txt"),
        log_("/tmp/packet_capture." + std::to_string(getpid()) + ".err") {}

  // Whether tcpdump is listening.
  bool start() {
    tcpdump_ = std::make_unique<Process>(std::vector<std::string>{
        "/bin/sh", "-c", "exec tcpdump -i any -nn -l -q 'udp or tcp' > " + dump_ + " 2> " + log_});
    for (int i = 0; i < 500 && !contains(log_, "listening on"); ++i) usleep(10000);
    return contains(log_, "listening on");
  }

  std::vector<Packet> stop() {
    usleep(300000);  // let the last packets reach the dump
    tcpdump_->signal(SIGINT);
    tcpdump_->wait(std::chrono::seconds(10));
    std::vector<Packet> packets;
    std::ifstream in(dump_);
    // tcpdump -nn -q prints "... IP 127.0.0.1.7411 > 127.0.0.1.7413: UDP, length 60".
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      for (size_t i = 0; i + 3 < w.size(); ++i) {
        if ((w[i] == "IP" || w[i] == "IP6") && w[i + 2] == ">") {
          packets.push_back({line, w[i + 1], w[i + 3]});
          break;
        }
      }
    }
    std::remove(dump_.c_str());
    std::remove(log_.c_str());
    return packets;
  }

 private:
  static bool contains(const std::string& path, const std::string& what) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str().find(what) != std::string::npos;
  }

  std::string dump_;
  std::string log_;
  std::unique_ptr<Process> tcpdump_;
};

}  // namespace test_support

#endif  // RCLCPP__TEST__PACKET_CAPTURE_HPP_
