// The non-template halves of publishers, subscriptions, services and clients: ROS names to
// DDS topic names, and the request/reply identities of rmw_fastrtps.
#include <chrono>
#include <cstring>

#include "dds_context.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp {
namespace {

// Joins the parts as they are, with no separator, so the slash has to come with the name: "rt" and
// "/chatter" give "rt/chatter", and "rr", "/add" and "Reply" give "rr/addReply". When the QoS
// avoids the ROS conventions only the prefix goes; the suffix stays, which keeps a service's
// request and reply topics apart.
std::string topic_for(const std::string& prefix, const std::string& name,
                      const rmw_qos_profile_t& qos, const char* suffix = "") {
  if (qos.avoid_ros_namespace_conventions) return name + suffix;
  return prefix + name + suffix;
}

// The sequence number rmw_fastrtps leaves unset in a request's related identity.
constexpr int64_t kUnknownSequenceNumber = static_cast<int64_t>(0xffffffff00000000ULL);

// A reply is only waited for a reader (RTPS entity kinds 0x04 and 0x07), as rmw_fastrtps does.
bool is_reader_guid(const uint8_t guid[16]) { return (guid[15] & 0x04) != 0; }

// Sixteen zero bytes mean that the sender named no related identity; take_request_erased then
// falls back to the GUID of the writer.
bool is_unknown_guid(const uint8_t guid[16]) {
  for (int i = 0; i < 16; ++i) {
    if (guid[i] != 0) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

PublisherBase::PublisherBase(const std::shared_ptr<detail::NodeTransport>& node,
                             const rosidl_message_type_support_t* type_support,
                             const std::string& topic_name, const rclcpp::QoS& qos)
    : context_(node->context()),
      topic_name_(topic_name),
      qos_(qos),
      writer_(node->dds(), detail::EndpointSpec{
                               type_support, topic_for("rt", topic_name, qos.get_rmw_qos_profile()),
                               qos.get_rmw_qos_profile(), node->node_id()}) {}

PublisherBase::~PublisherBase() = default;

const char* PublisherBase::get_topic_name() const { return topic_name_.c_str(); }

size_t PublisherBase::get_subscription_count() const { return writer_.matched_count(); }

// The QoS the constructor was given, not one read back from the DDS writer.
rclcpp::QoS PublisherBase::get_actual_qos() const { return qos_; }

// After the context is shut down a message is dropped without an error, so a node still publishing
// during shutdown does not throw. A refusal by the writer while the context is valid does throw.
void PublisherBase::publish_erased(const void* msg) {
  if (!context_->is_valid()) return;
  if (!writer_.write(msg)) {
    throw exceptions::RCLError("failed to publish message", "the DDS writer refused the sample");
  }
}

// ---------------------------------------------------------------------------------------------

SubscriptionBase::SubscriptionBase(const std::shared_ptr<detail::NodeTransport>& node,
                                   const rosidl_message_type_support_t* type_support,
                                   const std::string& topic_name, const rclcpp::QoS& qos)
    : topic_name_(topic_name), qos_(qos) {
  // Made in the body, after the name and QoS are set, because the callback captures this and can
  // be called once the reader exists.
  reader_ = std::make_unique<detail::DdsReader>(
      node->dds(),
      detail::EndpointSpec{type_support, topic_for("rt", topic_name, qos.get_rmw_qos_profile()),
                           qos.get_rmw_qos_profile(), node->node_id()},
      [this] { mark_ready(); });
}

// The reader goes first, and with it the callback into this object, while the other members are
// still alive.
SubscriptionBase::~SubscriptionBase() { reader_.reset(); }

const char* SubscriptionBase::get_topic_name() const { return topic_name_.c_str(); }

size_t SubscriptionBase::get_publisher_count() const { return reader_->matched_count(); }

rclcpp::QoS SubscriptionBase::get_actual_qos() const { return qos_; }

// ---------------------------------------------------------------------------------------------

ServiceBase::ServiceBase(const std::shared_ptr<detail::NodeTransport>& node,
                         const rosidl_service_type_support_t* type_support,
                         const std::string& service_name, const rmw_qos_profile_t& qos_profile)
    : service_name_(service_name) {
  // The writer for replies is made before the reader for requests, so a request that arrives as
  // soon as the reader exists already has something to answer through.
  const detail::ServiceTypes types = detail::service_message_types(type_support);
  response_writer_ = std::make_unique<detail::DdsWriter>(
      node->dds(),
      detail::EndpointSpec{types.response, topic_for("rr", service_name, qos_profile, "Reply"),
                           qos_profile, node->node_id(), true});
  request_reader_ = std::make_unique<detail::DdsReader>(
      node->dds(),
      detail::EndpointSpec{types.request, topic_for("rq", service_name, qos_profile, "Request"),
                           qos_profile, node->node_id(), true},
      [this] { mark_ready(); });
}

ServiceBase::~ServiceBase() {
  // The reverse of construction: requests stop coming in before the means to answer them goes
  // away.
  request_reader_.reset();
  response_writer_.reset();
}

const char* ServiceBase::get_service_name() const { return service_name_.c_str(); }

// Returns false with the header untouched when no request could be taken. Otherwise the header
// holds what send_response_erased needs to address the reply, so the caller has to keep it
// unchanged until then.
bool ServiceBase::take_request_erased(void* request, rmw_request_id_t& header) {
  detail::SampleIdentity sample;
  detail::SampleIdentity related;
  if (!request_reader_->take(request, &sample, &related)) return false;
  // The client names its reply reader as the related identity; older peers do not.
  const uint8_t* client =
      is_unknown_guid(related.writer_guid) ? sample.writer_guid : related.writer_guid;
  // The GUID may be the related one, but the sequence number is the request sample's own. A
  // request numbered 7 whose related identity names reader R gives the header {R, 7}; the reply
  // carries {R, 7} back, and the client recognises R as its own and 7 as the request.
  std::memcpy(header.writer_guid, client, 16);
  header.sequence_number = sample.sequence_number;
  return true;
}

void ServiceBase::send_response_erased(const rmw_request_id_t& header, const void* response) {
  // The header goes back out as the reply's related identity. The last byte of its GUID decides
  // whether to wait: 0x07 & 0x04 is not zero, so a reader is waited for, while the writer kinds
  // 0x02 and 0x03 give 0 and the reply is written at once.
  detail::SampleIdentity related;
  std::memcpy(related.writer_guid, header.writer_guid, 16);
  related.sequence_number = header.sequence_number;
  // A client that has only just appeared may not be matched with our reply writer yet.
  if (is_reader_guid(related.writer_guid) &&
      !response_writer_->wait_for_reader(related.writer_guid, std::chrono::milliseconds(100))) {
    // A client that is not matched within 100 ms loses its reply with a warning and no exception,
    // so one vanished client does not break the service's callback. A refused write below does
    // throw.
    RCLCPP_WARN(rclcpp::get_logger("rclcpp"),
                "failed to send response to %s (timeout): the client's reader is not matched",
                service_name_.c_str());
    return;
  }
  if (!response_writer_->write(response, &related)) {
    throw exceptions::RCLError("failed to send response", "the DDS writer refused the sample");
  }
}

// ---------------------------------------------------------------------------------------------

ClientBase::ClientBase(const std::shared_ptr<detail::NodeTransport>& node,
                       const rosidl_service_type_support_t* type_support,
                       const std::string& service_name, const rmw_qos_profile_t& qos_profile)
    : context_(node->context()), service_name_(service_name) {
  // The reply reader is made before the request writer, so it exists before the first request can
  // be sent.
  const detail::ServiceTypes types = detail::service_message_types(type_support);
  response_reader_ = std::make_unique<detail::DdsReader>(
      node->dds(),
      detail::EndpointSpec{types.response, topic_for("rr", service_name, qos_profile, "Reply"),
                           qos_profile, node->node_id(), true},
      [this] { mark_ready(); });
  request_writer_ = std::make_unique<detail::DdsWriter>(
      node->dds(),
      detail::EndpointSpec{types.request, topic_for("rq", service_name, qos_profile, "Request"),
                           qos_profile, node->node_id(), true});
  // Both GUIDs are kept: the reader's goes out with each request, and take_response_erased
  // compares replies with either one.
  request_writer_->guid(request_writer_guid_);
  response_reader_->guid(response_reader_guid_);
}

ClientBase::~ClientBase() {
  request_writer_.reset();
  response_reader_.reset();
}

const char* ClientBase::get_service_name() const { return service_name_.c_str(); }

// A server counts on two topics, and discovery may match one before the other. With one server
// whose request reader is matched but whose reply writer is not, the counts are 1 and 0, and a
// request sent now could lose its reply. With two servers, 2 and 1 is also not ready.
bool ClientBase::service_is_ready() const {
  const size_t servers_reading = request_writer_->matched_count();
  const size_t servers_replying = response_reader_->matched_count();
  return servers_reading > 0 && servers_reading == servers_replying;
}

// A zero timeout checks once, and a negative one waits until the service is ready or the context
// shuts down.
bool ClientBase::wait_for_service_nanoseconds(std::chrono::nanoseconds timeout) {
  using std::chrono::steady_clock;
  if (service_is_ready()) return true;
  if (timeout == std::chrono::nanoseconds::zero()) return false;
  const auto deadline = steady_clock::now() + timeout;
  auto& signal = detail::ActivitySignal::instance();
  while (rclcpp::ok(context_)) {
    // Read before the check, so a match made between the check and the wait shows as a changed
    // generation instead of being slept through.
    const uint64_t seen = signal.generation();
    if (service_is_ready()) return true;
    // Waits are cut to 100 ms so that ok() is looked at regularly. A timeout of 250 ms with no
    // activity gives waits of about 100, 100 and 50 ms.
    std::chrono::nanoseconds slice = std::chrono::milliseconds(100);
    if (timeout > std::chrono::nanoseconds::zero()) {
      const auto left = deadline - steady_clock::now();
      if (left <= steady_clock::duration::zero()) return false;
      slice = std::min(slice, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    signal.wait(seen, slice);
  }
  return false;
}

// Returns the sequence number the writer gave the request; the caller matches it with the one
// take_response_erased reports. The related identity tells the server which reader awaits the
// reply.
int64_t ClientBase::send_request_erased(const void* request) {
  detail::SampleIdentity related;
  std::memcpy(related.writer_guid, response_reader_guid_, 16);
  related.sequence_number = kUnknownSequenceNumber;
  detail::SampleIdentity written;
  if (!request_writer_->write(request, &related, &written)) {
    throw exceptions::RCLError("failed to send request", "the DDS writer refused the sample");
  }
  return written.sequence_number;
}

// The clients of a service share its reply topic, so a reply to another client is taken too: the
// result is then true with for_us false, and the caller has to discard it. When nothing was taken,
// for_us and sequence_number are left as they were.
bool ClientBase::take_response_erased(void* response, int64_t& sequence_number, bool& for_us) {
  detail::SampleIdentity sample;
  detail::SampleIdentity related;
  if (!response_reader_->take(response, &sample, &related)) return false;
  // A server that ignores the related identity answers to the GUID of the request writer, so that
  // one is accepted as well.
  for_us = std::memcmp(related.writer_guid, response_reader_guid_, 16) == 0 ||
           std::memcmp(related.writer_guid, request_writer_guid_, 16) == 0;
  sequence_number = related.sequence_number;
  return true;
}

}  // namespace rclcpp
