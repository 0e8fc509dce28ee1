// A peer that sends bytes which do not decode as the type it names, or more bytes than a type of
// fixed size holds: the sample is dropped, the subscription carries on. The peer here is a bare
// Fast-DDS participant with a type of its own registered under std_msgs' names, so it can put
// anything on the wire.
#include <gtest/gtest.h>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <string>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/int64.hpp"
#include "std_msgs/msg/string.hpp"
#include "test_support.hpp"

namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

namespace {

using Bytes = std::vector<uint8_t>;

// Sends a sample's bytes as they are, encapsulation header included.
class RawType : public fdds::TopicDataType {
 public:
  explicit RawType(const char* name = "std_msgs::msg::dds_::String_") {
    setName(name);
    m_typeSize = 64;
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
  }
  bool serialize(void* data, rtps::SerializedPayload_t* payload) override {
    const Bytes& b = *static_cast<Bytes*>(data);
    if (b.size() > payload->max_size) return false;
    std::memcpy(payload->data, b.data(), b.size());
    payload->length = static_cast<uint32_t>(b.size());
    payload->encapsulation = CDR_LE;
    return true;
  }
  bool deserialize(rtps::SerializedPayload_t*, void*) override { return false; }
  std::function<uint32_t()> getSerializedSizeProvider(void* data) override {
    return [data] { return static_cast<uint32_t>(static_cast<Bytes*>(data)->size()); };
  }
  void* createData() override { return new Bytes(); }
  void deleteData(void* data) override { delete static_cast<Bytes*>(data); }
  bool getKey(void*, rtps::InstanceHandle_t*, bool) override { return false; }
};

// A bare participant's reliable writer of raw samples on `topic`, matched with `sub`.
struct RawPeer {
  RawPeer(const char* type_name, const char* topic_name, rclcpp::Node::SharedPtr node,
          const rclcpp::SubscriptionBase& sub) {
    // Inside this test's namespace only lo exists, so Fast-DDS's defaults stay on this machine.
    participant = factory->create_participant(0, fdds::PARTICIPANT_QOS_DEFAULT);
    if (participant == nullptr) return;
    fdds::TypeSupport type(new RawType(type_name));
    if (type.register_type(participant) != eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
      return;
    }
    auto* topic =
        participant->create_topic(topic_name, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    auto* publisher = participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    fdds::DataWriterQos wq = publisher->get_default_datawriter_qos();
    wq.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    wq.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
    wq.history().depth = 10;
    wq.endpoint().history_memory_policy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    writer = publisher->create_datawriter(topic, wq);
    if (writer == nullptr) return;
    // Both sides must have matched: a volatile sample written before the writer knows the
    // reader is never sent to it.
    matched = test_support::spinUntil(node, [&] {
      fdds::PublicationMatchedStatus status;
      writer->get_publication_matched_status(status);
      return sub.get_publisher_count() == 1 && status.current_count == 1;
    });
  }
  ~RawPeer() {
    if (participant == nullptr) return;
    participant->delete_contained_entities();
    factory->delete_participant(participant);
  }

  fdds::DomainParticipantFactory* factory = fdds::DomainParticipantFactory::get_instance();
  fdds::DomainParticipant* participant = nullptr;
  fdds::DataWriter* writer = nullptr;
  bool matched = false;
};

TEST(MalformedInput, UndecodableSamplesAreDroppedAndTheRestArrives) {
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("victim");
  std::vector<std::string> got;
  auto sub = node->create_subscription<std_msgs::msg::String>(
      "mangled", 10, [&](const std_msgs::msg::String& m) { got.push_back(m.data); });

  RawPeer peer("std_msgs::msg::dds_::String_", "rt/mangled", node, *sub);
  ASSERT_TRUE(peer.matched);

  const std::vector<Bytes> samples = {
      {0x00, 0x01, 0x00, 0x00, 0xff, 0xff, 0xff, 0x7f, 'x', 0},  // length far past the end
      {0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'o', 'k', 0},
      {0x00, 0x05, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'n', 'o', 0},  // unknown encapsulation
      {0x00, 0x01, 0x00, 0x00},                                       // no body
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 'a', 'g', 'a', 'i', 'n', 0},  // big endian
  };
  for (auto s : samples) ASSERT_TRUE(peer.writer->write(&s));
  EXPECT_TRUE(test_support::spinUntil(
      node, [&] { return got.size() >= 2; }, std::chrono::seconds(10)));
  test_support::spinUntil(
      node, [] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "again"}));
  rclcpp::shutdown();
}

// A type without strings or sequences has one size; a longer payload comes from another
// definition under the same name, whose fields stand elsewhere.
TEST(MalformedInput, LongerThanATypeOfFixedSizeIsDropped) {
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("victim");
  std::vector<int64_t> got;
  auto sub = node->create_subscription<std_msgs::msg::Int64>(
      "fixed", 10, [&](const std_msgs::msg::Int64& m) { got.push_back(m.data); });
  RawPeer peer("std_msgs::msg::dds_::Int64_", "rt/fixed", node, *sub);
  ASSERT_TRUE(peer.matched);

  const std::vector<Bytes> samples = {
      {0x00, 0x01, 0x00, 0x00, 7, 0, 0, 0, 0, 0, 0, 0},
      {0x00, 0x01, 0x00, 0x00, 8, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9},  // four bytes too many
      {0x00, 0x01, 0x00, 0x00, 9, 0, 0, 0},                          // four bytes short
      {0x00, 0x01, 0x00, 0x00, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},    // three bytes of padding
  };
  for (auto s : samples) ASSERT_TRUE(peer.writer->write(&s));
  EXPECT_TRUE(test_support::spinUntil(
      node, [&] { return got.size() >= 2; }, std::chrono::seconds(10)));
  test_support::spinUntil(
      node, [] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(got, (std::vector<int64_t>{7, 10}));
  rclcpp::shutdown();
}

}  // namespace
