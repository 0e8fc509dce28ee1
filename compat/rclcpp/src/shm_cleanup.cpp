#include "shm_cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace rclcpp {
namespace detail {
namespace {

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool lock_is_free(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

}  // namespace

size_t remove_stale_fastdds_files(const std::string& dir, std::chrono::milliseconds settle) {
  std::vector<std::string> candidates;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (starts_with(name, "fastrtps_") && ends_with(name, "_el") &&
          lock_is_free(dir + "/" + name)) {
        candidates.push_back(name);
      }
    }
    closedir(d);
  }
  if (candidates.empty()) return 0;
  // A participant creates its lock file a moment before it locks it: look again later.
  std::this_thread::sleep_for(settle);
  size_t removed = 0;
  for (const std::string& lock_name : candidates) {
    const std::string lock_path = dir + "/" + lock_name;
    const int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Still nobody's: the owner is gone. Unlink while holding the lock, the lock file last.
      const std::string base = lock_name.substr(0, lock_name.size() - 3);
      std::vector<std::string> victims{dir + "/" + base};
      if (starts_with(base, "fastrtps_port")) victims.push_back(dir + "/sem." + base + "_mutex");
      victims.push_back(lock_path);
      for (const std::string& v : victims) {
        if (unlink(v.c_str()) == 0) ++removed;
      }
    }
    close(fd);
  }
  return removed;
}

}  // namespace detail
}  // namespace rclcpp
