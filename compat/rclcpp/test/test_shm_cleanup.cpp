#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "shm_cleanup.hpp"

namespace {

class ShmCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/shm_cleanup_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  void make(const std::string& name) {
    close(open((dir_ + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644));
  }
  bool exists(const std::string& name) const {
    return access((dir_ + "/" + name).c_str(), F_OK) == 0;
  }
  // Holds the lock file as a live participant does, until the returned descriptor is closed.
  int hold(const std::string& name) {
    const int fd = open((dir_ + "/" + name).c_str(), O_RDONLY);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }

  std::string dir_;
};

TEST_F(ShmCleanup, RemovesOnlyWhatDeadParticipantsLeft) {
  make("fastrtps_dead0001");  // segment of a dead participant
  make("fastrtps_dead0001_el");
  make("fastrtps_port7413");  // port of a dead listener, with its semaphore
  make("fastrtps_port7413_el");
  make("sem.fastrtps_port7413_mutex");
  make("fastrtps_live0002");  // a live participant's segment
  make("fastrtps_live0002_el");
  make("fastrtps_port7411");  // a live listener's port
  make("fastrtps_port7411_el");
  make("sem.fastrtps_port7411_mutex");
  make("unrelated_el");
  const int live = hold("fastrtps_live0002_el");
  const int port = hold("fastrtps_port7411_el");

  EXPECT_EQ(rclcpp::detail::remove_stale_fastdds_files(dir_, std::chrono::milliseconds(1)), 5u);

  for (const char* gone : {"fastrtps_dead0001", "fastrtps_dead0001_el", "fastrtps_port7413",
                           "fastrtps_port7413_el", "sem.fastrtps_port7413_mutex"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  for (const char* kept : {"fastrtps_live0002", "fastrtps_live0002_el", "fastrtps_port7411",
                           "fastrtps_port7411_el", "sem.fastrtps_port7411_mutex", "unrelated_el"}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
  close(live);
  close(port);
}

// A sender maps the port of each listener it sends to and finds it by name. A dead listener's
// port that a sender still has mapped stays, so that the sender hears of a new listener there.
TEST_F(ShmCleanup, KeepsADeadListenersPortWhileASenderHasItMapped) {
  const struct {
    const char* name;
    bool replaced_after_mapping;  // the mapped file was unlinked and another made in its place
    size_t removed;
  } cases[] = {{"the port itself is mapped", false, 0u},
               {"only an older port of that name is mapped", true, 3u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make("fastrtps_port7415");
    make("fastrtps_port7415_el");
    make("sem.fastrtps_port7415_mutex");
    const int fd = open((dir_ + "/fastrtps_port7415").c_str(), O_RDWR);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    void* sender = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(sender, MAP_FAILED);
    close(fd);
    if (c.replaced_after_mapping) {
      unlink((dir_ + "/fastrtps_port7415").c_str());
      make("fastrtps_port7415");
    }

    EXPECT_EQ(rclcpp::detail::remove_stale_fastdds_files(dir_, std::chrono::milliseconds(1)),
              c.removed);
    for (const char* name :
         {"fastrtps_port7415", "fastrtps_port7415_el", "sem.fastrtps_port7415_mutex"}) {
      EXPECT_EQ(exists(name), c.removed == 0) << name;
      unlink((dir_ + "/" + name).c_str());
    }
    munmap(sender, 4096);
  }
}

// A port with no lock file at all (re-created by a sender, or left by a listener to users that
// were killed) is nobody's once no process has it mapped.
TEST_F(ShmCleanup, PortsWithoutALockFileGoOnceNoProcessMapsThem) {
  const struct {
    const char* name;
    bool mapped;
    const char* lock;  // a lock file of another kind, held by a listener; nullptr: none
    size_t removed;
  } cases[] = {{"unmapped", false, nullptr, 2u},
               {"mapped by a process", true, nullptr, 0u},
               {"shared port with a held lock", false, "fastrtps_port7417_sl", 0u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make("fastrtps_port7417");
    make("sem.fastrtps_port7417_mutex");
    int held = -1;
    if (c.lock) {
      make(c.lock);
      held = hold(c.lock);
    }
    void* sender = MAP_FAILED;
    if (c.mapped) {
      const int fd = open((dir_ + "/fastrtps_port7417").c_str(), O_RDWR);
      ASSERT_EQ(ftruncate(fd, 4096), 0);
      sender = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ASSERT_NE(sender, MAP_FAILED);
      close(fd);
    }
    EXPECT_EQ(rclcpp::detail::remove_stale_fastdds_files(dir_, std::chrono::milliseconds(1)),
              c.removed);
    for (const char* name : {"fastrtps_port7417", "sem.fastrtps_port7417_mutex"}) {
      EXPECT_EQ(exists(name), c.removed == 0) << name;
      unlink((dir_ + "/" + name).c_str());
    }
    EXPECT_FALSE(exists("fastrtps_port7417_el")) << "the lock taken while removing stays";
    if (sender != MAP_FAILED) munmap(sender, 4096);
    if (c.lock) {
      close(held);
      unlink((dir_ + "/" + c.lock).c_str());
    }
  }
}

// A writer's pool of shared samples and a reader's notification segment have no lock file: only
// whether a process maps them tells a live endpoint's from a killed one's.
TEST_F(ShmCleanup, DataSharingSegmentsGoOnceNoProcessMapsThem) {
  const std::string pool = "fast_datasharing_01.0f.7f.01.06.49.34.c0.00.00.00.00_0.0.11.3";
  const std::string notification = "fast_datasharing_01.0f.7f.01.16.49.36.9b.00.00.00.00_0.0.12.4";
  make(pool);
  make(notification);
  const int fd = open((dir_ + "/" + pool).c_str(), O_RDWR);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  void* reader = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(reader, MAP_FAILED);
  close(fd);
  EXPECT_EQ(rclcpp::detail::remove_stale_fastdds_files(dir_, std::chrono::milliseconds(1)), 1u);
  EXPECT_TRUE(exists(pool)) << "a reader still maps the pool";
  EXPECT_FALSE(exists(notification));
  munmap(reader, 4096);
  EXPECT_EQ(rclcpp::detail::remove_stale_fastdds_files(dir_, std::chrono::milliseconds(1)), 1u);
  EXPECT_FALSE(exists(pool));
}

TEST_F(ShmCleanup, KeepsFilesLockedWhileSettling) {
  // The owner of a new participant locks its file a moment after creating it.
  make("fastrtps_starting_el");
  make("fastrtps_starting");
  int fd = -1;
  std::thread owner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fd = hold("fastrtps_starting_el");
  });
  EXPECT_EQ(rclcpp::detail::remove_stale_fastdds_files(dir_, std::chrono::milliseconds(500)), 0u);
  owner.join();
  EXPECT_TRUE(exists("fastrtps_starting"));
  close(fd);
}

TEST_F(ShmCleanup, MissingDirectoryIsNotAnError) {
  EXPECT_EQ(rclcpp::detail::remove_stale_fastdds_files(dir_ + "/none", std::chrono::seconds(0)),
            0u);
}

}  // namespace
