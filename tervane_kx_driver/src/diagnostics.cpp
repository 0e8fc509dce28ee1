// The node's frame around the ROS-free diagnostics: a reading of its counters and of the latest
// device information once a period, and the status the monitor makes of it as a
// diagnostic_msgs/msg/DiagnosticArray on /diagnostics.
#include "tervane_driver/diagnostics.hpp"

#include <chrono>
#include <diagnostic_msgs/msg/diagnostic_array.hpp>
#include <diagnostic_msgs/msg/diagnostic_status.hpp>
#include <diagnostic_msgs/msg/key_value.hpp>
#include <exception>
#include <memory>

#include "tervane_driver/data_path.hpp"
#include "tervane_driver/input.hpp"
#include "tervane_driver/parameter_checks.hpp"
#include "tervane_driver/periodic_task.hpp"
#include "tervane_driver/tervane_driver.hpp"

namespace tervane_driver {

namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void tervaneDriver::startDiagnostics() {
  diagnostics::Settings settings;
  settings.name = diagnostics::statusName(get_fully_qualified_name());
  settings.hardware_id = diagnostics::hardwareId(parameter_checks::canonicalDeviceIp(device_ip));
  settings.expected_packet_rate = packet_rate;
  settings.replay = !pcap.empty();
  bool read_fast = false;
  get_parameter("read_fast", read_fast);
  settings.paced = !(settings.replay && read_fast);
  settings.loss_counted = packet_loss;
  settings.time_synchronization = time_synchronization;

  // The monitor is the task's alone: it runs on the task's thread only.
  auto monitor = std::make_shared<diagnostics::Monitor>(std::move(settings), diagnosticsSample());
  diagnostics_task = std::make_unique<PeriodicTask>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(diagnostics::kPeriodSeconds)),
      [this, monitor] { publishDiagnostics(*monitor); });
}

diagnostics::Sample tervaneDriver::diagnosticsSample() const {
  diagnostics::Sample sample;
  sample.seconds = steadySeconds();
  sample.data_packets = diagnostics_counters.data_packets.load(std::memory_order_relaxed);
  sample.lost_packets = diagnostics_counters.lost_packets.load(std::memory_order_relaxed);
  sample.clouds = diagnostics_counters.clouds.load(std::memory_order_relaxed);
  sample.device_info_packets = diagnostics_counters.device_info_packets.load();
  sample.echo_code = diagnostics_counters.echo_code.load(std::memory_order_relaxed);
  sample.kernel_drops = msop_input ? msop_input->kernelDrops() : -1;
  sample.frame_pair_mode = data_path->frame_pair_mode.load();
  // The count is read first: a packet counted has been stored before.
  if (sample.device_info_packets > 0) {
    diagnostics::readDeviceInfo(difopSnapshot().data(), sample);
  }
  return sample;
}

void tervaneDriver::publishDiagnostics(diagnostics::Monitor& monitor) {
  if (!keepRunning()) {
    return;
  }
  const diagnostics::Status status = monitor.update(diagnosticsSample());
  diagnostic_msgs::msg::DiagnosticStatus message;
  message.level = static_cast<uint8_t>(status.level);
  message.name = status.name;
  message.message = status.message;
  message.hardware_id = status.hardware_id;
  for (const diagnostics::KeyValue& entry : status.values) {
    diagnostic_msgs::msg::KeyValue value;
    value.key = entry.key;
    value.value = entry.value;
    message.values.push_back(std::move(value));
  }
  diagnostic_msgs::msg::DiagnosticArray array;
  array.header.stamp = now();
  array.status.push_back(std::move(message));
  try {
    diagnostics_pub->publish(array);
  } catch (const std::exception&) {
    // ROS is shutting down under the task: the next period finds the node stopping.
  }
}

}  // namespace tervane_driver
