// Device-information packets through the node's device-information loop, and
// the nine configuration services called with any request values and texts,
// each starting from whatever packet the loop has stored. A socket on
// 127.0.0.1:2368 plays the device and receives the commands, so every answer
// is checked against what actually went out.
//
// Input: one settings byte (1 device time stamps, 2 report the time source),
// then operations, each an operation byte and its operands:
//   0      a whole device-information packet (1206 bytes) arrives
//   1      the last packet arrives again with up to 7 bytes changed (for each,
//          a 16-bit offset and the new byte)
//   2      the last packet arrives again, after one "nothing this time"
//   3-11   one service call: data ip, destination ip (texts), data port, dev
//          port (int32), time service (two texts), frame rate, invalid data
//          (int32), standby mode, angle distortion correction (int8)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_bytes.hpp"
#include "fuzz_node.hpp"
#include "node_test_peer.hpp"
#include "packet_builder.hpp"
#include "tervane_driver/config_command.hpp"
#include "tervane_driver/device_info.hpp"

namespace {

namespace srv = tervane_kx_driver::srv;
using Packet = std::array<uint8_t, tervane_fuzz::kPacketSize>;
using tervane_fuzz::ByteReader;
using tervane_fuzz::tervaneDriver;

constexpr int kMaxOperations = 64;

// Receives the node's commands as the device would, on its command port.
class CommandReceiver {
 public:
  CommandReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(tervane_driver::config::kCommandPort);
    ::inet_pton(AF_INET, tervane_fuzz::kDeviceAddress, &address.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      std::perror("cannot receive the commands on 127.0.0.1:2368");
      std::exit(2);
    }
  }

  // Every datagram waiting; loopback has delivered a datagram by the time its
  // send returns.
  std::vector<std::vector<uint8_t>> takeAll() {
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0) {
        return datagrams;
      }
      datagrams.emplace_back(buffer.begin(), buffer.begin() + n);
    }
  }

 private:
  int fd_ = -1;
};

struct Fixture {
  tervaneDriver* node;
  std::shared_ptr<tervane_fuzz::ScriptedInput> source;
  CommandReceiver device;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    made->node = tervane_fuzz::wiredNode({});
    made->source = std::make_shared<tervane_fuzz::ScriptedInput>();
    tervane_driver::internals(*made->node).difop_input = made->source;
    return made;
  }();
  return *f;
}

// A plausible packet to change bytes of before any whole one has arrived: the
// device at 192.168.1.200 sending to 192.168.1.102, ports 2368 and 2369.
Packet firstTemplate() {
  return tervane_driver::testing::DeviceInfoBuilder()
      .deviceIp({192, 168, 1, 200})
      .destinationIp({192, 168, 1, 102})
      .ports(2368, 2369)
      .bytes;
}

// The loop keeps a packet with a good header, with the status values it
// carries, and drops any other without a trace.
void deliver(Fixture& f, const Packet& packet, bool answer_again) {
  namespace di = tervane_driver::device_info;
  tervaneDriver& node = *f.node;
  const Packet stored_before = node.difopSnapshot();
  const bool ready_before = internals(node).difop_ready;
  const bool pair_before = internals(node).path.frame_pair_mode;
  const int32_t pair_report_before = internals(node).frame_pair_report;
  const double scale_before = internals(node).path.vertical_angle_scale;
  const int32_t gate_before = internals(node).difop_gate_word;

  f.source->load({packet.data()}, answer_again);
  node.difopPoll();
  TERVANE_FUZZ_CHECK(f.source->delivered() == 1);

  if (di::hasDifopHeader(packet.data())) {
    TERVANE_FUZZ_CHECK(node.difopSnapshot() == packet);
    TERVANE_FUZZ_CHECK(internals(node).difop_ready);
    TERVANE_FUZZ_CHECK(internals(node).difop_gate_word == packet[184] * 256 + packet[185]);
    // Frame-pair mode is what the packet reports when the packet before reported the same or
    // there was none; otherwise it stays.
    const bool pair_reported = di::marksFramePair(packet.data());
    if (pair_report_before < 0 || (pair_report_before == 1) == pair_reported) {
      TERVANE_FUZZ_CHECK(internals(node).path.frame_pair_mode == pair_reported);
    } else {
      TERVANE_FUZZ_CHECK(internals(node).path.frame_pair_mode == pair_before);
    }
    TERVANE_FUZZ_CHECK(internals(node).frame_pair_report == (pair_reported ? 1 : 0));
    const double scale = internals(node).path.vertical_angle_scale;
    TERVANE_FUZZ_CHECK(scale == 0.0025 || scale == 0.01);
    TERVANE_FUZZ_CHECK(internals(node).vertical_scale_known);
  } else {
    TERVANE_FUZZ_CHECK(node.difopSnapshot() == stored_before);
    TERVANE_FUZZ_CHECK(internals(node).difop_ready == ready_before);
    TERVANE_FUZZ_CHECK(internals(node).path.frame_pair_mode == pair_before);
    TERVANE_FUZZ_CHECK(internals(node).frame_pair_report == pair_report_before);
    TERVANE_FUZZ_CHECK(internals(node).path.vertical_angle_scale == scale_before);
    TERVANE_FUZZ_CHECK(internals(node).difop_gate_word == gate_before);
  }
}

// Four decimal numbers of at most three digits, each 0 to 255, joined by dots:
// what an accepted address text must have been, written independently of the
// node's own check.
bool parseAddress(const std::string& text, std::array<uint8_t, 4>& out) {
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    out[part] = static_cast<uint8_t>(value);
  }
  return at == text.size();
}

// What one service may change in the stored packet besides the header.
struct Field {
  std::size_t offset;
  std::size_t width;
};

// One call: `call` runs the handler and returns {its return value, result}.
// A command goes out exactly when the answer says so; it is the stored packet
// with the command header and only `fields` changed, and `check_fields` judges
// the new values. A network command uses up the stored packet.
template <typename Call, typename CheckFields>
void serviceCall(Fixture& f, bool network, std::vector<Field> fields, Call&& call,
                 CheckFields&& check_fields) {
  namespace cfg = tervane_driver::config;
  tervaneDriver& node = *f.node;
  const Packet stored = node.difopSnapshot();
  const bool ready_before = internals(node).difop_ready;

  const std::pair<bool, bool> answer = call(node);
  TERVANE_FUZZ_CHECK(answer.first == answer.second);
  const auto sent = f.device.takeAll();
  TERVANE_FUZZ_CHECK(sent.size() == (answer.second ? 1u : 0u));
  TERVANE_FUZZ_CHECK(node.difopSnapshot() == stored);
  if (!answer.second) {
    return;
  }
  TERVANE_FUZZ_CHECK(ready_before && cfg::hasDeviceHeader(stored.data()));
  TERVANE_FUZZ_CHECK(internals(node).difop_ready == !network);
  const std::vector<uint8_t>& command = sent[0];
  TERVANE_FUZZ_CHECK(command.size() == cfg::kPacketSize);
  for (std::size_t i = 0; i < cfg::kCommandHeader.size(); ++i) {
    TERVANE_FUZZ_CHECK(command[i] == cfg::kCommandHeader[i]);
  }
  std::vector<bool> changeable(cfg::kPacketSize, false);
  for (const Field& field : fields) {
    for (std::size_t i = 0; i < field.width; ++i) changeable[field.offset + i] = true;
  }
  for (std::size_t i = cfg::kCommandHeader.size(); i < cfg::kPacketSize; ++i) {
    TERVANE_FUZZ_CHECK(changeable[i] || command[i] == stored[i]);
  }
  check_fields(command.data(), stored.data());
}

template <typename Srv, typename Fill>
std::pair<bool, bool> callHandler(
    tervaneDriver& node,
    bool (tervaneDriver::*handler)(std::shared_ptr<typename Srv::Request>,
                                   std::shared_ptr<typename Srv::Response>),
    Fill&& fill) {
  auto request = std::make_shared<typename Srv::Request>();
  auto response = std::make_shared<typename Srv::Response>();
  fill(*request);
  // A handler must answer whatever the response held before.
  response->result = true;
  const bool returned = (node.*handler)(request, response);
  return {returned, response->result};
}

void addressService(Fixture& f, bool data_ip, const std::string& text) {
  const std::size_t offset = data_ip ? 10 : 14;
  const std::size_t other = data_ip ? 14 : 10;
  serviceCall(
      f, true, {{offset, 4}},
      [&](tervaneDriver& node) {
        return data_ip ? callHandler<srv::DataIp>(node, &tervaneDriver::setDataIp,
                                                  [&](auto& r) { r.data_ip = text; })
                       : callHandler<srv::DestinationIp>(node, &tervaneDriver::setDestinationIp,
                                                         [&](auto& r) { r.destination_ip = text; });
      },
      [&](const uint8_t* command, const uint8_t* stored) {
        std::array<uint8_t, 4> address{};
        TERVANE_FUZZ_CHECK(parseAddress(text, address));
        TERVANE_FUZZ_CHECK(address[0] != 0 && address[0] != 127 && address[0] < 240);
        for (int i = 0; i < 4; ++i) TERVANE_FUZZ_CHECK(command[offset + i] == address[i]);
        TERVANE_FUZZ_CHECK(text != tervane_driver::config::addressText(stored, other));
      });
}

void portService(Fixture& f, bool data_port, int32_t value) {
  const std::size_t offset = data_port ? 24 : 26;
  const std::size_t other = data_port ? 26 : 24;
  serviceCall(
      f, true, {{offset, 2}},
      [&](tervaneDriver& node) {
        return data_port ? callHandler<srv::DataPort>(node, &tervaneDriver::setDataPort,
                                                      [&](auto& r) { r.data_port = value; })
                         : callHandler<srv::DevPort>(node, &tervaneDriver::setDevPort,
                                                     [&](auto& r) { r.dev_port = value; });
      },
      [&](const uint8_t* command, const uint8_t* stored) {
        TERVANE_FUZZ_CHECK(value >= 1025 && value <= 65535);
        TERVANE_FUZZ_CHECK(tervane_driver::config::readPort(command, offset) == value);
        TERVANE_FUZZ_CHECK(value != tervane_driver::config::readPort(stored, other));
      });
}

void timeService(Fixture& f, const std::string& mode, const std::string& ntp) {
  serviceCall(
      f, true, {{44, 1}, {28, 4}},
      [&](tervaneDriver& node) {
        return callHandler<srv::TimeService>(node, &tervaneDriver::setTimeService, [&](auto& r) {
          r.time_service_mode = mode;
          r.ntp_ip = ntp;
        });
      },
      [&](const uint8_t* command, const uint8_t* stored) {
        std::string lower = mode;
        for (char& c : lower) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        const char* const modes[] = {"gps", "ptp_l2", "ntp", "ptp_udpv4"};
        int code = -1;
        for (int i = 0; i < 4; ++i) {
          if (lower == modes[i]) code = i;
        }
        TERVANE_FUZZ_CHECK(code >= 0 && command[44] == code);
        std::array<uint8_t, 4> server{};
        for (int i = 0; i < 4; ++i) server[i] = stored[28 + i];
        if (code == 2) {
          TERVANE_FUZZ_CHECK(parseAddress(ntp, server));
        }
        for (int i = 0; i < 4; ++i) TERVANE_FUZZ_CHECK(command[28 + i] == server[i]);
      });
}

// The accepted values of an operating-mode service and the byte each becomes.
struct ModeTable {
  std::size_t offset;
  std::vector<std::pair<int32_t, uint8_t>> accepted;
};

template <typename Srv, typename Value>
void modeService(Fixture& f, const ModeTable& table,
                 bool (tervaneDriver::*handler)(std::shared_ptr<typename Srv::Request>,
                                                std::shared_ptr<typename Srv::Response>),
                 Value Srv::Request::*field, Value value) {
  serviceCall(
      f, false, {{table.offset, 1}},
      [&](tervaneDriver& node) {
        return callHandler<Srv>(node, handler, [&](auto& r) { r.*field = value; });
      },
      [&](const uint8_t* command, const uint8_t*) {
        bool found = false;
        for (const auto& [accepted, code] : table.accepted) {
          if (accepted == value) {
            found = true;
            TERVANE_FUZZ_CHECK(command[table.offset] == code);
          }
        }
        TERVANE_FUZZ_CHECK(found);
      });
}

const ModeTable kFrameRate{100, {{0, 0}, {50, 1}, {25, 2}}};
const ModeTable kInvalidData{87, {{0, 0x00}, {1, 0xAA}}};
const ModeTable kStandby{101, {{0, 0}, {1, 1}}};
const ModeTable kAngleCorrection{45, {{0, 0}, {1, 1}}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  tervaneDriver& node = *f.node;
  ByteReader input(data, size);

  // A node that has just started.
  const uint8_t settings = input.byte();
  internals(node).time_synchronization = (settings & 1) != 0;
  internals(node).output_time_source = (settings & 2) != 0;
  {
    std::lock_guard<std::mutex> lock(internals(node).difop_mutex);
    internals(node).difop_data.fill(0);
    internals(node).difop_ready = false;
  }
  internals(node).path.frame_pair_mode = false;
  internals(node).frame_pair_report = -1;
  internals(node).path.vertical_angle_scale = 0.01;
  internals(node).vertical_scale_known = false;
  internals(node).difop_gate_word = -1;
  f.device.takeAll();

  Packet last = firstTemplate();
  for (int operation = 0; operation < kMaxOperations && !input.empty(); ++operation) {
    switch (input.byte() % 12) {
      case 0:
        last.fill(0);
        input.copy(last.data(), last.size());
        deliver(f, last, false);
        break;
      case 1: {
        const int changes = input.byte() % 8;
        for (int i = 0; i < changes; ++i) {
          const std::size_t offset = input.value<uint16_t>() % last.size();
          last[offset] = input.byte();
        }
        deliver(f, last, false);
        break;
      }
      case 2:
        deliver(f, last, true);
        break;
      case 3:
        addressService(f, true, input.text(24));
        break;
      case 4:
        addressService(f, false, input.text(24));
        break;
      case 5:
        portService(f, true, input.value<int32_t>());
        break;
      case 6:
        portService(f, false, input.value<int32_t>());
        break;
      case 7: {
        const std::string mode = input.text(16);
        const std::string ntp = input.text(24);
        timeService(f, mode, ntp);
        break;
      }
      case 8:
        modeService<srv::FrameRate>(f, kFrameRate, &tervaneDriver::setFrameRate,
                                    &srv::FrameRate::Request::frame_rate, input.value<int32_t>());
        break;
      case 9:
        modeService<srv::InvalidData>(f, kInvalidData, &tervaneDriver::setInvalidData,
                                      &srv::InvalidData::Request::invalid_data,
                                      input.value<int32_t>());
        break;
      case 10:
        modeService<srv::StandbyMode>(f, kStandby, &tervaneDriver::setStandbyMode,
                                      &srv::StandbyMode::Request::standby_mode,
                                      input.value<int8_t>());
        break;
      case 11:
        modeService<srv::AngleDistortionCorrection>(
            f, kAngleCorrection, &tervaneDriver::setAngleDistortionCorrection,
            &srv::AngleDistortionCorrection::Request::angle_distortion_correction,
            input.value<int8_t>());
        break;
    }
  }
  return 0;
}
