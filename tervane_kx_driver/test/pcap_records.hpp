// Capture files for the tests: the simulator's Ethernet/IPv4/UDP frames, with
// the UDP payload at byte 42, from any host and port, records cut short on
// request, and payloads that tell each record apart.
#ifndef TERVANE_DRIVER_TEST__PCAP_RECORDS_HPP_
#define TERVANE_DRIVER_TEST__PCAP_RECORDS_HPP_

#include <pcap/pcap.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tervane_driver/sim/packets.hpp"
#include "tervane_driver/sim/pcap_writer.hpp"

namespace pcap_records {

using tervane_driver::protocol::kPacketSize;

struct Record {
  std::string src_ip;
  uint16_t dst_port;
  std::vector<uint8_t> payload;
  // Bytes of the frame kept in the file; 0 keeps the whole frame.
  uint32_t caplen = 0;
  uint16_t src_port = 2368;
  std::string dst_ip = "192.168.1.102";
};

// A payload whose every byte depends on `tag`, so that two records never
// share one; byte 0 is the tag itself.
inline std::vector<uint8_t> payload(uint8_t tag, std::size_t size = kPacketSize) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(tag * 31 + i * 7);
  }
  bytes[0] = tag;
  return bytes;
}

inline std::vector<uint8_t> frame(const Record& record) {
  tervane_driver::sim::UdpEndpoint source{{}, record.src_port};
  tervane_driver::sim::UdpEndpoint destination{{}, record.dst_port};
  if (!tervane_driver::sim::parseIpv4(record.src_ip, &source.ip) ||
      !tervane_driver::sim::parseIpv4(record.dst_ip, &destination.ip)) {
    throw std::invalid_argument("not an IPv4 address");
  }
  return tervane_driver::sim::buildUdpFrame(source, destination, record.payload.data(),
                                            record.payload.size(), 0);
}

// `link_type` only labels the file: the frames are Ethernet frames whatever it says.
inline void write(const std::string& path, const std::vector<Record>& records,
                  int link_type = DLT_EN10MB) {
  pcap_t* dead = pcap_open_dead(link_type, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    pcap_close(dead);
    throw std::runtime_error("cannot write " + path);
  }
  uint32_t seconds = 1700000000;
  for (const Record& record : records) {
    const std::vector<uint8_t> bytes = frame(record);
    pcap_pkthdr header{};
    header.ts.tv_sec = seconds++;
    header.len = static_cast<uint32_t>(bytes.size());
    header.caplen = record.caplen != 0 ? record.caplen : header.len;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, bytes.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

}  // namespace pcap_records

#endif  // TERVANE_DRIVER_TEST__PCAP_RECORDS_HPP_
