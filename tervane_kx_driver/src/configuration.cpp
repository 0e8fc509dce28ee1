// The nine configuration services. Each one turns the last device-information packet into a
// command that changes one setting and sends it to the device; the driver itself keeps its own
// parameters, so the success lines tell the user what to change on this side.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "tervane_driver/config_command.hpp"
#include "tervane_driver/console.hpp"
#include "tervane_driver/tervane_driver.hpp"

namespace tervane_driver {

namespace {

using Command = std::array<uint8_t, tervaneDriver::kPacketSize>;
using console::printLine;

// The operating-mode services differ only in their byte, their table and their error line.
template <typename Response>
bool setModeByte(tervaneDriver& node, Response& response, std::size_t offset,
                 const std::optional<config::ModeChoice>& choice, const char* error_text,
                 bool restart_advice) {
  response.result = false;
  Command command;
  if (!node.prepareCommand(command, console::kYellow, false)) return false;
  if (!choice) {
    printLine(console::kRed, error_text);
    return false;
  }
  command[offset] = choice->code;
  response.result = node.sendPacketTolidar(command.data());
  if (!response.result) return false;
  printLine(console::kGreen, config::kSeparatorText);
  printLine(console::kGreen, "Set successfully! Current lidar ", choice->text);
  // The advice is the device's usual text; the driver itself follows the new correction at the
  // first data packet that reports it.
  if (restart_advice) printLine(console::kCyan, config::kRestartAdviceText);
  return true;
}

}  // namespace

void tervaneDriver::setPacketHeader(uint8_t* packet) const { config::writeCommandHeader(packet); }

// A command that never left this host must not be reported as set: the socket, the address
// and the whole datagram are checked, and what failed is printed.
bool tervaneDriver::sendPacketTolidar(const uint8_t* packet) const {
  std::string error;
  if (!config::sendCommandDatagram(device_ip, packet, kPacketSize, error)) {
    printLine(console::kRed, error);
    return false;
  }
  return true;
}

bool tervaneDriver::prepareCommand(Command& command, const char* failure_colour,
                                   bool network_command) {
  bool usable = false;
  {
    // Held across the ready check, the copy and the clearing, so the command is built from
    // one whole packet and a packet accepted meanwhile is not marked as used.
    std::lock_guard<std::mutex> lock(difop_mutex);
    if (difop_ready.load()) {
      command = difop_data;
      usable = config::hasDeviceHeader(command.data());
      // A network change makes the stored settings stale; the next command has to start from
      // what the device reports afterwards.
      if (usable && network_command) difop_ready.store(false);
    }
  }
  if (!usable) {
    printLine(failure_colour, config::kNotReadyText);
    return false;
  }
  setPacketHeader(command.data());
  return true;
}

bool tervaneDriver::setDataIp(
    const std::shared_ptr<tervane_kx_driver::srv::DataIp::Request> request,
    std::shared_ptr<tervane_kx_driver::srv::DataIp::Response> response) {
  response->result = false;
  const std::string& address = request->data_ip;
  if (!config::isIpv4Text(address)) {
    printLine(console::kRed, config::kParameterErrorStopText);
    return false;
  }
  Command command;
  if (!prepareCommand(command, console::kYellow, true)) return false;
  // The device may not be given the host's address.
  if (!config::writeAddressField(command.data(), config::kDeviceIpOffset,
                                 config::kDestinationIpOffset, address)) {
    printLine(console::kRed, config::kParameterErrorText);
    return false;
  }
  response->result = sendPacketTolidar(command.data());
  if (!response->result) return false;
  printLine(console::kGreen, config::kSeparatorText);
  printLine(console::kGreen, "Set successfully! Current lidar ip:", address);
  printLine(console::kGreen, config::kLaunchFileAdviceText);
  return true;
}

bool tervaneDriver::setDestinationIp(
    const std::shared_ptr<tervane_kx_driver::srv::DestinationIp::Request> request,
    std::shared_ptr<tervane_kx_driver::srv::DestinationIp::Response> response) {
  response->result = false;
  const std::string& address = request->destination_ip;
  if (!config::isIpv4Text(address)) {
    printLine(console::kRed, config::kParameterErrorText);
    return false;
  }
  Command command;
  if (!prepareCommand(command, console::kYellow, true)) return false;
  if (!config::writeAddressField(command.data(), config::kDestinationIpOffset,
                                 config::kDeviceIpOffset, address)) {
    printLine(console::kRed, config::kParameterErrorText);
    return false;
  }
  response->result = sendPacketTolidar(command.data());
  if (!response->result) return false;
  printLine(console::kGreen, config::kSeparatorText);
  printLine(console::kGreen, "Set successfully! Current lidar destination ip:", address);
  printLine(console::kGreen, config::kLocalAddressAdviceText);
  return true;
}

bool tervaneDriver::setDataPort(
    const std::shared_ptr<tervane_kx_driver::srv::DataPort::Request> request,
    std::shared_ptr<tervane_kx_driver::srv::DataPort::Response> response) {
  response->result = false;
  Command command;
  if (!prepareCommand(command, console::kYellow, true)) return false;
  if (!config::writePortField(command.data(), config::kDataPortOffset, config::kDevPortOffset,
                              request->data_port)) {
    printLine(console::kRed, config::kParameterErrorText);
    return false;
  }
  response->result = sendPacketTolidar(command.data());
  if (!response->result) return false;
  printLine(console::kGreen, config::kSeparatorText);
  printLine(console::kGreen, "Set successfully! Current lidar MSOP port:", request->data_port);
  printLine(console::kGreen, config::kLaunchFileAdviceText);
  return true;
}

bool tervaneDriver::setDevPort(
    const std::shared_ptr<tervane_kx_driver::srv::DevPort::Request> request,
    std::shared_ptr<tervane_kx_driver::srv::DevPort::Response> response) {
  response->result = false;
  Command command;
  if (!prepareCommand(command, console::kYellow, true)) return false;
  if (!config::writePortField(command.data(), config::kDevPortOffset, config::kDataPortOffset,
                              request->dev_port)) {
    printLine(console::kRed, config::kParameterErrorText);
    return false;
  }
  response->result = sendPacketTolidar(command.data());
  if (!response->result) return false;
  printLine(console::kGreen, config::kSeparatorText);
  printLine(console::kGreen, "Set successfully! Current lidar DIFOP port:", request->dev_port);
  printLine(console::kGreen, config::kLaunchFileAdviceText);
  return true;
}

bool tervaneDriver::setTimeService(
    const std::shared_ptr<tervane_kx_driver::srv::TimeService::Request> request,
    std::shared_ptr<tervane_kx_driver::srv::TimeService::Response> response) {
  response->result = false;
  printLine(console::kWhite, config::kTimeServiceStartText);
  Command command;
  if (!prepareCommand(command, console::kRed, true)) return false;
  const std::string mode = config::toLowerText(request->time_service_mode);
  switch (config::writeTimeService(command.data(), mode, request->ntp_ip)) {
    case config::TimeServiceResult::kUnknownMode:
      printLine(console::kRed, config::kParameterErrorStopText);
      return false;
    case config::TimeServiceResult::kBadNtpAddress:
      printLine(console::kRed, config::kParameterErrorText);
      return false;
    case config::TimeServiceResult::kAccepted:
      break;
  }
  response->result = sendPacketTolidar(command.data());
  if (!response->result) return false;
  printLine(console::kGreen, config::kSeparatorText);
  printLine(console::kGreen, "The current timing method is ", mode,
            ". Time service method modified successfully!");
  return true;
}

bool tervaneDriver::setFrameRate(
    const std::shared_ptr<tervane_kx_driver::srv::FrameRate::Request> request,
    std::shared_ptr<tervane_kx_driver::srv::FrameRate::Response> response) {
  return setModeByte(*this, *response, config::kFrameRateOffset,
                     config::frameRateChoice(request->frame_rate), config::kParameterErrorText,
                     false);
}

bool tervaneDriver::setInvalidData(
    const std::shared_ptr<tervane_kx_driver::srv::InvalidData::Request> request,
    std::shared_ptr<tervane_kx_driver::srv::InvalidData::Response> response) {
  return setModeByte(*this, *response, config::kInvalidDataOffset,
                     config::invalidDataChoice(request->invalid_data),
                     config::kParameterErrorStopText, false);
}

bool tervaneDriver::setStandbyMode(
    const std::shared_ptr<tervane_kx_driver::srv::StandbyMode::Request> request,
    std::shared_ptr<tervane_kx_driver::srv::StandbyMode::Response> response) {
  return setModeByte(*this, *response, config::kStandbyModeOffset,
                     config::standbyModeChoice(request->standby_mode),
                     config::kParameterErrorStopText, false);
}

bool tervaneDriver::setAngleDistortionCorrection(
    const std::shared_ptr<tervane_kx_driver::srv::AngleDistortionCorrection::Request> request,
    std::shared_ptr<tervane_kx_driver::srv::AngleDistortionCorrection::Response> response) {
  return setModeByte(*this, *response, config::kAngleCorrectionOffset,
                     config::angleCorrectionChoice(request->angle_distortion_correction),
                     config::kParameterErrorStopText, true);
}

}  // namespace tervane_driver
