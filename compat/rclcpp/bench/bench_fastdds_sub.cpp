// The subscriber of bench_transport's clouds as a ROS 2 node on a Fast-DDS of its own receives
// them (rmw_fastrtps's default set-up: Fast-DDS's own UDP and shared-memory transports), so the
// runtime reaches it over UDP on loopback. It only reads the stamp from the CDR bytes.
//   bench_fastdds_sub <count> <timeout_s> [receive_buffer_bytes]   (default: the system's)
#include <algorithm>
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
#include <vector>

namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;
using Clock = std::chrono::steady_clock;

namespace {

// The sample's stamp (header.stamp: sec, nanosec after the encapsulation) and its size.
struct Stamp {
  int64_t ns = 0;
  size_t bytes = 0;
};

// Stands in for the full message type on the DDS side: deserialize picks the stamp out of the
// payload and leaves the points untouched, so decoding them adds nothing to the measured latency.
class StampType : public fdds::TopicDataType {
 public:
  StampType() {
    // DDS matches endpoints by topic name and type name, so this has to be the name under which
    // ROS 2 announces the message.
    setName("sensor_msgs::msg::dds_::PointCloud2_");
    // Far below the size of a cloud; the reader's memory policy in main lets payload buffers grow
    // to what arrives.
    m_typeSize = 64;
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
  }
  bool serialize(void*, rtps::SerializedPayload_t*) override { return false; }
  bool deserialize(rtps::SerializedPayload_t* payload, void* data) override {
    // 4 bytes of encapsulation, 4 of sec and 4 of nanosec; anything shorter has no full stamp to
    // read.
    if (payload->length < 12) return false;
    int32_t sec;
    uint32_t nsec;
    std::memcpy(&sec, payload->data + 4, 4);
    std::memcpy(&nsec, payload->data + 8, 4);
    auto* s = static_cast<Stamp*>(data);
    // Widened before multiplying, as a 32-bit product would overflow from 3 seconds on.
    s->ns = static_cast<int64_t>(sec) * 1000000000LL + nsec;
    s->bytes = payload->length;
    return true;
  }
  std::function<uint32_t()> getSerializedSizeProvider(void*) override {
    return [] { return 0u; };
  }
  // Fast-DDS creates and frees samples through this pair, so both must agree on the type Stamp.
  void* createData() override { return new Stamp(); }
  void deleteData(void* data) override { delete static_cast<Stamp*>(data); }
  bool getKey(void*, rtps::InstanceHandle_t*, bool) override { return false; }
};

// Takes the vector by value because it sorts it. The rank is rounded to the nearest index: for 10
// values and p = 0.9, 0.9 * 9 + 0.5 = 8.6 picks index 8.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_fastdds_sub COUNT TIMEOUT_S [RECEIVE_BUFFER]\n");
    return 2;
  }
  const int count = std::atoi(argv[1]);
  const int timeout_s = std::atoi(argv[2]);
  fdds::DomainParticipantQos qos = fdds::PARTICIPANT_QOS_DEFAULT;
  if (argc > 3) qos.transport().listen_socket_buffer_size = std::strtoul(argv[3], nullptr, 0);
  auto* factory = fdds::DomainParticipantFactory::get_instance();
  auto* p = factory->create_participant(0, qos);
  fdds::TypeSupport type(new StampType());
  type.register_type(p);
  // ROS 2 puts "rt/" before its topic names on DDS, so this is the topic that bench_transport
  // calls bench_cloud.
  auto* topic = p->create_topic("rt/bench_cloud", type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
  auto* sub = p->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
  fdds::DataReaderQos rq = sub->get_default_datareader_qos();
  rq.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
  rq.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
  rq.history().depth = 10;
  // Starts from the type's declared size and reallocates when a larger payload comes; a fixed
  // preallocation would have no room for a cloud.
  rq.endpoint().history_memory_policy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  auto* reader = sub->create_datareader(topic, rq);
  std::vector<double> latency_ms;
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  Stamp s;
  fdds::SampleInfo info;
  // Ends at the wanted count or at the deadline, whichever comes first. Waiting samples are taken
  // one after another, and the loop sleeps only when a take brings nothing.
  while (static_cast<int>(latency_ms.size()) < count && Clock::now() < deadline) {
    if (reader->take_next_sample(&s, &info) ==
        eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
      // A sample can carry just a change of instance state; it has no stamp and does not count as
      // received.
      if (!info.valid_data) continue;
      const int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count();
      // Meaningful only because the publisher stamps with the steady clock of the same machine.
      latency_ms.push_back((now - s.ns) / 1e6);
      continue;
    }
    // Waits for at most 0.1 s, so the deadline is still checked when nothing arrives.
    reader->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 100000000));
  }
  std::printf("received=%zu median_ms=%.3f p90_ms=%.3f min_ms=%.3f max_ms=%.3f\n",
              latency_ms.size(), percentile(latency_ms, 0.5), percentile(latency_ms, 0.9),
              percentile(latency_ms, 0.0), percentile(latency_ms, 1.0));
  std::fflush(stdout);
  // The participant can only be deleted once its reader, subscriber and topic are gone.
  p->delete_contained_entities();
  factory->delete_participant(p);
  return static_cast<int>(latency_ms.size()) == count ? 0 : 1;
}
