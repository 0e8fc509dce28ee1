// Any file through the MCAP replay: the magic, records and chunks as the reader walks them
// (lengths past the end, records cut short, compressed chunks that lie about their sizes or
// their CRC, messages on unknown channels, schemas after channels), the stream's topic, and the
// end of the file with read_once or with a replay from the start.
//
// Input: two option bytes, then the file.
//   0  1 read_once, 2 the device-information stream (else the data stream), 16 a pause before
//      each replay, 32 no pacing, 64 the process starts to stop during the n-th wait for pacing
//   1  how many packets are asked for (1 to 32); with bit 64 above, the low three bits also
//      give n
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "fuzz_replay.hpp"
#include "tervane_driver/mcap_replay.hpp"

using tervane_driver::McapReplay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  return tervane_fuzz::fuzzReplay(
      data, size,
      [](const std::string& path, uint8_t options,
         const tervane_driver::ReplayOptions& replay_options, tervane_driver::ReplayHooks hooks,
         tervane_driver::LogSink& log) {
        const auto stream = (options & 2) != 0 ? tervane_driver::PacketStream::kDeviceInfo
                                               : tervane_driver::PacketStream::kData;
        return std::make_unique<McapReplay>(stream, path, replay_options, std::move(hooks), log);
      },
      [](const uint8_t*, std::size_t, const auto&) {});
}
