// The schedule of a paced replay: one delivery every 1/rate seconds, slept to in batches. A
// sleep and its wake-up cost more than decoding a packet, so rather than sleeping to each
// delivery the replay sleeps to the last of the deliveries due within kBatchInterval and hands
// those on at once; each keeps the time it was due, so packet times keep the schedule's spacing.
// Without ROS: InputPCAP sleeps through the node's runtime, tests drive it directly.
#ifndef TERVANE_DRIVER__BATCH_PACER_HPP_
#define TERVANE_DRIVER__BATCH_PACER_HPP_

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

namespace tervane_driver {

class BatchPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest a delivery waits past its time for the others of its batch.
  static constexpr std::chrono::microseconds kBatchInterval{700};
  // A replay held up for longer than this (a stalled process) starts a new schedule rather than
  // catching up; anything shorter, a late wake-up above all, is caught up, so that the replay
  // keeps its rate.
  static constexpr std::chrono::milliseconds kLongestCatchUp{20};

  // `rate` in deliveries per second (at least 1). The schedule starts now: the first delivery
  // is due one period from now.
  explicit BatchPacer(double rate)
      : period_(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate))),
        batch_span_(period_ * (period_.count() > 0 ? kBatchInterval / period_ : 0)),
        next_due_(Clock::now() + period_) {
    markClocks(Clock::now());
  }

  // Takes the next delivery off the schedule: the time to sleep to before it is handed on, if
  // any (the last delivery due in the batch it begins), none when it is due already. A delivery
  // more than kLongestCatchUp (or a period, if longer) late begins a new schedule from now, as
  // rclcpp::Rate does after a period, rather than a burst that catches up.
  std::optional<Clock::time_point> next() {
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = next_due_;
    next_due_ += period_;
    if (now < due) {
      markClocks(now);
      due_ = due;
      return due + batch_span_;
    }
    if (now - due > std::max<Clock::duration>(kLongestCatchUp, batch_span_ + period_)) {
      markClocks(now);
      due_ = now;
      next_due_ = now + period_;
      return std::nullopt;
    }
    due_ = due;
    return std::nullopt;
  }

  // When the delivery last taken by next() was due, in nanoseconds of the system clock since
  // 1970.
  int64_t dueNanoseconds() const {
    return system_at_mark_ns_ +
           std::chrono::duration_cast<std::chrono::nanoseconds>(due_ - steady_at_mark_).count();
  }

  Clock::duration period() const { return period_; }

 private:
  // The two clocks read together, to give the schedule's steady times as system times.
  void markClocks(Clock::time_point now) {
    steady_at_mark_ = now;
    system_at_mark_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  }

  Clock::duration period_;
  Clock::duration batch_span_;  // whole periods, at most kBatchInterval
  Clock::time_point next_due_;
  Clock::time_point due_{};
  Clock::time_point steady_at_mark_{};
  int64_t system_at_mark_ns_ = 0;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__BATCH_PACER_HPP_
