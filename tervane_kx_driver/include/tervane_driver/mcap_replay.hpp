// Replay of device packets from an MCAP recording (tervane_record's, or ros2 bag's with the
// MCAP storage) with the capture replay's pacing and end-of-file rules (ReplayLoop). The data
// source takes the messages of the topic tervane_packets, the device-information source those
// of tervane_difop_packets, in any namespace: tervane_kx_driver/msg/TervaneKxPacket in CDR,
// whose data field is the device's packet. ROS-free.
#ifndef TERVANE_DRIVER__MCAP_REPLAY_HPP_
#define TERVANE_DRIVER__MCAP_REPLAY_HPP_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tervane_driver/log_sink.hpp"
#include "tervane_driver/mcap/reader.hpp"
#include "tervane_driver/protocol.hpp"
#include "tervane_driver/replay_loop.hpp"

namespace tervane_driver {

// The device's two streams, each recorded on a topic of its own.
enum class PacketStream { kData, kDeviceInfo };

class McapReplay : private ReplayRecords {
 public:
  static constexpr std::size_t kPacketSize = protocol::kPacketSize;
  static constexpr const char* kPacketType = "tervane_kx_driver/msg/TervaneKxPacket";
  // CDR of the packet message: the encapsulation (4 bytes), the stamp (8), prism_angle (4
  // float64, aligned to 8 after the encapsulation), then the 1206 bytes of data.
  static constexpr std::size_t kDataOffset = 4 + 8 + 4 * 8;

  // The last name segment of the topic each stream is recorded on.
  static const char* topicName(PacketStream stream);
  // True for a path that names an MCAP file (it ends in ".mcap").
  static bool isMcapPath(const std::string& path);

  // Never throws for file conditions, as PcapReplay; the messages go to `log` as warnings.
  McapReplay(PacketStream stream, const std::string& file, const ReplayOptions& options,
             ReplayHooks hooks, LogSink& log = consoleSink());
  ~McapReplay() override = default;

  McapReplay(const McapReplay&) = delete;
  McapReplay& operator=(const McapReplay&) = delete;

  // As PcapReplay::next.
  int next(uint8_t* data) { return loop.next(*this, data); }

 private:
  bool ready() const override { return reader.isOpen(); }
  int nextRecord(const uint8_t*& payload) override;
  std::string endText(int code) override;
  bool reopen() override;
  bool openFile();
  // Whether a channel carries this source's packets; the first such topic is the one replayed.
  bool selected(const mcap::ChannelInfo& channel);

  ReplayLoop loop;
  PacketStream stream;
  std::string file;
  mcap::Reader reader;
  std::string replayed_topic;  // empty until a channel was selected
  bool other_topics_reported = false;
  bool odd_messages_reported = false;
  bool cut_short_reported = false;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__MCAP_REPLAY_HPP_
