#include "dds_context.hpp"

#include <fastdds/rtps/builtin/data/ParticipantProxyData.h>
#include <fastdds/rtps/common/WriteParams.h>
#include <fastrtps/utils/IPLocator.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "cdr_serializer.hpp"
#include "host_transport.hpp"
#include "rclcpp/detail/dds_endpoints.hpp"
#include "rclcpp/logging.hpp"
#include "rosidl_typesupport_introspection_cpp/identifier.hpp"
#include "rosidl_typesupport_introspection_cpp/service_introspection.hpp"
#include "shm_cleanup.hpp"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace rclcpp {
namespace detail {

namespace rtps = eprosima::fastrtps::rtps;
using eprosima::fastrtps::Duration_t;
using ReturnCode = eprosima::fastrtps::types::ReturnCode_t;

namespace {

// Large clouds need a segment several times their size; 512 KiB (the default) loses samples.
constexpr uint32_t kShmSegmentSize = 16u * 1024u * 1024u;
constexpr uint32_t kUdpBufferSize = 4u * 1024u * 1024u;
// Discovery probes the unicast ports of this many participants per network namespace and domain
// (a participant's ports move past those in use, two per participant).
constexpr uint32_t kMaxParticipantsPerHost = 32;
// How long a free Fast-DDS lock file must stay free before its files count as abandoned.
constexpr std::chrono::milliseconds kShmSettleTime(100);

// Samples of a type that carries bulk data (a cloud's or an image's bytes) go to readers in our
// own processes through Fast-DDS's data sharing: the writer serializes each sample into a slot
// of a pool in /dev/shm, and those readers map the pool and read the sample from there. Through
// the transport, Fast-DDS cuts a sample into 64 KB fragments, copies each three times on the
// way and the reader puts them together again. Every slot has this size, the largest sample
// such a writer sends; the pool's file is sparse, so a slot takes the memory of the samples
// written into it. (A cloud of the driver's largest frame, 2,000,000 points, is 64,000,000
// bytes.)
constexpr uint32_t kSharedSampleSize = 64u << 20;
// A pool holds a slot for each sample of the writer's history and one more, and Fast-DDS sizes
// it in 32 bits.
constexpr int32_t kMaxSharedDepth = 60;

// Fast-DDS hands its payload buffers from the thread that fills one to the threads that read it,
// and back to the next writer, through atomics and locks of its own build, which the thread
// sanitizer cannot see when our code is instrumented and Fast-DDS is not. Each use of a buffer
// by our serializer takes it over from the previous use and passes it on, as Fast-DDS does.
class PayloadUse {
 public:
  explicit PayloadUse(void* buffer) : buffer_(buffer) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(buffer_);
#endif
  }
  ~PayloadUse() {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(buffer_);
#endif
  }
  PayloadUse(const PayloadUse&) = delete;
  PayloadUse& operator=(const PayloadUse&) = delete;

 private:
  [[maybe_unused]] void* buffer_;
};

}  // namespace

class IntrospectionType : public fdds::TopicDataType {
 public:
  IntrospectionType(const MessageMembers& members, const std::string& name, bool service_message)
      : members_(members),
        service_message_(service_message),
        fixed_size_(cdr::hasFixedSize(members)),
        bulk_(!service_message && cdr::hasBulkSequence(members)) {
    setName(name.c_str());
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
    // Only the first allocation of a payload: unbounded samples grow their buffers as needed.
    void* empty = createData();
    initial_size_ = static_cast<uint32_t>((cdr::serializedSize(members_, empty) + 3) & ~size_t{3});
    m_typeSize = initial_size_;
    deleteData(empty);
  }

  // Whether samples of this type can be megabytes (see kSharedSampleSize).
  bool carries_bulk_data() const { return bulk_; }

  // Fast-DDS gives an endpoint a data-sharing pool only when the type says, as the endpoint is
  // made, that it is bounded, and then sizes every slot by the bound. The context says so
  // while it makes an endpoint that shares samples, with the context's endpoint lock held, and
  // only then: every other endpoint of the type keeps buffers that grow with its samples.
  void set_shared_bound(bool on) {
    shared_bound_ = on;
    m_typeSize = on ? kSharedSampleSize : initial_size_;
  }
  bool is_bounded() const override { return shared_bound_; }

  bool serialize(void* data, rtps::SerializedPayload_t* payload) override {
    const PayloadUse use(payload->data);
    const size_t n = cdr::serialize(members_, data, payload->data, payload->max_size);
    if (n == 0) return false;
    payload->length = static_cast<uint32_t>(n);
    payload->encapsulation = CDR_LE;
    return true;
  }

  bool deserialize(rtps::SerializedPayload_t* payload, void* data) override {
    const PayloadUse use(payload->data);
    size_t trailing = 0;
    if (!cdr::deserialize(members_, payload->data, payload->length, data, &trailing)) {
      refused(undecodable_, payload->length, "it does not decode as that type");
      return false;
    }
    if (service_message_ && trailing > cdr::kMaxTrailingPadding) {
      // The fields would come from another layout: a request could set a wrong value.
      RCLCPP_WARN(rclcpp::get_logger("rclcpp"),
                  "ignored a %s of %u bytes: %zu bytes more than the type holds (a peer with "
                  "another request/reply layout, such as rmw_cyclonedds); it is not answered",
                  getName(), payload->length, trailing);
      return false;
    }
    if (fixed_size_ && trailing > cdr::kMaxTrailingPadding) {
      // Its fields would be read from the places another definition of the type puts other
      // fields at.
      refused(too_long_, payload->length,
              std::to_string(trailing) +
                  " bytes more than the type holds (a peer with another "
                  "definition of the type)");
      return false;
    }
    return true;
  }

  std::function<uint32_t()> getSerializedSizeProvider(void* data) override {
    return [this, data]() { return static_cast<uint32_t>(cdr::serializedSize(members_, data)); };
  }

  void* createData() override {
    void* p = ::operator new(members_.size_of_);
    members_.init_function(p, rosidl_runtime_cpp::MessageInitialization::ALL);
    return p;
  }

  void deleteData(void* data) override {
    members_.fini_function(data);
    ::operator delete(data);
  }

  bool getKey(void*, rtps::InstanceHandle_t*, bool) override { return false; }

 private:
  // A sample that is not taken. Reported at the 1st, 10th, 100th, ... of the type for each
  // reason: a peer that sends nothing else would flood the log.
  void refused(std::atomic<uint64_t>& counter, uint32_t length, const std::string& why) {
    const uint64_t count = ++counter;
    uint64_t report = 1;
    while (report < count && report <= UINT64_MAX / 10) report *= 10;
    if (report != count) return;
    RCLCPP_WARN(rclcpp::get_logger("rclcpp"), "ignored a %s of %u bytes: %s (%llu ignored so far)",
                getName(), length, why.c_str(), static_cast<unsigned long long>(count));
  }

  const MessageMembers& members_;
  const bool service_message_;
  const bool fixed_size_;
  const bool bulk_;
  uint32_t initial_size_ = 0;
  bool shared_bound_ = false;
  std::atomic<uint64_t> undecodable_{0};
  std::atomic<uint64_t> too_long_{0};
};

namespace {

// rmw_dds_common/msg/ParticipantEntitiesInfo, pre-encoded by the context: the type only moves
// the bytes. Nothing here reads other participants' entries.
struct GraphSample {
  std::vector<uint8_t> payload;  // encapsulation header included
};

class GraphType : public fdds::TopicDataType {
 public:
  GraphType() {
    setName("rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_");
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
    m_typeSize = 256;
  }
  bool serialize(void* data, rtps::SerializedPayload_t* payload) override {
    const auto& bytes = static_cast<GraphSample*>(data)->payload;
    if (bytes.size() > payload->max_size) return false;
    std::memcpy(payload->data, bytes.data(), bytes.size());
    payload->length = static_cast<uint32_t>(bytes.size());
    payload->encapsulation = CDR_LE;
    return true;
  }
  bool deserialize(rtps::SerializedPayload_t*, void*) override { return false; }
  std::function<uint32_t()> getSerializedSizeProvider(void* data) override {
    return
        [data] { return static_cast<uint32_t>(static_cast<GraphSample*>(data)->payload.size()); };
  }
  void* createData() override { return new GraphSample(); }
  void deleteData(void* data) override { delete static_cast<GraphSample*>(data); }
  bool getKey(void*, rtps::InstanceHandle_t*, bool) override { return false; }
};

// Plain CDR of ParticipantEntitiesInfo: Gid gid (24 bytes), then the nodes, each two strings
// and two sequences of 24-byte Gids.
class GraphEncoder {
 public:
  GraphEncoder() : bytes_{0x00, 0x01, 0x00, 0x00} {}
  void gid(const uint8_t guid[16]) {
    bytes_.insert(bytes_.end(), guid, guid + 16);
    bytes_.insert(bytes_.end(), 8, 0);  // a Gid has room for 24 bytes; rmw_fastrtps uses 16
  }
  void u32(uint32_t v) {
    while ((bytes_.size() - 4) % 4) bytes_.push_back(0);
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    bytes_.insert(bytes_.end(), p, p + 4);
  }
  void str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size() + 1));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    bytes_.push_back(0);
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

void guid_to_bytes(const rtps::GUID_t& guid, uint8_t out[16]) {
  std::memcpy(out, guid.guidPrefix.value, 12);
  std::memcpy(out + 12, guid.entityId.value, 4);
}

rtps::GUID_t bytes_to_guid(const uint8_t in[16]) {
  rtps::GUID_t guid;
  std::memcpy(guid.guidPrefix.value, in, 12);
  std::memcpy(guid.entityId.value, in + 12, 4);
  return guid;
}

int64_t pack(const rtps::SequenceNumber_t& sn) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(sn.high)) << 32) |
                              sn.low);
}

rtps::SequenceNumber_t unpack(int64_t v) {
  return rtps::SequenceNumber_t(static_cast<int32_t>(static_cast<uint64_t>(v) >> 32),
                                static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xffffffffu));
}

void to_identity(const rtps::SampleIdentity& in, SampleIdentity* out) {
  if (!out) return;
  guid_to_bytes(in.writer_guid(), out->writer_guid);
  out->sequence_number = pack(in.sequence_number());
}

bool is_unspecified(const rmw_time_t& t) { return t.sec == 0 && t.nsec == 0; }

Duration_t to_duration(const rmw_time_t& t) {
  const uint64_t max_sec = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (t.sec >= max_sec) return eprosima::fastrtps::c_TimeInfinite;
  return Duration_t(static_cast<int32_t>(t.sec), static_cast<uint32_t>(t.nsec));
}

// The mapping of rmw_fastrtps: a *_SYSTEM_DEFAULT policy leaves Fast-DDS's value alone.
template <typename EntityQos>
void apply_profile(EntityQos& q, const rmw_qos_profile_t& p) {
  switch (p.history) {
    case RMW_QOS_POLICY_HISTORY_KEEP_LAST:
      q.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
      break;
    case RMW_QOS_POLICY_HISTORY_KEEP_ALL:
      q.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
      break;
    default:
      break;
  }
  if (p.depth > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::invalid_argument("QoS history depth is larger than the DDS limit");
  }
  if (q.history().kind == fdds::KEEP_LAST_HISTORY_QOS &&
      static_cast<size_t>(q.history().depth) < p.depth) {
    q.history().depth = static_cast<int32_t>(p.depth);
  }
  if (q.history().kind == fdds::KEEP_LAST_HISTORY_QOS) {
    // Without keys there is one instance; let it hold the whole depth.
    const int32_t depth = q.history().depth;
    if (q.resource_limits().max_samples_per_instance < depth) {
      q.resource_limits().max_samples_per_instance = depth;
    }
    if (q.resource_limits().max_samples < depth) q.resource_limits().max_samples = depth;
    q.resource_limits().allocated_samples = std::min(q.resource_limits().allocated_samples, depth);
  }
  switch (p.reliability) {
    case RMW_QOS_POLICY_RELIABILITY_RELIABLE:
      q.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
      break;
    case RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT:
      q.reliability().kind = fdds::BEST_EFFORT_RELIABILITY_QOS;
      break;
    default:
      break;
  }
  switch (p.durability) {
    case RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL:
      q.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
      break;
    case RMW_QOS_POLICY_DURABILITY_VOLATILE:
      q.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
      break;
    default:
      break;
  }
  if (!is_unspecified(p.deadline)) q.deadline().period = to_duration(p.deadline);
  if (!is_unspecified(p.lifespan)) q.lifespan().duration = to_duration(p.lifespan);
  switch (p.liveliness) {
    case RMW_QOS_POLICY_LIVELINESS_AUTOMATIC:
      q.liveliness().kind = fdds::AUTOMATIC_LIVELINESS_QOS;
      break;
    case RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC:
      q.liveliness().kind = fdds::MANUAL_BY_TOPIC_LIVELINESS_QOS;
      break;
    default:
      break;
  }
  if (!is_unspecified(p.liveliness_lease_duration)) {
    q.liveliness().lease_duration = to_duration(p.liveliness_lease_duration);
    if (q.liveliness().lease_duration != eprosima::fastrtps::c_TimeInfinite) {
      const double period = q.liveliness().lease_duration.to_ns() * 2.0 / 3.0 / 1e9;
      q.liveliness().announcement_period = Duration_t(period);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Types and names

const MessageMembers& introspection_of(const rosidl_message_type_support_t* type_support) {
  if (type_support) {
    const rosidl_message_type_support_t* h = get_message_typesupport_handle(
        type_support, rosidl_typesupport_introspection_cpp::typesupport_identifier);
    if (h && h->data) return *static_cast<const MessageMembers*>(h->data);
  }
  throw std::runtime_error("message type support has no C++ introspection data");
}

std::string dds_type_name(const MessageMembers& members) {
  return std::string(members.message_namespace_) + "::dds_::" + members.message_name_ + "_";
}

ServiceTypes service_message_types(const rosidl_service_type_support_t* service_type_support) {
  const rosidl_service_type_support_t* h =
      service_type_support
          ? get_service_typesupport_handle(
                service_type_support, rosidl_typesupport_introspection_cpp::typesupport_identifier)
          : nullptr;
  if (!h || !h->data) throw std::runtime_error("service type support has no C++ introspection");
  const auto* members =
      static_cast<const rosidl_typesupport_introspection_cpp::ServiceMembers*>(h->data);

  // The request and response are plain messages: hand out handles that resolve to their
  // introspection directly, as a message's own handle does.
  struct Handles {
    rosidl_message_type_support_t request;
    rosidl_message_type_support_t response;
  };
  static std::mutex mutex;
  static std::map<const void*, std::unique_ptr<Handles>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto& entry = cache[members];
  if (!entry) {
    entry.reset(new Handles{{rosidl_typesupport_introspection_cpp::typesupport_identifier,
                             members->request_members_, get_message_typesupport_handle_function},
                            {rosidl_typesupport_introspection_cpp::typesupport_identifier,
                             members->response_members_, get_message_typesupport_handle_function}});
  }
  return {&entry->request, &entry->response};
}

// ---------------------------------------------------------------------------------------------
// Wake-ups

struct ActivitySignal::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<uint64_t> generation{0};
};

ActivitySignal& ActivitySignal::instance() {
  static ActivitySignal signal;
  return signal;
}

ActivitySignal::State& ActivitySignal::state() const {
  static State* s = new State();  // never destroyed: DDS threads may notify during exit
  return *s;
}

uint64_t ActivitySignal::generation() const {
  return state().generation.load(std::memory_order_acquire);
}

void ActivitySignal::notify() {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.generation.fetch_add(1, std::memory_order_acq_rel);
  }
  s.cv.notify_all();
}

void ActivitySignal::wait(uint64_t seen, std::chrono::nanoseconds timeout) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  auto changed = [&] { return s.generation.load(std::memory_order_acquire) != seen; };
  if (timeout < std::chrono::nanoseconds::zero()) {
    s.cv.wait(lock, changed);
  } else {
    s.cv.wait_for(lock, timeout, changed);
  }
}

// ---------------------------------------------------------------------------------------------
// Participant

// A peer that leaves without closing its participant is dropped when its lease runs out; what
// it left in shared memory can go then. Discovery also wakes waiters for services.
class DdsContext::ParticipantListener : public fdds::DomainParticipantListener {
 public:
  explicit ParticipantListener(DdsContext& context) : context_(context) {}

  void on_participant_discovery(fdds::DomainParticipant*,
                                rtps::ParticipantDiscoveryInfo&& info) override {
    using Status = rtps::ParticipantDiscoveryInfo::DISCOVERY_STATUS;
    const Status status = info.status;
    if (status == Status::DISCOVERED_PARTICIPANT && context_.discovery_echo_) {
      const auto& unicast = info.info.metatraffic_locators.unicast;
      context_.discovery_echo_->new_peer(
          std::vector<rtps::Locator_t>(unicast.begin(), unicast.end()));
    }
    if (status == Status::DISCOVERED_PARTICIPANT || status == Status::CHANGED_QOS_PARTICIPANT) {
      context_.learn_peer(info.info);
    } else if (status == Status::DROPPED_PARTICIPANT || status == Status::REMOVED_PARTICIPANT) {
      if (context_.shm_routes_) context_.shm_routes_->forget(info.info.m_guid.guidPrefix);
      context_.request_shm_cleanup();
    }
    ActivitySignal::instance().notify();
  }

 private:
  DdsContext& context_;
};

TransportSettings TransportSettings::from_environment() {
  TransportSettings s;
  const char* domain = std::getenv("ROS_DOMAIN_ID");
  if (domain && *domain) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(domain, &end, 0);
    if (errno != 0 || *end != '\0' || v > 232) {
      throw std::runtime_error(
          std::string("ROS_DOMAIN_ID must be an integer from 0 to 232, not '") + domain + "'");
    }
    s.domain_id = static_cast<uint32_t>(v);
  }
  const char* localhost = std::getenv("ROS_LOCALHOST_ONLY");
  s.localhost_only = !(localhost && std::strcmp(localhost, "0") == 0);
  return s;
}

DdsContext::DdsContext(size_t domain_id) : settings_(TransportSettings::from_environment()) {
  // Both transport set-ups use shared memory; what a dead process left there is ours to clear.
  remove_stale_fastdds_files("/dev/shm", kShmSettleTime);
  if (domain_id != SIZE_MAX) {
    if (domain_id > 232) throw std::runtime_error("DDS domain id must be from 0 to 232");
    settings_.domain_id = static_cast<uint32_t>(domain_id);
  }
  factory_ = fdds::DomainParticipantFactory::get_shared_instance();
  factory_->load_profiles();  // FASTRTPS_DEFAULT_PROFILES_FILE, as a ROS 2 node honours it
  fdds::DomainParticipantQos qos = factory_->get_default_participant_qos();

  // UDP, with shared memory towards peers of this runtime only (see host_transport.hpp), in
  // place of Fast-DDS's own transports. A profile that names transports of its own keeps them
  // when the network is in use.
  auto& transport = qos.transport();
  const bool own_transports =
      !transport.use_builtin_transports || !transport.user_transports.empty();
  if (settings_.localhost_only || !own_transports) {
    const auto& ports = qos.wire_protocol().port;
    const uint32_t domain_base = ports.portBase + ports.domainIDGain * settings_.domain_id;
    auto host = std::make_shared<HostTransportDescriptor>();
    host->sendBufferSize = std::max(kUdpBufferSize, transport.send_socket_buffer_size);
    host->receiveBufferSize = std::max(kUdpBufferSize, transport.listen_socket_buffer_size);
    host->loopback_only = settings_.localhost_only;
    host->discovery_multicast_port = domain_base + ports.offsetd0;
    host->metatraffic_unicast_port_base = domain_base + ports.offsetd1;
    host->user_unicast_port_base = domain_base + ports.offsetd3;
    host->participant_port_gain = ports.participantIDGain;
    host->shm_port = pick_shm_port();
    host->shm_segment_size = kShmSegmentSize;
    discovery_echo_ = std::make_shared<DiscoveryEcho>();
    host->echo = discovery_echo_;
    if (host->shm_port) {
      shm_routes_ = std::make_shared<ShmRoutes>();
      host->routes = shm_routes_;
      qos.properties().properties().emplace_back(kShmOfferProperty, shm_offer(host->shm_port),
                                                 true);
    }
    if (settings_.localhost_only) {
      host->interfaceWhiteList = {"127.0.0.1"};
      host->TTL = 0;
      host->maxInitialPeersRange = kMaxParticipantsPerHost;
    }
    transport.use_builtin_transports = false;
    transport.user_transports.clear();
    transport.user_transports.push_back(host);
  }

  if (settings_.localhost_only) {
    // Discovery by unicast to the loopback ports, and multicast heard on lo without being
    // announced: nothing this participant sends can reach another address.
    rtps::Locator_t loopback;
    loopback.kind = LOCATOR_KIND_UDPv4;
    loopback.port = 0;
    eprosima::fastrtps::rtps::IPLocator::setIPv4(loopback, "127.0.0.1");
    auto& builtin = qos.wire_protocol().builtin;
    builtin.metatrafficUnicastLocatorList.clear();
    builtin.metatrafficMulticastLocatorList.clear();
    builtin.initialPeersList.clear();
    builtin.metatrafficUnicastLocatorList.push_back(loopback);
    builtin.initialPeersList.push_back(loopback);
    qos.wire_protocol().default_multicast_locator_list.clear();
  }

  static const char kUserData[] = "enclave=/;";  // sent with its NUL, as rmw does
  qos.user_data().data_vec(std::vector<rtps::octet>(kUserData, kUserData + sizeof(kUserData)));
  qos.name("/");
  qos.wire_protocol().builtin.readerHistoryMemoryPolicy =
      rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  qos.wire_protocol().builtin.writerHistoryMemoryPolicy =
      rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;

  // The listener is there from the start: shared memory is offered in the first announcements.
  // Fast-DDS takes the lowest participant id free in this process and moves its ports past
  // those in use on this host; asking for an id that this process uses already fails, and its
  // clean-up then deletes the other participant of that id.
  listener_.reset(new ParticipantListener(*this));
  janitor_thread_ = std::thread([this] { janitor(); });
  qos.wire_protocol().participant_id = -1;
  participant_ = factory_->create_participant(settings_.domain_id, qos, listener_.get(),
                                              fdds::StatusMask::none());
  if (!participant_) {
    stop_janitor();
    throw std::runtime_error("could not create the DDS participant on domain " +
                             std::to_string(settings_.domain_id));
  }
  publisher_ = participant_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
  subscriber_ = participant_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
  if (!publisher_ || !subscriber_) {
    participant_->delete_contained_entities();
    factory_->delete_participant(participant_);
    stop_janitor();
    throw std::runtime_error("could not create the DDS publisher and subscriber");
  }

  // The node graph, as rmw_fastrtps publishes it: no rt/ prefix, the last entry kept for late
  // joiners. Without it a peer still sees our topics, only not which node they belong to.
  fdds::TypeSupport graph_type(new GraphType());
  if (graph_type.register_type(participant_) == ReturnCode::RETCODE_OK) {
    graph_topic_ = participant_->create_topic("ros_discovery_info", graph_type.get_type_name(),
                                              fdds::TOPIC_QOS_DEFAULT);
  }
  if (graph_topic_) {
    fdds::DataWriterQos wq = publisher_->get_default_datawriter_qos();
    wq.endpoint().history_memory_policy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    wq.data_sharing().off();
    wq.publish_mode().kind = fdds::SYNCHRONOUS_PUBLISH_MODE;
    wq.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    wq.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
    wq.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
    wq.history().depth = 1;
    // A reader that learns of this writer after being matched by it misses the first sending
    // and asks again at the next heartbeat: a node appears in `ros2 node list` that much later.
    wq.reliable_writer_qos().times.heartbeatPeriod = Duration_t(0, 100000000u);
    graph_writer_ = publisher_->create_datawriter(graph_topic_, wq);
  }
  std::lock_guard<std::mutex> lock(graph_mutex_);
  publish_graph();
}

DdsContext::~DdsContext() {
  participant_->set_listener(nullptr);
  participant_->delete_contained_entities();
  factory_->delete_participant(participant_);
  stop_janitor();
}

void DdsContext::learn_peer(const rtps::ParticipantProxyData& peer) {
  if (!shm_routes_) return;
  uint32_t port = 0;
  for (const auto& property : peer.m_properties) {
    if (property.first() == kShmOfferProperty) port = accepted_shm_port(property.second());
  }
  const auto& unicast = peer.default_locators.unicast;
  shm_routes_->set(peer.m_guid.guidPrefix,
                   std::vector<rtps::Locator_t>(unicast.begin(), unicast.end()), port);
}

void DdsContext::request_shm_cleanup() {
  {
    std::lock_guard<std::mutex> lock(janitor_mutex_);
    janitor_requested_ = true;
  }
  janitor_cv_.notify_all();
}

uint64_t DdsContext::graph_add_node(const std::string& namespace_, const std::string& name) {
  std::lock_guard<std::mutex> lock(graph_mutex_);
  const uint64_t id = next_node_id_++;
  graph_[id] = GraphNode{namespace_, name, {}, {}};
  publish_graph();
  return id;
}

void DdsContext::graph_remove_node(uint64_t node_id) {
  std::lock_guard<std::mutex> lock(graph_mutex_);
  if (graph_.erase(node_id)) publish_graph();
}

void DdsContext::graph_add_endpoint(uint64_t node_id, const uint8_t guid[16], bool is_reader) {
  std::lock_guard<std::mutex> lock(graph_mutex_);
  auto it = graph_.find(node_id);
  if (it == graph_.end()) return;
  std::array<uint8_t, 16> g;
  std::memcpy(g.data(), guid, 16);
  (is_reader ? it->second.readers : it->second.writers).push_back(g);
  publish_graph();
}

void DdsContext::graph_remove_endpoint(const uint8_t guid[16]) {
  std::lock_guard<std::mutex> lock(graph_mutex_);
  std::array<uint8_t, 16> g;
  std::memcpy(g.data(), guid, 16);
  for (auto& entry : graph_) {
    for (auto* list : {&entry.second.readers, &entry.second.writers}) {
      auto it = std::find(list->begin(), list->end(), g);
      if (it != list->end()) {
        list->erase(it);
        publish_graph();
        return;
      }
    }
  }
}

void DdsContext::publish_graph() {
  if (!graph_writer_) return;
  GraphEncoder e;
  uint8_t participant_guid[16];
  guid_to_bytes(participant_->guid(), participant_guid);
  e.gid(participant_guid);
  e.u32(static_cast<uint32_t>(graph_.size()));
  for (const auto& entry : graph_) {
    const GraphNode& node = entry.second;
    e.str(node.namespace_);
    e.str(node.name);
    for (const auto* list : {&node.readers, &node.writers}) {
      e.u32(static_cast<uint32_t>(list->size()));
      for (const auto& g : *list) e.gid(g.data());
    }
  }
  GraphSample sample{std::move(e.bytes())};
  graph_writer_->write(&sample);
}

void DdsContext::stop_janitor() {
  {
    std::lock_guard<std::mutex> lock(janitor_mutex_);
    janitor_stop_ = true;
  }
  janitor_cv_.notify_all();
  if (janitor_thread_.joinable()) janitor_thread_.join();
}

void DdsContext::janitor() {
  std::unique_lock<std::mutex> lock(janitor_mutex_);
  while (true) {
    janitor_cv_.wait(lock, [this] { return janitor_requested_ || janitor_stop_; });
    if (janitor_stop_) return;
    janitor_requested_ = false;
    // The dropped peer's own segments are freed a moment after the drop. Its port stays while
    // any process (ours too) still has it mapped; the cleanup leaves such ports alone. The wait
    // ends at once when the context closes, so that a process can end without it.
    if (janitor_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return janitor_stop_; })) {
      return;
    }
    lock.unlock();
    remove_stale_fastdds_files("/dev/shm", kShmSettleTime);
    lock.lock();
  }
}

fdds::Topic* DdsContext::acquire_topic(const std::string& topic_name, const MessageMembers& members,
                                       bool service_message) {
  const std::string type_name = dds_type_name(members);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = topics_.find(topic_name);
  if (it != topics_.end()) {
    if (it->second.topic->get_type_name() != type_name) {
      throw std::runtime_error("topic '" + topic_name + "' is already used with type '" +
                               it->second.topic->get_type_name() + "', not '" + type_name + "'");
    }
    ++it->second.users;
    return it->second.topic;
  }
  if (types_.find(type_name) == types_.end()) {
    auto* introspection = new IntrospectionType(members, type_name, service_message);
    fdds::TypeSupport type(introspection);
    if (type.register_type(participant_) != ReturnCode::RETCODE_OK) {
      throw std::runtime_error("could not register DDS type '" + type_name + "'");
    }
    types_[type_name] = introspection;
  }
  fdds::Topic* topic = participant_->create_topic(topic_name, type_name, fdds::TOPIC_QOS_DEFAULT);
  if (!topic) throw std::runtime_error("could not create DDS topic '" + topic_name + "'");
  topics_[topic_name] = {topic, 1};
  return topic;
}

IntrospectionType& DdsContext::type_of(const fdds::Topic* topic) {
  std::lock_guard<std::mutex> lock(mutex_);
  return *types_.at(topic->get_type_name());
}

void DdsContext::release_topic(fdds::Topic* topic) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = topics_.begin(); it != topics_.end(); ++it) {
    if (it->second.topic != topic) continue;
    if (--it->second.users == 0) {
      participant_->delete_topic(topic);
      topics_.erase(it);
    }
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// Writer

struct DdsWriter::Impl : public fdds::DataWriterListener {
  std::shared_ptr<DdsContext> context;
  std::string topic_name;
  fdds::Topic* topic = nullptr;
  fdds::DataWriter* writer = nullptr;
  mutable std::mutex mutex;
  mutable std::condition_variable matched_cv;
  std::set<rtps::GUID_t> matched;

  void on_publication_matched(fdds::DataWriter*,
                              const fdds::PublicationMatchedStatus& status) override {
    const rtps::GUID_t reader = rtps::iHandle2GUID(status.last_subscription_handle);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (status.current_count_change > 0) {
        matched.insert(reader);
      } else if (status.current_count_change < 0) {
        matched.erase(reader);
      }
    }
    matched_cv.notify_all();
    ActivitySignal::instance().notify();
  }
};

namespace {

// Data sharing matches a writer and a reader that name a common id. Ours stands for this boot
// and this /dev/shm (see shm_identity), so only processes of this runtime that see the same
// files share samples: Fast-DDS's own id stands for the host, and a reader in another mount
// namespace would not find the writer's pool.
uint64_t sharing_domain_id() {
  static const uint64_t id = [] {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char c : "tervane.compat.datasharing/" + shm_identity()) {
      hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    }
    return hash;
  }();
  return id;
}

// Data sharing is asked for with TERVANE_COMPAT_DATA_SHARING=1. It is not the default because
// Fast-DDS 2.9 guards each reader's notification with a plain process-shared mutex that writer
// and reader both take for every sample: a process killed while it holds it (SIGKILL, a crash)
// leaves it locked, and the other side's next wait for it ends after a second in an exception,
// which aborts a reader's process and comes out of a writer's publish(). The window is short,
// but a peer that publishes without pause and is killed hits it.
bool data_sharing_asked() {
  static const bool asked = [] {
    const char* value = std::getenv("TERVANE_COMPAT_DATA_SHARING");
    return value && std::strcmp(value, "1") == 0;
  }();
  return asked;
}

// Whether an endpoint of `type` with this history shares its samples. A writer's pool is made
// whole at once, so /dev/shm must have room for all of it; a reader maps its writers' pools.
bool shares_samples(const IntrospectionType& type, const fdds::HistoryQosPolicy& history,
                    bool writer) {
  if (!data_sharing_asked() || !type.carries_bulk_data() || shm_identity().empty()) return false;
  if (history.kind != fdds::KEEP_LAST_HISTORY_QOS || history.depth < 1 ||
      history.depth > kMaxSharedDepth) {
    return false;
  }
  if (writer) {
    struct statvfs fs;
    if (statvfs("/dev/shm", &fs) != 0) return false;
    const uint64_t pool = (static_cast<uint64_t>(history.depth) + 1) * kSharedSampleSize;
    if (static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < pool) return false;
  }
  return true;
}

void share_samples(fdds::DataSharingQosPolicy& sharing, fdds::ResourceLimitsQosPolicy& limits) {
  sharing.automatic();
  sharing.add_domain_id(sharing_domain_id());
  // Buffers for samples that come another way (from peers that do not share) have the slot's
  // size too; they are made as such samples come, not beforehand.
  limits.allocated_samples = 1;
}

const char* publication_mode() {
  const char* mode = std::getenv("RMW_FASTRTPS_PUBLICATION_MODE");
  return mode ? mode : "SYNCHRONOUS";
}

}  // namespace

DdsWriter::DdsWriter(std::shared_ptr<DdsContext> context, const EndpointSpec& settings)
    : impl_(new Impl()) {
  impl_->context = std::move(context);
  impl_->topic_name = settings.topic;
  const MessageMembers& members = introspection_of(settings.type_support);
  impl_->topic = impl_->context->acquire_topic(settings.topic, members, settings.service_message);

  fdds::DataWriterQos qos = impl_->context->publisher()->get_default_datawriter_qos();
  qos.endpoint().history_memory_policy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  qos.data_sharing().off();
  qos.publish_mode().kind = std::strcmp(publication_mode(), "ASYNCHRONOUS") == 0
                                ? fdds::ASYNCHRONOUS_PUBLISH_MODE
                                : fdds::SYNCHRONOUS_PUBLISH_MODE;
  // Repairs a lost fragment of a large sample within ~100 ms instead of the default 3 s.
  qos.reliable_writer_qos().times.heartbeatPeriod = Duration_t(0, 100000000u);
  apply_profile(qos, settings.qos);

  IntrospectionType& type = impl_->context->type_of(impl_->topic);
  const bool shared = shares_samples(type, qos.history(), true);
  if (shared) share_samples(qos.data_sharing(), qos.resource_limits());
  {
    std::lock_guard<std::mutex> lock(impl_->context->endpoint_mutex());
    type.set_shared_bound(shared);
    impl_->writer = impl_->context->publisher()->create_datawriter(
        impl_->topic, qos, impl_.get(), fdds::StatusMask::publication_matched());
    type.set_shared_bound(false);
  }
  if (!impl_->writer) {
    impl_->context->release_topic(impl_->topic);
    throw std::runtime_error("could not create a DDS writer on '" + settings.topic + "'");
  }
  if (settings.node_id) {
    uint8_t g[16];
    guid(g);
    impl_->context->graph_add_endpoint(settings.node_id, g, false);
  }
}

DdsWriter::~DdsWriter() {
  uint8_t g[16];
  guid(g);
  impl_->context->graph_remove_endpoint(g);
  impl_->writer->set_listener(nullptr);
  impl_->context->publisher()->delete_datawriter(impl_->writer);
  impl_->context->release_topic(impl_->topic);
}

bool DdsWriter::write(const void* msg, const SampleIdentity* related, SampleIdentity* written) {
  void* data = const_cast<void*>(msg);  // the DDS API is not const-correct; nothing is changed
  if (!related && !written) return impl_->writer->write(data);
  rtps::WriteParams params;
  if (related) {
    params.related_sample_identity(rtps::SampleIdentity());
    params.related_sample_identity().writer_guid(bytes_to_guid(related->writer_guid));
    params.related_sample_identity().sequence_number(unpack(related->sequence_number));
  }
  if (!impl_->writer->write(data, params)) return false;
  to_identity(params.sample_identity(), written);
  return true;
}

size_t DdsWriter::matched_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->matched.size();
}

bool DdsWriter::wait_for_reader(const uint8_t guid[16], std::chrono::nanoseconds timeout) const {
  const rtps::GUID_t reader = bytes_to_guid(guid);
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->matched_cv.wait_for(lock, timeout,
                                    [&] { return impl_->matched.count(reader) > 0; });
}

void DdsWriter::guid(uint8_t out[16]) const { guid_to_bytes(impl_->writer->guid(), out); }

const std::string& DdsWriter::topic() const { return impl_->topic_name; }

// ---------------------------------------------------------------------------------------------
// Reader

struct DdsReader::Impl : public fdds::DataReaderListener {
  std::shared_ptr<DdsContext> context;
  std::string topic_name;
  fdds::Topic* topic = nullptr;
  fdds::DataReader* reader = nullptr;
  std::function<void()> on_data;
  std::atomic<size_t> matched{0};

  void on_data_available(fdds::DataReader*) override {
    if (on_data) on_data();
  }

  void on_subscription_matched(fdds::DataReader*,
                               const fdds::SubscriptionMatchedStatus& status) override {
    matched.store(static_cast<size_t>(std::max(status.current_count, 0)));
    ActivitySignal::instance().notify();
  }
};

DdsReader::DdsReader(std::shared_ptr<DdsContext> context, const EndpointSpec& settings,
                     std::function<void()> on_data)
    : impl_(new Impl()) {
  impl_->context = std::move(context);
  impl_->topic_name = settings.topic;
  impl_->on_data = std::move(on_data);
  const MessageMembers& members = introspection_of(settings.type_support);
  impl_->topic = impl_->context->acquire_topic(settings.topic, members, settings.service_message);

  fdds::DataReaderQos qos = impl_->context->subscriber()->get_default_datareader_qos();
  qos.endpoint().history_memory_policy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  qos.data_sharing().off();
  apply_profile(qos, settings.qos);

  IntrospectionType& type = impl_->context->type_of(impl_->topic);
  const bool shared = shares_samples(type, qos.history(), false);
  if (shared) share_samples(qos.data_sharing(), qos.resource_limits());
  fdds::StatusMask mask = fdds::StatusMask::data_available();
  mask << fdds::StatusMask::subscription_matched();
  {
    std::lock_guard<std::mutex> lock(impl_->context->endpoint_mutex());
    type.set_shared_bound(shared);
    impl_->reader =
        impl_->context->subscriber()->create_datareader(impl_->topic, qos, impl_.get(), mask);
    type.set_shared_bound(false);
  }
  if (!impl_->reader) {
    impl_->context->release_topic(impl_->topic);
    throw std::runtime_error("could not create a DDS reader on '" + settings.topic + "'");
  }
  if (settings.node_id) {
    uint8_t g[16];
    guid(g);
    impl_->context->graph_add_endpoint(settings.node_id, g, true);
  }
}

DdsReader::~DdsReader() {
  uint8_t g[16];
  guid(g);
  impl_->context->graph_remove_endpoint(g);
  impl_->reader->set_listener(nullptr);
  impl_->context->subscriber()->delete_datareader(impl_->reader);
  impl_->context->release_topic(impl_->topic);
}

bool DdsReader::take(void* msg, SampleIdentity* sample, SampleIdentity* related) {
  fdds::SampleInfo info;
  while (impl_->reader->take_next_sample(msg, &info) == ReturnCode::RETCODE_OK) {
    if (!info.valid_data) continue;
    to_identity(info.sample_identity, sample);
    to_identity(info.related_sample_identity, related);
    return true;
  }
  return false;
}

size_t DdsReader::matched_count() const { return impl_->matched.load(); }

void DdsReader::guid(uint8_t out[16]) const { guid_to_bytes(impl_->reader->guid(), out); }

const std::string& DdsReader::topic() const { return impl_->topic_name; }

}  // namespace detail
}  // namespace rclcpp
