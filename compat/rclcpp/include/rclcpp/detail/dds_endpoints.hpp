// Type-erased DDS endpoints behind rclcpp's publisher, subscription, service and client
// templates. No DDS header leaks through here: users of rclcpp never need Fast-DDS's.
#ifndef RCLCPP__DETAIL__DDS_ENDPOINTS_HPP_
#define RCLCPP__DETAIL__DDS_ENDPOINTS_HPP_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rmw/types.h"
#include "rosidl_runtime_c/message_type_support_struct.h"
#include "rosidl_runtime_c/service_type_support_struct.h"

namespace rclcpp {
namespace detail {

class DdsContext;

// A DDS sample identity: the writer's 16-byte GUID and the sample's sequence number, packed as
// rmw does ((high << 32) | low).
struct SampleIdentity {
  uint8_t writer_guid[16] = {};
  int64_t sequence_number = 0;
};

// The names and types an endpoint is created with.
struct EndpointSpec {
  const rosidl_message_type_support_t* type_support;  // as rosidl_typesupport_cpp hands it out
  std::string topic;                                  // the DDS topic name (rt/..., rq/..., rr/...)
  rmw_qos_profile_t qos;
  uint64_t node_id = 0;  // the node listed as its owner in ros_discovery_info; 0: none
  // A service's request or reply: a sample longer than the type (plus padding) is refused, since
  // its fields would be read from another layout (rmw_cyclonedds puts a header in front).
  bool service_message = false;
};

class DdsWriter {
 public:
  DdsWriter(std::shared_ptr<DdsContext> context, const EndpointSpec& settings);
  ~DdsWriter();
  DdsWriter(const DdsWriter&) = delete;
  DdsWriter& operator=(const DdsWriter&) = delete;

  // Serialises and sends msg. `related` travels as the related sample identity; on success
  // `written` receives the identity the sample was sent with.
  bool write(const void* msg, const SampleIdentity* related = nullptr,
             SampleIdentity* written = nullptr);
  size_t matched_count() const;
  // Waits until the reader with this GUID has matched, or the timeout passes.
  bool wait_for_reader(const uint8_t guid[16], std::chrono::nanoseconds timeout) const;
  void guid(uint8_t out[16]) const;
  const std::string& topic() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class DdsReader {
 public:
  // on_data runs on a DDS thread whenever samples arrive.
  DdsReader(std::shared_ptr<DdsContext> context, const EndpointSpec& settings,
            std::function<void()> on_data);
  ~DdsReader();
  DdsReader(const DdsReader&) = delete;
  DdsReader& operator=(const DdsReader&) = delete;

  // Takes the next valid sample into msg (a constructed message of the reader's type).
  bool take(void* msg, SampleIdentity* sample = nullptr, SampleIdentity* related = nullptr);
  size_t matched_count() const;
  void guid(uint8_t out[16]) const;
  const std::string& topic() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The request and response message type supports of a service type.
struct ServiceTypes {
  const rosidl_message_type_support_t* request;
  const rosidl_message_type_support_t* response;
};
ServiceTypes service_message_types(const rosidl_service_type_support_t* service_type_support);

// Wakes every executor that waits, whichever context: on new data, new matches, shutdown.
class ActivitySignal {
 public:
  static ActivitySignal& instance();
  uint64_t generation() const;
  void notify();
  // Returns once the generation differs from `seen` or the timeout passes (negative: never).
  void wait(uint64_t seen, std::chrono::nanoseconds timeout);

 private:
  ActivitySignal() = default;
  struct State;
  State& state() const;
};

// Something an executor can run: a subscription, a service or a client.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // Handles at most one ready sample. Returns whether it did.
  virtual bool execute_one() = 0;

  void mark_ready() {
    ready_.store(true, std::memory_order_release);
    ActivitySignal::instance().notify();
  }
  // After handling a sample there may be more: look again next round, without a wake-up.
  void requeue() { ready_.store(true, std::memory_order_release); }
  bool take_ready() { return ready_.exchange(false, std::memory_order_acq_rel); }
  bool is_ready() const { return ready_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> ready_{true};  // a first pass costs one empty take and catches early data
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__DDS_ENDPOINTS_HPP_
