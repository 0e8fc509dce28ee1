// Fast-DDS leaves its shared-memory files behind when a process dies without closing its
// participant (SIGKILL, _exit, a crash): a segment and its lock file per participant, and a
// port file, its lock file and a semaphore per listening port. A live owner holds an
// exclusive flock on the lock file ("<name>_el"); a lock file nobody holds marks a dead one.
#ifndef RCLCPP__SRC__SHM_CLEANUP_HPP_
#define RCLCPP__SRC__SHM_CLEANUP_HPP_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace rclcpp {
namespace detail {

// Removes the files of dead Fast-DDS participants from dir: those whose lock file is free now
// and still free after `settle` (a starting participant creates it a moment before locking
// it), port segments that have no lock file at all, now and after `settle`, and data-sharing
// segments (which have none). A port or data-sharing segment is left while any process has it
// mapped. Returns the number of files removed.
size_t remove_stale_fastdds_files(const std::string& dir, std::chrono::milliseconds settle);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__SRC__SHM_CLEANUP_HPP_
