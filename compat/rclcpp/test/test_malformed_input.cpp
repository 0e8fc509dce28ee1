// A peer that sends bytes which do not decode as the type it names: the sample is dropped, the
// subscription carries on. The peer here is a bare Fast-DDS participant with a type of its own
// registered under std_msgs' name, so it can put anything on the wire.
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
#include "std_msgs/msg/string.hpp"
#include "test_support.hpp"

namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

namespace {

using Bytes = std::vector<uint8_t>;

// Sends a sample's bytes as they are, encapsulation header included.
class RawType : public fdds::TopicDataType {
 public:
  RawType() {
    setName("std_msgs::msg::dds_::String_");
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

TEST(MalformedInput, UndecodableSamplesAreDroppedAndTheRestArrives) {
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("victim");
  std::vector<std::string> got;
  auto sub = node->create_subscription<std_msgs::msg::String>(
      "mangled", 10, [&](const std_msgs::msg::String& m) { got.push_back(m.data); });

  // Inside this test's namespace only lo exists, so Fast-DDS's defaults stay on this machine.
  auto* factory = fdds::DomainParticipantFactory::get_instance();
  fdds::DomainParticipant* peer = factory->create_participant(0, fdds::PARTICIPANT_QOS_DEFAULT);
  ASSERT_NE(peer, nullptr);
  fdds::TypeSupport type(new RawType());
  ASSERT_EQ(type.register_type(peer), eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK);
  auto* topic = peer->create_topic("rt/mangled", type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
  auto* publisher = peer->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
  fdds::DataWriterQos wq = publisher->get_default_datawriter_qos();
  wq.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
  wq.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
  wq.history().depth = 10;
  wq.endpoint().history_memory_policy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  auto* writer = publisher->create_datawriter(topic, wq);
  ASSERT_NE(writer, nullptr);
  // Both sides must have matched: a volatile sample written before the writer knows the reader
  // is never sent to it.
  ASSERT_TRUE(test_support::spinUntil(node, [&] {
    fdds::PublicationMatchedStatus matched;
    writer->get_publication_matched_status(matched);
    return sub->get_publisher_count() == 1 && matched.current_count == 1;
  }));

  const std::vector<Bytes> samples = {
      {0x00, 0x01, 0x00, 0x00, 0xff, 0xff, 0xff, 0x7f, 'x', 0},  // length far past the end
      {0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'o', 'k', 0},
      {0x00, 0x05, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'n', 'o', 0},  // unknown encapsulation
      {0x00, 0x01, 0x00, 0x00},                                       // no body
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 'a', 'g', 'a', 'i', 'n', 0},  // big endian
  };
  for (auto s : samples) ASSERT_TRUE(writer->write(&s));
  EXPECT_TRUE(test_support::spinUntil(
      node, [&] { return got.size() >= 2; }, std::chrono::seconds(10)));
  test_support::spinUntil(
      node, [] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "again"}));

  peer->delete_contained_entities();
  factory->delete_participant(peer);
  rclcpp::shutdown();
}

}  // namespace
