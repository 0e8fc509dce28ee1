// What the node learns about the device: its modes from the first data packet
// at start-up and from every data packet after it, and its settings and status
// from every device-information packet.
#include "tervane_driver/device_info.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>

#include "tervane_driver/console.hpp"
#include "tervane_driver/data_path.hpp"
#include "tervane_driver/input.hpp"
#include "tervane_driver/packet_decoding.hpp"
#include "tervane_driver/packet_publisher.hpp"
#include "tervane_driver/tervane_driver.hpp"

namespace tervane_driver {

bool tervaneDriver::getLidarInformation() {
  namespace di = device_info;

  auto packet = std::make_unique<TervaneKxPacket>();
  while (true) {
    const int result = msop_input->getPacket(packet);
    if (result == 0) {
      break;
    }
    // A stopped node or a shut-down ROS gives up the wait too, so that the
    // process can end while no device is sending.
    if (result < 0 || !keepRunning()) {
      return false;
    }
  }
  const uint8_t* data = packet->data.data();
  if (msop_packet_pub) {
    // Published too, stamped as the acquisition stamps a packet, so that a driver reading the
    // topic identifies the device by the same packet and decodes the same ones after it.
    packet->stamp =
        time_synchronization ? rclcpp::Time(deviceTimeNanoseconds(data), RCL_SYSTEM_TIME) : now();
    msop_packet_pub->offer(*packet);
  }

  if (di::appliesVariantSwitch(variant_check_pending, difop_gate_word.load(),
                               data[di::kVariantMarkerOffset])) {
    data_path->setModel(kVariantModel);
    variant_check_pending = false;
  }

  return bindDecoder(data[di::kEchoCodeOffset]);
}

bool tervaneDriver::bindDecoder(uint8_t code) {
  using namespace std::placeholders;
  namespace di = device_info;

  const int echo = di::echoMode(code);
  if (echo == di::kSingleEcho) {
    packet_process = std::bind(&tervaneDriver::packetProcessSingle, this, _1);
  } else if (echo == di::kDoubleEcho) {
    packet_process = std::bind(&tervaneDriver::packetProcessDouble, this, _1);
  } else {
    return false;
  }
  // The driver corrects the distortion exactly when the device does not.
  data_path->conversion =
      di::deviceCorrectsDistortion(code) ? Conversion::kSpherical : Conversion::kMirror;
  console::printLine(console::kWhite, di::correctionText(code));
  console::printLine(console::kWhite, echo == di::kSingleEcho ? "Lidar echo mode: single echo"
                                                              : "Lidar echo mode: double echo");
  std::cout << '\n' << std::flush;
  bound_echo_code = code;
  return true;
}

bool tervaneDriver::followDeviceMode(const uint8_t* data) {
  namespace di = device_info;

  // A decoder bound by hand has no code to compare with.
  if (bound_echo_code < 0) {
    return true;
  }
  const uint8_t code = data[di::kEchoCodeOffset];
  const uint8_t marker = data[di::kVariantMarkerOffset];
  const bool variant = !variant_check_pending;
  // The gate word is looked at only for a packet with the marker.
  const bool variant_kept =
      (marker == di::kVariantMarker &&
       di::reportsVariant(variant, difop_gate_word.load(), marker)) == variant;
  if (code == bound_echo_code && variant_kept) {
    mode_held = false;
    return true;
  }
  // The geometry of the variant is set up once, at start-up; a packet that cannot be decoded is
  // not guessed at. Their returns are held back, and with them the frames they fall in.
  if (!variant_kept || !di::isKnownEchoCode(code)) {
    if (!mode_held) {
      mode_held = true;
      if (!variant_kept) {
        console::printLine(console::kRed, "Lidar variant changed: no point cloud is published ",
                           "until it is back; restart the driver to follow it.");
      } else {
        char text[8];
        std::snprintf(text, sizeof(text), "0x%02X", code);
        console::printLine(console::kRed, "Lidar echo mode unknown (code ", text,
                           "): no point cloud is published until a known mode is back.");
      }
    }
    return false;
  }
  mode_held = false;
  // The device has changed its echo mode or its correction: the frames begun before hold
  // returns of the old mode and are dropped; this packet's returns are the first of the new.
  if (di::echoMode(code) != di::echoMode(static_cast<uint8_t>(bound_echo_code))) {
    // The counters of the two modes are different fields.
    data_path->last_packet_number = -1;
  }
  bindDecoder(code);
  data_path->current_cloud_publishable = false;
  data_path->next_cloud_publishable = false;
  return true;
}

void tervaneDriver::difopPoll() {
  namespace di = device_info;

  auto packet = std::make_unique<TervaneKxPacket>();
  std_msgs::msg::String fault_code;
  bool publish_failure_reported = false;
  while (keepRunning()) {
    const int result = difop_input->getPacket(packet);
    if (result > 0) {
      continue;
    }
    if (result < 0) {
      break;
    }
    if (difop_packet_pub) {
      // Every packet as it came, for a replay to judge as this loop does.
      packet->stamp = now();
      difop_packet_pub->offer(*packet);
    }
    const uint8_t* data = packet->data.data();
    if (!di::hasDifopHeader(data)) {
      continue;
    }

    if (output_time_source) {
      if (const char* text =
              di::timeSourceText(time_synchronization, data[di::kTimeSourceOffset])) {
        console::printLine(console::kWhite, text);
      }
      output_time_source = false;
    }
    const bool frame_pair = di::marksFramePair(data);
    data_path->frame_pair_mode =
        di::framePairMode(data_path->frame_pair_mode.load(), frame_pair_report, frame_pair);
    frame_pair_report = frame_pair ? 1 : 0;
    {
      // The packet and its ready state change together: a network command that
      // used up this packet cannot find it ready again.
      std::lock_guard<std::mutex> lock(difop_mutex);
      std::copy(packet->data.begin(), packet->data.end(), difop_data.begin());
      difop_ready = true;
    }
    difop_gate_word = di::gateWord(data);
    data_path->vertical_angle_scale =
        di::verticalAngleScale(data[di::kScaleSelectorOffset], data[di::kScaleSelectorOffset + 1]);
    vertical_scale_known = true;

    fault_code.data = di::faultCodeText(data);
    try {
      fault_code_pub->publish(fault_code);
    } catch (const std::exception& error) {
      // The status values above are still good; a lost fault code is not a
      // reason to stop reading the device.
      if (!publish_failure_reported) {
        console::printLine(console::kRed, "Cannot publish the fault code: ", error.what());
        publish_failure_reported = true;
      }
    }
  }
}

std::array<uint8_t, tervaneDriver::kPacketSize> tervaneDriver::difopSnapshot() const {
  std::lock_guard<std::mutex> lock(difop_mutex);
  return difop_data;
}

}  // namespace tervane_driver
