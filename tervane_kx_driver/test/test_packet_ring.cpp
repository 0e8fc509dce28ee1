// The ring between the acquisition and a packet topic: a full ring drops and counts instead of
// making the pushing side wait, packets leave in the order they came, and closing it ends a
// wait at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "tervane_driver/packet_ring.hpp"

using namespace std::chrono_literals;
using tervane_driver::PacketRing;

namespace {

PacketRing::Packet numbered(uint8_t n) {
  PacketRing::Packet packet;
  packet.stamp.sec = n;
  packet.data.fill(n);
  return packet;
}

std::vector<int> drain(PacketRing& ring) {
  std::vector<int> taken;
  while (ring.pop([&taken](const PacketRing::Packet& p) { taken.push_back(p.data[1205]); }, 0ms)) {
  }
  return taken;
}

}  // namespace

TEST(PacketRing, AFullRingDropsAndCountsWhatIsPushedAndKeepsTheOrder) {
  PacketRing ring(3);
  for (uint8_t n = 1; n <= 5; ++n) {
    EXPECT_EQ(ring.push(numbered(n)), n <= 3) << int{n};
  }
  EXPECT_EQ(ring.drops(), 2u);
  EXPECT_EQ(drain(ring), (std::vector<int>{1, 2, 3}));
  // Room again, around the end of the slots.
  for (uint8_t n = 6; n <= 8; ++n) {
    EXPECT_TRUE(ring.push(numbered(n)));
  }
  PacketRing::Packet out;
  ASSERT_TRUE(ring.pop([&out](const PacketRing::Packet& p) { out = p; }, 0ms));
  EXPECT_EQ(out.stamp.sec, 6);
  EXPECT_EQ(out, numbered(6));
  EXPECT_EQ(drain(ring), (std::vector<int>{7, 8}));
  EXPECT_EQ(ring.drops(), 2u);
}

TEST(PacketRing, AWaitEndsWithAPacketOrWhenTheRingCloses) {
  PacketRing ring(4);
  EXPECT_FALSE(ring.pop([](const PacketRing::Packet&) {}, 10ms));

  std::thread producer([&ring] {
    std::this_thread::sleep_for(50ms);
    ring.push(numbered(9));
  });
  int got = 0;
  EXPECT_TRUE(ring.pop([&got](const PacketRing::Packet& p) { got = p.data[0]; }, 10s));
  EXPECT_EQ(got, 9);
  producer.join();

  std::thread closer([&ring] {
    std::this_thread::sleep_for(50ms);
    ring.close();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ring.pop([](const PacketRing::Packet&) {}, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  closer.join();
  EXPECT_FALSE(ring.push(numbered(1)));
  EXPECT_TRUE(ring.isClosed());
}
