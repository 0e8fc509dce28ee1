// The two decoders bound into packet_process. The record walk and the frame
// hand-over are shared with the tests and benchmarks (frame_assembly.hpp).
#include <memory>

#include "tervane_driver/firing.hpp"
#include "tervane_driver/frame_assembly.hpp"
#include "tervane_driver/packet_decoding.hpp"
#include "tervane_driver/point_types.hpp"
#include "tervane_driver/tervane_driver.hpp"
#include "tervane_driver/thread_pool.hpp"

namespace tervane_driver {

// Metres per distance unit; the variant's is 0.004.
float g_fDistanceAcc = 0.001f;

void tervaneDriver::packetProcessSingle(const std::unique_ptr<TervaneKxPacket>& packet) {
  if (packet_loss) {
    checkPacketLoss(packet, SingleEcho::kCounterOffset, SingleEcho::kCounterWidth);
  }
  decodeDataPacket<SingleEcho>(*this, packet->data.data(), g_fDistanceAcc);
}

void tervaneDriver::packetProcessDouble(const std::unique_ptr<TervaneKxPacket>& packet) {
  if (packet_loss) {
    checkPacketLoss(packet, DoubleEcho::kCounterOffset, DoubleEcho::kCounterWidth);
  }
  decodeDataPacket<DoubleEcho>(*this, packet->data.data(), g_fDistanceAcc);
}

}  // namespace tervane_driver
