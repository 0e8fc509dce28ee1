// rclcpp::Serialization and SerializedMessage: the wire form of a message, as a recorder
// stores it, and back.
#include <gtest/gtest.h>

#include <rclcpp/serialization.hpp>
#include <rclcpp/serialized_message.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <std_msgs/msg/string.hpp>
#include <stdexcept>
#include <vector>

namespace {

std::vector<uint8_t> bytesOf(const rclcpp::SerializedMessage& m) {
  const auto& raw = m.get_rcl_serialized_message();
  return std::vector<uint8_t>(raw.buffer, raw.buffer + raw.buffer_length);
}

TEST(Serialization, WritesTheEncapsulationAndThePlainCdrBodyAndReusesItsBuffer) {
  rclcpp::Serialization<std_msgs::msg::String> serialization;
  rclcpp::SerializedMessage serialized;
  std_msgs::msg::String text;
  text.data = "a longer text";
  serialization.serialize_message(&text, &serialized);
  const size_t capacity = serialized.capacity();
  EXPECT_EQ(serialized.size(), 4u + 4u + 14u);
  text.data = "hi";
  serialization.serialize_message(&text, &serialized);
  // The length follows the message; the buffer stays.
  EXPECT_EQ(bytesOf(serialized),
            (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x00, 3, 0, 0, 0, 'h', 'i', 0}));
  EXPECT_EQ(serialized.capacity(), capacity);

  rclcpp::SerializedMessage copy(serialized);
  rclcpp::SerializedMessage moved(std::move(serialized));
  EXPECT_EQ(bytesOf(copy), bytesOf(moved));
  // The copy's buffer is its own.
  copy.get_rcl_serialized_message().buffer[8] = 'H';
  EXPECT_EQ(bytesOf(moved)[8], 'h');
}

TEST(Serialization, GivesBackTheMessageItWrote) {
  rclcpp::Serialization<sensor_msgs::msg::PointCloud2> serialization;
  sensor_msgs::msg::PointCloud2 cloud;
  cloud.header.frame_id = "laser_link";
  cloud.header.stamp.sec = 1700000000;
  cloud.header.stamp.nanosec = 123;
  cloud.height = 1;
  cloud.width = 3;
  cloud.fields.resize(1);
  cloud.fields[0].name = "x";
  cloud.fields[0].datatype = 7;
  cloud.fields[0].count = 1;
  cloud.point_step = 4;
  cloud.row_step = 12;
  cloud.data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  cloud.is_dense = true;
  rclcpp::SerializedMessage serialized(16);
  serialization.serialize_message(&cloud, &serialized);
  sensor_msgs::msg::PointCloud2 back;
  serialization.deserialize_message(&serialized, &back);
  EXPECT_EQ(back, cloud);
}

TEST(Serialization, BytesThatAreNoMessageOfTheTypeThrow) {
  rclcpp::Serialization<std_msgs::msg::String> serialization;
  rclcpp::SerializedMessage serialized(8);
  const uint8_t too_long[] = {0x00, 0x01, 0x00, 0x00, 200, 0, 0, 0};
  auto& raw = serialized.get_rcl_serialized_message();
  std::copy(std::begin(too_long), std::end(too_long), raw.buffer);
  raw.buffer_length = sizeof(too_long);
  std_msgs::msg::String text;
  EXPECT_THROW(serialization.deserialize_message(&serialized, &text), std::runtime_error);
  EXPECT_THROW(serialization.serialize_message(nullptr, &serialized), std::runtime_error);
}

}  // namespace
