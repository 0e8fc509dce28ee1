// The full definition of a ROS 2 message type in the ros2msg encoding that rosbag2 stores in an
// MCAP schema: the type's .msg text, then for each type it uses (depth first, each once) a line
// of 80 '=', a line "MSG: pkg/Type" and that type's .msg text. The .msg files are looked up
// as share/<pkg>/msg/<Type>.msg in the given share folders, where every ROS 2 package installs
// them. ROS-free.
#ifndef TERVANE_DRIVER__RECORD__MESSAGE_DEFINITION_HPP_
#define TERVANE_DRIVER__RECORD__MESSAGE_DEFINITION_HPP_

#include <string>
#include <vector>

namespace tervane_driver {
namespace record {

// `type` as pkg/msg/Type. false with the reason in `error` when a file is missing.
bool fullDefinition(const std::string& type, const std::vector<std::string>& share_dirs,
                    std::string& definition, std::string& error);

// The share folders of AMENT_PREFIX_PATH's prefixes, then that of the prefix a program
// installed as <prefix>/lib/<pkg>/<program> belongs to (`program_path`, e.g. /proc/self/exe).
std::vector<std::string> shareDirs(const std::string& program_path);

}  // namespace record
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__RECORD__MESSAGE_DEFINITION_HPP_
