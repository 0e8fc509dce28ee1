// Any capture file through the capture replay: the file header and record
// headers as libpcap reads them (both byte orders, the nanosecond form, other
// link types, truncated files and records, any caplen and len), the filter of
// the data port or of the device-information port, and the end of the file
// with read_once or with a replay from the start.
//
// Input: two option bytes, then the file.
//   0  1 read_once, 2 the device-information port (else the data port),
//      4 and 8 the device address (192.168.1.200, none, 127.0.0.1 or one that
//      is no address), 16 a pause before each replay, 32 no pacing, 64 the
//      process starts to stop during the n-th wait for pacing
//   1  how many packets are asked for (1 to 32); with bit 64 above, the low
//      three bits also give n
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "fuzz_replay.hpp"
#include "tervane_driver/pcap_replay.hpp"

namespace {

using tervane_driver::PcapReplay;

const char* deviceAddress(uint8_t options) {
  switch ((options >> 2) & 3) {
    case 0:
      return "192.168.1.200";
    case 1:
      return "";
    case 2:
      return "127.0.0.1";
    default:
      return "192.168.1.x";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  return tervane_fuzz::fuzzReplay(
      data, size,
      [](const std::string& path, uint8_t options, const PcapReplay::Options& replay_options,
         PcapReplay::Hooks hooks, tervane_driver::LogSink& log) {
        const uint16_t port = (options & 2) != 0 ? 2369 : 2368;
        return std::make_unique<PcapReplay>(port, deviceAddress(options), path, replay_options,
                                            std::move(hooks), log);
      },
      [](const uint8_t* file, std::size_t file_size, const auto& packet) {
        // Only what the file holds is delivered, never bytes past a record.
        TERVANE_FUZZ_CHECK(memmem(file, file_size, packet.data(), packet.size()) != nullptr);
      });
}
