// The shipped parameter file: every one of the node's twenty-two parameters, in the layout that
// --params-file reads, with the default value and the type the node declares.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef TERVANE_PARAMS_FILE
#error "TERVANE_PARAMS_FILE must name params/tervane_driver.yaml"
#endif

namespace {

enum class Type { kString, kDouble, kInteger, kBool };

// Keeping the value as text lets one table hold all four types; the test converts it with
// std::stod or std::stol where a numeric comparison is needed.
struct Expected {
  const char* name;
  Type type;
  const char* value;  // as YAML text
};

// The order matters: the test compares the file's entries with this table by position, so a
// parameter inserted here has to sit at the same place in the file.
const std::vector<Expected> kParameters = {
    {"pcap", Type::kString, ""},
    {"packet_rate", Type::kDouble, "11111.0"},
    {"frame_id", Type::kString, "laser_link"},
    {"device_ip", Type::kString, "192.168.1.200"},
    {"add_multicast", Type::kBool, "false"},
    {"group_ip", Type::kString, "234.2.3.2"},
    {"msop_port", Type::kInteger, "2368"},
    {"difop_port", Type::kInteger, "2369"},
    {"time_synchronization", Type::kBool, "false"},
    {"min_range", Type::kDouble, "0.3"},
    {"max_range", Type::kDouble, "150.0"},
    {"scan_start_angle", Type::kInteger, "-60"},
    {"scan_end_angle", Type::kInteger, "60"},
    {"topic_name", Type::kString, "tervane_point_cloud"},
    {"packet_loss", Type::kBool, "false"},
    {"output_time_source", Type::kBool, "false"},
    {"read_once", Type::kBool, "false"},
    {"read_fast", Type::kBool, "false"},
    {"repeat_delay", Type::kDouble, "0.0"},
    {"publish_packets", Type::kBool, "false"},
    {"packets_topic", Type::kString, ""},
    {"difop_packets_topic", Type::kString, "tervane_difop_packets"},
};

// ROS reads plain scalars the YAML way: digits only is an integer, with a dot a double.
bool isInteger(const std::string& s) {
  // Skips one leading sign. An empty text or a sign alone then fails the length check; \"-60\"
  // passes, while \"150.0\" fails at its dot.
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

TEST(ParameterFile, HasEveryParameterWithItsDefaultAndType) {
  const YAML::Node root = YAML::LoadFile(TERVANE_PARAMS_FILE);
  ASSERT_TRUE(root["tervane_node"]) << "top key must be the node name";
  const YAML::Node params = root["tervane_node"]["ros__parameters"];
  ASSERT_TRUE(params && params.IsMap());
  EXPECT_EQ(params.size(), kParameters.size());
  size_t position = 0;
  // yaml-cpp iterates a map in the file's order, which is what makes the comparison by position
  // possible.
  for (auto it = params.begin(); it != params.end(); ++it, ++position) {
    // The size check above does not stop the test, so this one keeps a longer file from indexing
    // past the table.
    ASSERT_LT(position, kParameters.size());
    const Expected& e = kParameters[position];
    EXPECT_EQ(it->first.as<std::string>(), e.name) << "parameters in the node's order";
    const YAML::Node v = it->second;
    ASSERT_TRUE(v.IsScalar()) << e.name;
    const std::string text = v.Scalar();
    switch (e.type) {
      case Type::kString:
        // yaml-cpp gives a quoted scalar the tag \"!\" and a plain one \"?\", so the tag shows the
        // quotes that the text itself no longer has.
        EXPECT_EQ(v.Tag(), "!") << e.name << " must be quoted to stay a string";
        EXPECT_EQ(text, e.value) << e.name;
        break;
      case Type::kDouble:
        // The numeric comparison alone would accept 150 for 150.0, but ROS would read the former
        // as an integer.
        EXPECT_FALSE(isInteger(text)) << e.name << " must be written as a double";
        EXPECT_DOUBLE_EQ(v.as<double>(), std::stod(e.value)) << e.name;
        break;
      case Type::kInteger:
        EXPECT_TRUE(isInteger(text)) << e.name;
        EXPECT_EQ(v.as<long>(), std::stol(e.value)) << e.name;
        break;
      case Type::kBool:
        EXPECT_EQ(text, e.value) << e.name;
        break;
    }
  }
}

TEST(ParameterFile, EveryParameterIsExplained) {
  std::ifstream in(TERVANE_PARAMS_FILE);
  std::string line, previous;
  int explained = 0;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    // Four spaces of indentation mark a parameter, and comment lines that contain a colon are left
    // out. In \"    msop_port: 2368\" the colon is at 13, so the name is the 9 characters from 4.
    if (line.rfind("    ", 0) == 0 && colon != std::string::npos && line[4] != '#') {
      const std::string name = line.substr(4, colon - 4);
      EXPECT_EQ(previous.rfind("    # ", 0), 0u) << name << " has no comment line above it";
      ++explained;
    }
    // Updated for every line, blank ones too, so the comment has to stand directly above its
    // parameter.
    previous = line;
  }
  // Without this count, a changed indentation would match no line and the test would pass
  // unchecked.
  EXPECT_EQ(explained, 22);
}
