// The pacing and end-of-file rules of every file replay, whatever the file holds (a pcap
// capture, an MCAP recording): read_once, read_fast and repeat_delay, the pace per delivered
// record, the reopening at the end, the stop of the process, the rotation-speed message.
// The file's own reader (ReplayRecords) only finds the next record for its source. ROS-free.
#ifndef TERVANE_DRIVER__REPLAY_LOOP_HPP_
#define TERVANE_DRIVER__REPLAY_LOOP_HPP_

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tervane_driver/log_sink.hpp"
#include "tervane_driver/protocol.hpp"

namespace tervane_driver {

struct ReplayOptions {
  bool read_once = false;     // stop at the end of the file
  bool read_fast = false;     // deliver without pacing
  double repeat_delay = 0.0;  // seconds to wait at the end of the file before replaying it
};

// What the replay needs from its owner. Any hook may be left empty: no pacing, and a plain
// sleep for the pause before a replay.
struct ReplayHooks {
  // Blocks until the next delivery is due; called once per accepted record.
  std::function<void()> pace;
  std::function<void(std::chrono::microseconds)> pause;
};

// A file read record by record for one source.
class ReplayRecords {
 public:
  virtual ~ReplayRecords() = default;

  // false when nothing could ever be delivered (the file is not open, or what picks this
  // source's records could not be built).
  virtual bool ready() const = 0;
  // 1: the next record for this source, whose kPacketSize payload bytes `payload` then points
  // at (valid until the next call). Any other value ends the file: the end, or a read error.
  virtual int nextRecord(const uint8_t*& payload) = 0;
  // Why the file gave nothing for this source, after nextRecord returned `code`.
  virtual std::string endText(int code) = 0;
  // Opens the file again at its first record; false (the reason already reported) when it
  // cannot be opened.
  virtual bool reopen() = 0;
};

// printf-style warning to `log`.
void warnTo(LogSink& log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vwarnTo(LogSink& log, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

class ReplayLoop {
 public:
  static constexpr std::size_t kPacketSize = protocol::kPacketSize;

  // Reports the options that apply, in the replay's fixed order. `log` outlives the loop.
  ReplayLoop(const ReplayOptions& options, ReplayHooks hooks, LogSink& log);

  // Copies the next record of `records` into `data` (kPacketSize bytes). 0: delivered. -1:
  // nothing will come, or the process is stopping (then `data` is left untouched). At the end
  // of the file the replay starts again within the same call unless read_once is set.
  int next(ReplayRecords& records, uint8_t* data);

  LogSink& log() const { return *log_sink; }

 private:
  bool read_once;
  bool read_fast;
  double repeat_delay;
  ReplayHooks hooks;
  LogSink* log_sink;
  bool empty = true;  // nothing delivered since the file was last opened
  int read_end = 0;   // the reader's result at the end or error that ended the file; 0 before
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__REPLAY_LOOP_HPP_
