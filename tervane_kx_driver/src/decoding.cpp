// The two decoders bound into packet_process: the counter check of their echo
// mode, then the data path's record walk and frame hand-over.
#include <memory>

#include "tervane_driver/data_path.hpp"
#include "tervane_driver/packet_decoding.hpp"
#include "tervane_driver/tervane_driver.hpp"

namespace tervane_driver {

void tervaneDriver::packetProcessSingle(const std::unique_ptr<TervaneKxPacket>& packet) {
  if (packet_loss) {
    checkPacketLoss(packet, SingleEcho::kCounterOffset, SingleEcho::kCounterWidth);
  }
  data_path->decodePacket<SingleEcho>(packet->data.data());
}

void tervaneDriver::packetProcessDouble(const std::unique_ptr<TervaneKxPacket>& packet) {
  if (packet_loss) {
    checkPacketLoss(packet, DoubleEcho::kCounterOffset, DoubleEcho::kCounterWidth);
  }
  data_path->decodePacket<DoubleEcho>(packet->data.data());
}

}  // namespace tervane_driver
