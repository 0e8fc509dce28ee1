// Replay of device packets from a capture file, without any ROS dependency:
// InputPCAP wraps it for the node (log sink, rate object), and tests drive it
// directly. The pacing and end-of-file rules are the ReplayLoop's.
#ifndef TERVANE_DRIVER__PCAP_REPLAY_HPP_
#define TERVANE_DRIVER__PCAP_REPLAY_HPP_

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tervane_driver/log_sink.hpp"
#include "tervane_driver/protocol.hpp"
#include "tervane_driver/replay_loop.hpp"

namespace tervane_driver {

class PcapReplay : private ReplayRecords {
 public:
  static constexpr std::size_t kPacketSize = protocol::kPacketSize;
  // Ethernet (14), IPv4 without options (20) and UDP (8) headers.
  static constexpr std::size_t kPayloadOffset = 42;
  static constexpr std::size_t kRecordSize = kPayloadOffset + kPacketSize;
  // The capture file's stdio buffer.
  static constexpr std::size_t kReadBufferSize = 64 * 1024;

  using Options = ReplayOptions;
  using Hooks = ReplayHooks;

  // Never throws for file conditions: a file that cannot be opened, or a
  // filter that is needed (a device address is given) and cannot be built,
  // leaves a replay whose every read returns -1. A device address with
  // leading zeros is read as decimal. The messages go to `log` as warnings
  // (the console sink drops them); `log` outlives the replay.
  PcapReplay(uint16_t port, const std::string& device_ip, const std::string& pcap_file,
             const Options& options, Hooks hooks, LogSink& log = consoleSink());
  ~PcapReplay() override;

  PcapReplay(const PcapReplay&) = delete;
  PcapReplay& operator=(const PcapReplay&) = delete;

  // Copies the payload of the next record from the device to this port into
  // `data` (kPacketSize bytes). 0: delivered. -1: nothing will come, or the
  // process is stopping (then `data` is left untouched). At the end of the
  // file the replay starts again within the same call unless read_once is set.
  int next(uint8_t* data) { return loop.next(*this, data); }

 private:
  bool ready() const override;
  int nextRecord(const uint8_t*& payload) override;
  std::string endText(int code) override;
  bool reopen() override;

  bool openFile();
  void buildFilter();
  std::string noMatchText() const;
  void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));

  ReplayLoop loop;
  uint16_t port;
  std::string device_ip;
  std::string pcap_file;
  // The file is closed (in the destructor, or before a reopening) while this
  // buffer still exists.
  std::unique_ptr<char[]> read_buffer;

  pcap_t* pcap_handle = nullptr;
  bpf_program packet_filter{};
  std::string filter_expression;  // empty while no filter is compiled
  bool filter_compiled = false;   // packet_filter holds a program to free
  bool filter_ready = false;      // the filter this source needs, if any, is there
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  bool short_record_reported = false;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__PCAP_REPLAY_HPP_
