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
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_bytes.hpp"
#include "tervane_driver/mcap_replay.hpp"
#include "tervane_driver/run_flag.hpp"

namespace {

using tervane_driver::McapReplay;

constexpr std::size_t kOptionBytes = 2;

// The file in memory only, opened by name as one on disk (again at every replay).
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, std::size_t size) {
    fd_ = memfd_create("tervane_fuzz_mcap", MFD_CLOEXEC);
    if (fd_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    std::size_t written = 0;
    while (written < size) {
      const ssize_t n = ::write(fd_, data + written, size - written);
      if (n <= 0) {
        std::perror("write");
        std::abort();
      }
      written += static_cast<std::size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  tervane_fuzz::ByteReader options_reader(data, std::min(size, kOptionBytes));
  const uint8_t options = options_reader.byte();
  const uint8_t counts = options_reader.byte();
  const uint8_t* file = data + std::min(size, kOptionBytes);
  const std::size_t file_size = size - std::min(size, kOptionBytes);
  MemoryFile recording(file, file_size);

  tervane_driver::ReplayOptions replay_options;
  replay_options.read_once = (options & 1) != 0;
  replay_options.read_fast = (options & 32) != 0;
  replay_options.repeat_delay = (options & 16) != 0 ? 0.25 : 0.0;
  const int stop_at_wait = (options & 64) != 0 ? 1 + (counts & 7) : 0;

  int waits = 0;
  int pauses = 0;
  tervane_driver::ReplayHooks hooks;
  // TERVANE_FUZZ_VERBOSE=1 shows the replay's messages, to follow one input.
  static const bool verbose = std::getenv("TERVANE_FUZZ_VERBOSE") != nullptr;
  struct CheckedLog : tervane_driver::LogSink {
    void warning(const std::string& text) override {
      TERVANE_FUZZ_CHECK(!text.empty());
      if (verbose) std::fprintf(stderr, "replay: %s\n", text.c_str());
    }
  };
  static CheckedLog log;
  hooks.pace = [&] {
    ++waits;
    if (waits == stop_at_wait) {
      tervane_driver::flag = 0;
    }
  };
  hooks.pause = [&](std::chrono::microseconds delay) {
    TERVANE_FUZZ_CHECK(delay == std::chrono::microseconds(250000));
    ++pauses;
  };
  const auto stream = (options & 2) != 0 ? tervane_driver::PacketStream::kDeviceInfo
                                         : tervane_driver::PacketStream::kData;
  McapReplay replay(stream, recording.path(), replay_options, hooks, log);

  const int calls = 1 + counts % 32;
  bool finished = false;
  std::array<uint8_t, McapReplay::kPacketSize> packet{};
  for (int i = 0; i < calls; ++i) {
    packet.fill(0xE7);
    const int result = replay.next(packet.data());
    if (verbose) std::fprintf(stderr, "next: %d\n", result);
    TERVANE_FUZZ_CHECK(result == 0 || result == -1);
    if (result == 0) {
      TERVANE_FUZZ_CHECK(!finished);
      TERVANE_FUZZ_CHECK(tervane_driver::flag.load() == 1);
    } else {
      // Nothing is delivered with -1, and nothing half-filled.
      for (uint8_t byte : packet) TERVANE_FUZZ_CHECK(byte == 0xE7);
      finished = finished || replay_options.read_once;
    }
  }
  TERVANE_FUZZ_CHECK(pauses == 0 || replay_options.repeat_delay > 0);
  TERVANE_FUZZ_CHECK(waits == 0 || !replay_options.read_fast);
  tervane_driver::flag = 1;
  return 0;
}
