// A peer on plain Fast-DDS, set up as rmw_fastrtps sets up a ROS 2 node: Fast-DDS's own
// transports (UDP and shared memory) and multicast discovery, or with --localhost as in
// ROS_LOCALHOST_ONLY=1 (UDP on 127.0.0.1 and shared memory). It moves bytes only, so it needs
// none of our code.
//   fastdds_peer [--localhost] graph <deadline_ms>   a node graph entry of another participant
//                                                    arrives within deadline_ms of the start
//   fastdds_peer [--localhost] count <topic> <n> <marker>
//                                                    n strings arrive on rt/<topic>; it creates
//                                                    the file `marker` and waits for SIGTERM
// Prints what it saw; exit status 0 when it saw what it waited for.
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<bool> stop{false};

using Bytes = std::vector<uint8_t>;

// Takes a sample's bytes as they are, under the type name it is registered with.
class RawType : public fdds::TopicDataType {
 public:
  explicit RawType(const char* name) {
    setName(name);
    m_typeSize = 1024;
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
  }
  bool serialize(void*, rtps::SerializedPayload_t*) override { return false; }
  bool deserialize(rtps::SerializedPayload_t* payload, void* data) override {
    static_cast<Bytes*>(data)->assign(payload->data, payload->data + payload->length);
    return true;
  }
  std::function<uint32_t()> getSerializedSizeProvider(void*) override {
    return [] { return 0u; };
  }
  void* createData() override { return new Bytes(); }
  void deleteData(void* data) override { delete static_cast<Bytes*>(data); }
  bool getKey(void*, rtps::InstanceHandle_t*, bool) override { return false; }
};

fdds::DomainParticipant* participant(bool localhost) {
  fdds::DomainParticipantQos qos = fdds::PARTICIPANT_QOS_DEFAULT;
  if (localhost) {
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList.emplace_back("127.0.0.1");
    qos.transport().user_transports.push_back(udp);
    qos.transport().user_transports.push_back(
        std::make_shared<eprosima::fastdds::rtps::SharedMemTransportDescriptor>());
    qos.transport().use_builtin_transports = false;
  }
  static const char kUserData[] = "enclave=/;";
  qos.user_data().data_vec(std::vector<rtps::octet>(kUserData, kUserData + sizeof(kUserData)));
  return fdds::DomainParticipantFactory::get_instance()->create_participant(0, qos);
}

fdds::DataReader* reader(fdds::DomainParticipant* p, const char* type_name, const char* topic,
                         bool transient_local) {
  fdds::TypeSupport type(new RawType(type_name));
  type.register_type(p);
  auto* t = p->create_topic(topic, type_name, fdds::TOPIC_QOS_DEFAULT);
  auto* sub = p->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
  fdds::DataReaderQos q = sub->get_default_datareader_qos();
  q.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
  q.durability().kind =
      transient_local ? fdds::TRANSIENT_LOCAL_DURABILITY_QOS : fdds::VOLATILE_DURABILITY_QOS;
  q.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
  q.endpoint().history_memory_policy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  return t && sub ? sub->create_datareader(t, q) : nullptr;
}

// Waits until `n` samples have been taken from `r` or `until` has passed; returns the count.
int take(fdds::DataReader* r, int n, Clock::time_point until) {
  int got = 0;
  Bytes sample;
  fdds::SampleInfo info;
  while (got < n && !stop && Clock::now() < until) {
    if (r->take_next_sample(&sample, &info) ==
        eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
      if (info.valid_data) ++got;
      continue;
    }
    r->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 10000000));
  }
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGTERM, [](int) { stop = true; });
  int a = 1;
  const bool localhost = argc > a && std::strcmp(argv[a], "--localhost") == 0;
  if (localhost) ++a;
  const std::string mode = argc > a ? argv[a] : "";
  const auto start = Clock::now();
  fdds::DomainParticipant* p = participant(localhost);
  if (!p) return 10;
  int rc = 2;
  if (mode == "graph" && argc > a + 1) {
    const auto deadline = std::chrono::milliseconds(std::atoi(argv[a + 1]));
    auto* r = reader(p, "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_", "ros_discovery_info",
                     true);
    // Give up well after the deadline, so a late arrival is seen and reported as late.
    const bool seen = r && take(r, 1, start + deadline + std::chrono::seconds(10)) == 1;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("fastdds_peer: %s after %lld ms\n", seen ? "node graph" : "no node graph",
                static_cast<long long>(took.count()));
    rc = seen && took <= deadline ? 0 : 1;
  } else if (mode == "count" && argc > a + 3) {
    const std::string topic = std::string("rt/") + argv[a + 1];
    const int n = std::atoi(argv[a + 2]);
    auto* r = reader(p, "std_msgs::msg::dds_::String_", topic.c_str(), false);
    const int got = r ? take(r, n, start + std::chrono::seconds(60)) : 0;
    std::printf("fastdds_peer: %d strings\n", got);
    std::fflush(stdout);
    if (got == n) std::fclose(std::fopen(argv[a + 3], "w"));
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rc = got == n ? 0 : 1;
  }
  std::fflush(stdout);
  p->delete_contained_entities();
  fdds::DomainParticipantFactory::get_instance()->delete_participant(p);
  return rc;
}
