#include "tervane_driver/replay_loop.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "tervane_driver/run_flag.hpp"

namespace tervane_driver {

namespace {

// The rotation speed is worth one message per process, not one per source.
std::atomic<bool> rpm_reported{false};

// Longer than anyone waits between two replays, short enough to stay a
// finite count of microseconds.
constexpr double kLongestRepeatDelay = 1e9;

}  // namespace

void vwarnTo(LogSink& log, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  log.warning(text);
}

void warnTo(LogSink& log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwarnTo(log, format, args);
  va_end(args);
}

ReplayLoop::ReplayLoop(const ReplayOptions& options, ReplayHooks hooks, LogSink& log)
    : read_once(options.read_once),
      read_fast(options.read_fast),
      repeat_delay(options.repeat_delay),
      hooks(std::move(hooks)),
      log_sink(&log) {
  if (read_once) {
    warnTo(log, "Read input file only once.");
  }
  if (read_fast) {
    warnTo(log, "Read input file as quickly as possible.");
  }
  if (repeat_delay > 0) {
    warnTo(log, "Delay %.3f seconds before repeating input file.", repeat_delay);
  }
}

int ReplayLoop::next(ReplayRecords& records, uint8_t* data) {
  // Without a file, or without what picks this source's records, there is nothing that could
  // be delivered.
  if (!records.ready()) {
    return -1;
  }
  while (processRunning()) {
    const uint8_t* payload = nullptr;
    // After a read error the reader's position may lie inside a record, and what follows it
    // would be taken for records: the file ends at the first error or end met, for this call
    // and every later one until it is opened again.
    const int result = read_end != 0 ? read_end : records.nextRecord(payload);
    if (result == 1) {
      if (!read_fast && hooks.pace) {
        hooks.pace();
        // The process may have begun to stop during the wait.
        if (!processRunning()) {
          return -1;
        }
      }
      std::memcpy(data, payload, kPacketSize);
      if (protocol::hasExactDeviceInfoHeader(data) && !rpm_reported.exchange(true)) {
        warnTo(*log_sink, "lidar rpm: %d", protocol::readU16(data + protocol::kRpmOffset));
      }
      empty = false;
      return 0;
    }

    // An error and the end of the file are handled alike.
    read_end = result;
    if (empty) {
      warnTo(*log_sink, "Error %d reading tervane packet: %s", result,
             records.endText(result).c_str());
      return -1;
    }
    if (read_once) {
      warnTo(*log_sink, "end of file reached -- done reading.");
      return -1;
    }
    if (repeat_delay > 0) {
      warnTo(*log_sink, "end of file reached -- delaying %.3f seconds.", repeat_delay);
      const auto delay = std::chrono::microseconds(
          std::llround(std::min(repeat_delay, kLongestRepeatDelay) * 1e6));
      if (hooks.pause) {
        hooks.pause(delay);
      } else {
        std::this_thread::sleep_for(delay);
      }
      // The pause ends early when the process begins to stop.
      if (!processRunning()) {
        return -1;
      }
    }
    warnTo(*log_sink, "replaying tervane dump file");
    if (!records.reopen()) {
      return -1;
    }
    empty = true;
    read_end = 0;
  }
  return -1;
}

}  // namespace tervane_driver
