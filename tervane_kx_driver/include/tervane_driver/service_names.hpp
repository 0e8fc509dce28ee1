// The names of the nine configuration services, for the node that offers them and the tool that
// calls them. ROS-free.
#ifndef TERVANE_DRIVER__SERVICE_NAMES_HPP_
#define TERVANE_DRIVER__SERVICE_NAMES_HPP_

#include <array>

namespace tervane_driver {
namespace service_names {

// Each service name is spelled once here as a relative name, without a leading slash, so ROS
// resolves it in the namespace of the node that uses it; a caller in another namespace has to
// qualify it.
inline constexpr const char* kAngleDistortionCorrection = "set_angle_distortion_correction";
inline constexpr const char* kDataIp = "set_data_ip";
inline constexpr const char* kDataPort = "set_data_port";
inline constexpr const char* kDestinationIp = "set_destination_ip";
inline constexpr const char* kDevPort = "set_dev_port";
inline constexpr const char* kFrameRate = "set_frame_rate";
inline constexpr const char* kInvalidData = "set_invalid_data";
inline constexpr const char* kStandbyMode = "set_standby_mode";
inline constexpr const char* kTimeService = "set_time_service";

// Holds the same pointers as the constants above, in the same order. A new service needs its
// constant, an entry here and a larger size: a tenth entry with the size still 9 does not compile,
// while size 10 with nine entries compiles and leaves kAll[9] null.
inline constexpr std::array<const char*, 9> kAll = {kAngleDistortionCorrection,
                                                    kDataIp,
                                                    kDataPort,
                                                    kDestinationIp,
                                                    kDevPort,
                                                    kFrameRate,
                                                    kInvalidData,
                                                    kStandbyMode,
                                                    kTimeService};

}  // namespace service_names
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__SERVICE_NAMES_HPP_
