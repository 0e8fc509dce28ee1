// What the file-replay fuzz targets share: the input's two option bytes, the file in memory,
// the replay's hooks and log checked, and the calls to next() with what holds for any file.
//
// Option byte 0: 1 read_once, 16 a pause before each replay, 32 no pacing, 64 the process
// starts to stop during the n-th wait for pacing (the other bits are the target's); byte 1: how
// many packets are asked for (1 to 32), with bit 64 above its low three bits also give n.
#ifndef TERVANE_DRIVER_FUZZ__FUZZ_REPLAY_HPP_
#define TERVANE_DRIVER_FUZZ__FUZZ_REPLAY_HPP_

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
#include "tervane_driver/log_sink.hpp"
#include "tervane_driver/replay_loop.hpp"
#include "tervane_driver/run_flag.hpp"

namespace tervane_fuzz {

// The file as one that lives in memory only; the replay opens it by name, again at every
// replay, as it would a file on disk.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, std::size_t size) {
    fd_ = memfd_create("tervane_fuzz_replay", MFD_CLOEXEC);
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

// Runs one input: `make(path, options, replay_options, hooks, log)` gives the replay (a
// std::unique_ptr to a type with kPacketSize and next()), `delivered(file, size, packet)` checks
// each packet it delivers against the file.
template <typename Make, typename Delivered>
int fuzzReplay(const uint8_t* data, std::size_t size, Make&& make, Delivered&& delivered) {
  constexpr std::size_t kOptionBytes = 2;
  ByteReader options_reader(data, std::min(size, kOptionBytes));
  const uint8_t options = options_reader.byte();
  const uint8_t counts = options_reader.byte();
  const uint8_t* file = data + std::min(size, kOptionBytes);
  const std::size_t file_size = size - std::min(size, kOptionBytes);
  MemoryFile memory_file(file, file_size);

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
  auto replay = make(memory_file.path(), options, replay_options, hooks, log);
  using Replay = typename decltype(replay)::element_type;

  const int calls = 1 + counts % 32;
  bool finished = false;
  std::array<uint8_t, Replay::kPacketSize> packet{};
  for (int i = 0; i < calls; ++i) {
    packet.fill(0xE7);
    const int result = replay->next(packet.data());
    if (verbose) std::fprintf(stderr, "next: %d\n", result);
    TERVANE_FUZZ_CHECK(result == 0 || result == -1);
    if (result == 0) {
      TERVANE_FUZZ_CHECK(!finished);
      TERVANE_FUZZ_CHECK(tervane_driver::flag.load() == 1);
      delivered(file, file_size, packet);
    } else {
      // Nothing is delivered with -1, and nothing half-filled.
      for (uint8_t byte : packet) TERVANE_FUZZ_CHECK(byte == 0xE7);
      // A replay read only once stays finished.
      finished = finished || replay_options.read_once;
    }
  }
  TERVANE_FUZZ_CHECK(pauses == 0 || replay_options.repeat_delay > 0);
  TERVANE_FUZZ_CHECK(waits == 0 || !replay_options.read_fast);
  tervane_driver::flag = 1;
  return 0;
}

}  // namespace tervane_fuzz

#endif  // TERVANE_DRIVER_FUZZ__FUZZ_REPLAY_HPP_
