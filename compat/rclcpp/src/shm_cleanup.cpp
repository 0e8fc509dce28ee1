#include "shm_cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>
#include <utility>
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

using FileId = std::pair<dev_t, ino_t>;

// The port segments and data-sharing segments that some process has mapped, as device and
// inode: the same name may stand for another file in another mount namespace, or for an older
// file that was unlinked.
std::set<FileId> mapped_segments() {
  std::set<FileId> mapped;
  DIR* proc = opendir("/proc");
  if (!proc) return mapped;
  while (const dirent* e = readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    // A process of another user may be unreadable; it cannot write to our port files (they are
    // its owner's only), so it cannot be sending to them either.
    std::ifstream maps(std::string("/proc/") + e->d_name + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find("/fastrtps_port") == std::string::npos &&
          line.find("/fast_datasharing_") == std::string::npos) {
        continue;
      }
      unsigned major = 0, minor = 0;
      unsigned long long inode = 0;
      if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3) {
        mapped.emplace(makedev(major, minor), static_cast<ino_t>(inode));
      }
    }
  }
  closedir(proc);
  return mapped;
}

bool is_mapped(const std::string& path, const std::set<FileId>& mapped) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && mapped.count(FileId(st.st_dev, st.st_ino)) > 0;
}

}  // namespace

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// "fastrtps_port<digits>": a port segment itself, not one of its companion files.
bool is_port_segment(const std::string& name) {
  static const std::string prefix = "fastrtps_port";
  if (!starts_with(name, prefix) || name.size() == prefix.size()) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// No lock file at all: a port a sender re-created after its listener died (a sender opens a
// dead listener's port afresh and never locks it), or whose listener closed while a sender that
// was later killed still counted as one of its users.
bool has_no_lock_file(const std::string& dir, const std::string& port) {
  return !exists(dir + "/" + port + "_el") && !exists(dir + "/" + port + "_sl");
}

// A writer's pool of shared samples or a reader's notification segment. Fast-DDS gives them no
// lock file: the writer's pool stays while a reader has it mapped, the reader's segment while
// a writer that still counts it as matched does, and nobody maps either once their processes
// are gone.
bool is_sharing_segment(const std::string& name) { return starts_with(name, "fast_datasharing_"); }

}  // namespace

size_t remove_stale_fastdds_files(const std::string& dir, std::chrono::milliseconds settle) {
  std::vector<std::string> candidates;
  std::vector<std::string> orphans;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (starts_with(name, "fastrtps_") && ends_with(name, "_el") &&
          lock_is_free(dir + "/" + name)) {
        candidates.push_back(name);
      } else if ((is_port_segment(name) && has_no_lock_file(dir, name)) ||
                 is_sharing_segment(name)) {
        orphans.push_back(name);
      }
    }
    closedir(d);
  }
  if (candidates.empty() && orphans.empty()) return 0;
  // A participant creates its lock file a moment before it locks it, and a listener creates its
  // port a moment before its lock file: look again later.
  std::this_thread::sleep_for(settle);
  size_t removed = 0;
  bool mapped_known = false;
  std::set<FileId> mapped;
  auto is_mapped_now = [&](const std::string& path) {
    if (!mapped_known) mapped = mapped_segments();
    mapped_known = true;
    return is_mapped(path, mapped);
  };
  for (const std::string& lock_name : candidates) {
    const std::string lock_path = dir + "/" + lock_name;
    const int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Still nobody's: the owner is gone. Unlink while holding the lock, the lock file last.
      const std::string base = lock_name.substr(0, lock_name.size() - 3);
      const bool port = starts_with(base, "fastrtps_port");
      // A sender opens a port by its name once and keeps it. Unlinking a port that a sender
      // still has mapped frees nothing and leaves that sender with a port nobody reads, so it
      // stays until no process has it mapped.
      if (!port || !is_mapped_now(dir + "/" + base)) {
        std::vector<std::string> victims{dir + "/" + base};
        if (port) victims.push_back(dir + "/sem." + base + "_mutex");
        victims.push_back(lock_path);
        for (const std::string& v : victims) {
          if (unlink(v.c_str()) == 0) ++removed;
        }
      }
    }
    close(fd);
  }
  for (const std::string& port : orphans) {
    const std::string base = dir + "/" + port;
    if (is_sharing_segment(port)) {
      // Its maker maps it the moment it has made it, and the settling time has passed since.
      if (!is_mapped_now(base) && unlink(base.c_str()) == 0) ++removed;
      continue;
    }
    if (!has_no_lock_file(dir, port) || is_mapped_now(base)) continue;
    // Hold the port's lock while unlinking, as its listener would, so that a listener starting
    // on this port now fails to lock it instead of taking the segment we unlink.
    const std::string lock_path = base + "_el";
    const int fd = open(lock_path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      for (const std::string& v : {base, dir + "/sem." + port + "_mutex"}) {
        if (unlink(v.c_str()) == 0) ++removed;
      }
    }
    unlink(lock_path.c_str());
    close(fd);
  }
  return removed;
}

}  // namespace detail
}  // namespace rclcpp
