// Writes device packets as Ethernet/IPv4/UDP frames into a pcap file (libpcap's own writer), so
// that tcpdump, tshark and the driver's replay read them; the UDP payload starts at byte 42.
#ifndef TERVANE_DRIVER__SIM__PCAP_WRITER_HPP_
#define TERVANE_DRIVER__SIM__PCAP_WRITER_HPP_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tervane_driver/sim/packets.hpp"

struct pcap;
struct pcap_dumper;

namespace tervane_driver {
namespace sim {

struct UdpEndpoint {
  Ipv4 ip{{0, 0, 0, 0}};
  uint16_t port = 0;
};

// The complete Ethernet frame of one UDP datagram (checksums filled in).
std::vector<uint8_t> buildUdpFrame(const UdpEndpoint& source, const UdpEndpoint& destination,
                                   const uint8_t* payload, size_t size, uint16_t ip_id);

class PcapWriter {
 public:
  PcapWriter() = default;
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // Opens (truncates) the file; false with `error()` set when that fails.
  bool open(const std::string& path);
  void write(const UdpEndpoint& source, const UdpEndpoint& destination, const uint8_t* payload,
             size_t size, int64_t seconds, uint32_t microseconds);
  void close();
  const std::string& error() const { return error_; }
  uint64_t written() const { return written_; }

 private:
  pcap* handle_ = nullptr;
  pcap_dumper* dumper_ = nullptr;
  std::string error_;
  uint64_t written_ = 0;
  uint16_t ip_id_ = 0;
};

}  // namespace sim
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__SIM__PCAP_WRITER_HPP_
