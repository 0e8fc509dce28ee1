// The Fast-DDS side of a context: one DomainParticipant with one Publisher and one
// Subscriber, shared by every node of the context, and the topics and types they use.
#ifndef RCLCPP__SRC__DDS_CONTEXT_HPP_
#define RCLCPP__SRC__DDS_CONTEXT_HPP_

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rosidl_runtime_c/message_type_support_struct.h"
#include "rosidl_typesupport_introspection_cpp/message_introspection.hpp"

namespace eprosima {
namespace fastrtps {
namespace rtps {
class ParticipantProxyData;
}  // namespace rtps
}  // namespace fastrtps
namespace fastdds {
namespace dds {
class DomainParticipantFactory;
class DomainParticipant;
class Publisher;
class Subscriber;
class Topic;
class DataWriter;
}  // namespace dds
}  // namespace fastdds
}  // namespace eprosima

namespace rclcpp {
namespace detail {

class DiscoveryEcho;
class IntrospectionType;
class ShmRoutes;
namespace fdds = eprosima::fastdds::dds;
using rosidl_typesupport_introspection_cpp::MessageMembers;

// The C++ introspection data behind a type support handle; throws if it has none.
const MessageMembers& introspection_of(const rosidl_message_type_support_t* type_support);

// "pkg::msg::dds_::Type_", the DDS type name ROS 2 peers register the type under.
std::string dds_type_name(const MessageMembers& members);

// How the participant is configured, decided once from the environment.
struct TransportSettings {
  uint32_t domain_id = 0;
  bool localhost_only = true;

  // ROS_DOMAIN_ID (default 0) and ROS_LOCALHOST_ONLY (loopback unless it is exactly "0").
  // Throws std::runtime_error on a malformed ROS_DOMAIN_ID.
  static TransportSettings from_environment();
};

class DdsContext {
 public:
  // domain_id SIZE_MAX means "from the environment".
  explicit DdsContext(size_t domain_id = SIZE_MAX);
  ~DdsContext();
  DdsContext(const DdsContext&) = delete;
  DdsContext& operator=(const DdsContext&) = delete;

  fdds::DomainParticipant* participant() const { return participant_; }
  fdds::Publisher* publisher() const { return publisher_; }
  fdds::Subscriber* subscriber() const { return subscriber_; }
  const TransportSettings& settings() const { return settings_; }

  // Registers the type on first use and returns the topic, shared between endpoints. A service
  // message type refuses samples longer than itself plus padding.
  fdds::Topic* acquire_topic(const std::string& topic_name, const MessageMembers& members,
                             bool service_message = false);
  void release_topic(fdds::Topic* topic);
  // The type of a topic from acquire_topic, and the lock held while an endpoint is made (a type
  // may answer differently for an endpoint that shares its samples; see dds_context.cpp).
  IntrospectionType& type_of(const fdds::Topic* topic);
  std::mutex& endpoint_mutex() { return endpoint_mutex_; }

  // Clears what dead participants left in shared memory, soon, off the caller's thread.
  void request_shm_cleanup();

  // The node graph ROS 2 tools read from ros_discovery_info: nodes and the GUIDs of their
  // readers and writers. Each change republishes this participant's entry.
  uint64_t graph_add_node(const std::string& namespace_, const std::string& name);
  void graph_remove_node(uint64_t node_id);
  void graph_add_endpoint(uint64_t node_id, const uint8_t guid[16], bool is_reader);
  void graph_remove_endpoint(const uint8_t guid[16]);

 private:
  class ParticipantListener;

  void janitor();
  void stop_janitor();
  // A peer that offers shared memory, and may use it, gets its user data that way.
  void learn_peer(const eprosima::fastrtps::rtps::ParticipantProxyData& peer);
  void publish_graph();  // with graph_mutex_ held

  struct GraphNode {
    std::string namespace_;
    std::string name;
    std::vector<std::array<uint8_t, 16>> readers;
    std::vector<std::array<uint8_t, 16>> writers;
  };

  struct TopicEntry {
    fdds::Topic* topic;
    size_t users;
  };

  TransportSettings settings_;
  std::shared_ptr<fdds::DomainParticipantFactory> factory_;
  fdds::DomainParticipant* participant_ = nullptr;
  fdds::Publisher* publisher_ = nullptr;
  fdds::Subscriber* subscriber_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, TopicEntry> topics_;
  std::map<std::string, IntrospectionType*> types_;  // owned by the participant's registry
  std::mutex endpoint_mutex_;

  std::shared_ptr<ShmRoutes> shm_routes_;          // none without shared memory
  std::shared_ptr<DiscoveryEcho> discovery_echo_;  // none with a profile's own transports
  std::unique_ptr<ParticipantListener> listener_;
  std::mutex graph_mutex_;
  std::map<uint64_t, GraphNode> graph_;
  uint64_t next_node_id_ = 1;
  fdds::Topic* graph_topic_ = nullptr;
  fdds::DataWriter* graph_writer_ = nullptr;
  std::mutex janitor_mutex_;
  std::condition_variable janitor_cv_;
  bool janitor_requested_ = false;
  bool janitor_stop_ = false;
  std::thread janitor_thread_;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__SRC__DDS_CONTEXT_HPP_
