/*
 * Forwards log lines to the publisher registered under the logger's exact name. A process-wide
 * registry maps names to publishers, guarded by one mutex. Registering a publisher also installs
 * publish_line as the log sink, which then looks up the name for every line it receives and drops
 * lines without a live publisher.
 */
#include "rosout.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "logging_internal.hpp"

namespace rclcpp {
namespace detail {

namespace {

// Weak pointers keep the registry from prolonging a publisher's life; an expired entry counts as
// free.
struct RosoutRegistry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<RosoutPublisher>> publishers;
};

RosoutRegistry& registry() {
  static RosoutRegistry* instance = new RosoutRegistry();  // loggers run at exit too
  return *instance;
}

// Set while this thread publishes a line, so that anything logged on the way is not published
// again.
thread_local bool t_publishing = false;

void publish_line(const LogLocation* location, int severity, const char* name, int64_t timestamp_ns,
                  const std::string& message) {
  if (t_publishing || name == nullptr) {
    return;
  }
  std::shared_ptr<RosoutPublisher> publisher;
  {
    RosoutRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.publishers.find(name);
    if (it == r.publishers.end()) {
      return;
    }
    // Taking a shared pointer keeps the publisher alive after the mutex is released, so publishing
    // does not hold up other threads that use the registry.
    publisher = it->second.lock();
  }
  if (!publisher) {
    return;
  }
  t_publishing = true;
  try {
    rcl_interfaces::msg::Log line;
    // Splits nanoseconds into whole seconds and remainder: 1500000000 becomes sec 1 and nanosec
    // 500000000.
    line.stamp.sec = static_cast<int32_t>(timestamp_ns / 1000000000);
    line.stamp.nanosec = static_cast<uint32_t>(timestamp_ns % 1000000000);
    line.level = static_cast<uint8_t>(severity);
    line.name = name;
    line.msg = message;
    if (location != nullptr) {
      line.file = location->file_name;
      line.function = location->function_name;
      line.line = static_cast<uint32_t>(location->line_number);
    }
    publisher->publish(line);
  } catch (...) {
    // A log line must never throw at its call site.
  }
  // Also reached after an exception, because the handler swallows it; otherwise this thread would
  // publish no further lines.
  t_publishing = false;
}

}  // namespace

bool rosout_has_publisher(const std::string& logger_name) {
  RosoutRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.publishers.find(logger_name);
  return it != r.publishers.end() && !it->second.expired();
}

bool rosout_add_publisher(const std::string& logger_name,
                          const std::shared_ptr<RosoutPublisher>& publisher) {
  RosoutRegistry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.publishers.find(logger_name);
    if (it != r.publishers.end() && !it->second.expired()) {
      return false;
    }
    r.publishers[logger_name] = publisher;
  }
  // Every registration installs the same function, so repeating this changes nothing.
  set_log_sink(&publish_line);
  return true;
}

void rosout_remove_publisher(const std::string& logger_name, const RosoutPublisher* publisher) {
  RosoutRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.publishers.find(logger_name);
  if (it == r.publishers.end()) {
    return;
  }
  auto registered = it->second.lock();
  // Expired entries are dropped whoever asks, but a live one only by its own publisher, so one
  // that was refused registration cannot remove the holder.
  if (!registered || registered.get() == publisher) {
    r.publishers.erase(it);
  }
}

}  // namespace detail
}  // namespace rclcpp
