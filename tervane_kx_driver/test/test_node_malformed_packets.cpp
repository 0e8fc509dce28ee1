// Packet messages that are not one TervaneKxPacket, on the topic a driver takes its packets
// from: a sample cut short and one written from another definition of the type (a sequence
// where ours has 1206 octets, so every byte after the length would be read one place off). The
// peer is a bare Fast-DDS participant with a type of its own registered under the message's
// name, so it can put anything on the wire. Runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "packet_builder.hpp"
#include "test_timing.hpp"

using namespace std::chrono_literals;
namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

namespace {

using Bytes = std::vector<uint8_t>;

// Sends a sample's bytes as they are, encapsulation header included.
class RawPacketType : public fdds::TopicDataType {
 public:
  RawPacketType() {
    setName("tervane_kx_driver::msg::dds_::TervaneKxPacket_");
    m_typeSize = 2048;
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

// Plain CDR, little endian: the stamp, four zero angles, then `data` as given.
Bytes sample(const std::vector<uint8_t>& data) {
  Bytes bytes = {0x00, 0x01, 0x00, 0x00, 1, 0, 0, 0, 2, 0, 0, 0};
  bytes.resize(bytes.size() + 4 * sizeof(double), 0);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

}  // namespace

TEST(NodeMalformedPackets, AreRefusedWithAWarningAndTheNextPacketIsTaken) {
  ChildProcess driver(driverCommand(TERVANE_DRIVER_NODE, {"packets_topic:=tervane_packets"}));
  ASSERT_TRUE(driver.waitForOutput("Opening UDP socket difop port", 20s)) << driver.output();

  // Inside this test's namespace only lo exists, so Fast-DDS's defaults stay on this machine.
  auto* factory = fdds::DomainParticipantFactory::get_instance();
  fdds::DomainParticipant* peer = factory->create_participant(0, fdds::PARTICIPANT_QOS_DEFAULT);
  ASSERT_NE(peer, nullptr);
  fdds::TypeSupport type(new RawPacketType());
  ASSERT_EQ(type.register_type(peer), eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK);
  auto* topic =
      peer->create_topic("rt/tervane_packets", type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
  auto* publisher = peer->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
  fdds::DataWriterQos qos = publisher->get_default_datawriter_qos();
  qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
  qos.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
  qos.history().depth = 10;
  qos.endpoint().history_memory_policy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  auto* writer = publisher->create_datawriter(topic, qos);
  ASSERT_NE(writer, nullptr);
  // A volatile sample written before the writer knows the reader is never sent to it.
  const auto deadline = std::chrono::steady_clock::now() + test_timing::scaled(20s);
  fdds::PublicationMatchedStatus matched;
  do {
    std::this_thread::sleep_for(20ms);
    writer->get_publication_matched_status(matched);
  } while (matched.current_count < 1 && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(matched.current_count, 1) << driver.output();

  const tervane_driver::testing::PacketBuilder packet;  // single echo
  const std::vector<uint8_t> whole(packet.bytes.begin(), packet.bytes.end());
  Bytes cut = sample(std::vector<uint8_t>(whole.begin(), whole.begin() + 600));
  // Taken as ours, its length would be the first four data bytes and its echo code the byte
  // four before the real one: 0, which no driver can decode.
  std::vector<uint8_t> sequence = {0xB6, 0x04, 0x00, 0x00};
  sequence.insert(sequence.end(), whole.begin(), whole.end());
  Bytes other_definition = sample(sequence);
  Bytes good = sample(whole);
  for (Bytes* s : {&cut, &other_definition, &good}) {
    ASSERT_TRUE(writer->write(s));
  }

  EXPECT_TRUE(driver.waitForOutput("Lidar echo mode: single echo", 20s)) << driver.output();
  EXPECT_NE(
      driver.output().find("ignored a tervane_kx_driver::msg::dds_::TervaneKxPacket_ of " +
                           std::to_string(cut.size()) + " bytes: it does not decode as that type"),
      std::string::npos)
      << driver.output();
  // The writer pads the payload to four bytes: the excess is the length and the padding.
  EXPECT_NE(driver.output().find(" bytes more than the type holds (a peer with another definition "
                                 "of the type)"),
            std::string::npos)
      << driver.output();

  peer->delete_contained_entities();
  factory->delete_participant(peer);
  driver.signal(SIGINT);
  EXPECT_EQ(driver.waitForExit(10s), 0) << driver.output();
}
