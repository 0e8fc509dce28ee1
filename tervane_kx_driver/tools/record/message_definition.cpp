/*
 * Assembles the complete text of a ROS message type from installed .msg files: the type's own
 * text, followed by that of each message it uses, directly or through others. The folders to
 * search come from the environment and from the program's own place, and are handed in by the
 * caller. Each text read is scanned for further types, which are then read in turn, and a set of
 * finished names keeps a type from appearing twice. A definition that cannot be found ends the
 * work with an error text.
 */
#include "tervane_driver/record/message_definition.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tervane_driver {
namespace record {

namespace {

const std::set<std::string>& primitives() {
  static const std::set<std::string> names = {"bool",   "byte",  "char",   "float32", "float64",
                                              "int8",   "uint8", "int16",  "uint16",  "int32",
                                              "uint32", "int64", "uint64", "string",  "wstring"};
  return names;
}

// The message types a .msg text uses, as pkg/msg/Type, in the order of their fields.
std::vector<std::string> usedTypes(const std::string& text, const std::string& package) {
  std::vector<std::string> used;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) {
      // Cutting at the first # is enough even inside a quoted default, because only the line's
      // first word is used.
      line.resize(hash);
    }
    std::istringstream words(line);
    std::string type;
    if (!(words >> type)) {
      continue;
    }
    // Arrays (T[], T[3], T[<=3]) and bounded strings (string<=8) are their element type.
    type = type.substr(0, type.find_first_of("[<"));
    if (primitives().count(type) != 0) {
      continue;
    }
    const std::size_t slash = type.find('/');
    if (slash == std::string::npos) {
      // A bare name belongs to the same package: Point in geometry_msgs becomes
      // geometry_msgs/msg/Point. With one slash, std_msgs/Header becomes std_msgs/msg/Header.
      // Repeats stay in the list; append() skips them.
      used.push_back(package + "/msg/" + type);
    } else if (type.find('/', slash + 1) == std::string::npos) {
      used.push_back(type.substr(0, slash) + "/msg/" + type.substr(slash + 1));
    } else {
      used.push_back(type);
    }
  }
  return used;
}

bool readDefinition(const std::string& type, const std::vector<std::string>& share_dirs,
                    std::string& text, std::string& error) {
  const std::size_t first = type.find('/');
  const std::size_t last = type.rfind('/');
  // At least two slashes are needed, so std_msgs/Header is refused here; usedTypes() has already
  // expanded such names.
  if (first == std::string::npos || first == last) {
    error = "\"" + type + "\" is not a type name of the form pkg/msg/Type";
    return false;
  }
  const std::string relative = type.substr(0, first) + "/msg/" + type.substr(last + 1) + ".msg";
  // The first folder that has the file wins, so the order of share_dirs decides between several
  // installations.
  for (const std::string& dir : share_dirs) {
    std::ifstream file(dir + "/" + relative, std::ios::binary);
    if (file) {
      std::ostringstream content;
      content << file.rdbuf();
      text = content.str();
      // Makes sure that the separator line of the next definition starts on a line of its own.
      if (!text.empty() && text.back() != '\n') {
        text += '\n';
      }
      return true;
    }
  }
  error = "cannot find " + relative + " (the definition of " + type + ") in";
  for (const std::string& dir : share_dirs) {
    error += " " + dir;
  }
  if (share_dirs.empty()) {
    error += " no share folder (set AMENT_PREFIX_PATH)";
  }
  return false;
}

bool append(const std::string& type, const std::vector<std::string>& share_dirs,
            std::set<std::string>& done, std::string& definition, std::string& error, bool top) {
  std::string text;
  if (!readDefinition(type, share_dirs, text, error)) {
    return false;
  }
  // Marked before its fields are followed, so types that refer to each other cannot recurse
  // without end.
  done.insert(type);
  // The first text stands without a separator. A dependency geometry_msgs/msg/Point gets the
  // heading \"MSG: geometry_msgs/Point\".
  if (!top) {
    // rosbag2 names a dependency pkg/Type, as the fields of a .msg do.
    definition += std::string(80, '=') + "\nMSG: " + type.substr(0, type.find('/')) +
                  type.substr(type.rfind('/')) + "\n";
  }
  definition += text;
  const std::string package = type.substr(0, type.find('/'));
  for (const std::string& used : usedTypes(text, package)) {
    // Checked at each step, since an earlier field's recursion may have added this type meanwhile.
    if (done.count(used) == 0 && !append(used, share_dirs, done, definition, error, false)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// On failure the definition may hold the texts gathered so far, so it is only to be used when this
// returns true.
bool fullDefinition(const std::string& type, const std::vector<std::string>& share_dirs,
                    std::string& definition, std::string& error) {
  definition.clear();
  std::set<std::string> done;
  return append(type, share_dirs, done, definition, error, true);
}

std::vector<std::string> shareDirs(const std::string& program_path) {
  std::vector<std::string> dirs;
  if (const char* prefixes = std::getenv("AMENT_PREFIX_PATH")) {
    std::istringstream list(prefixes);
    std::string prefix;
    while (std::getline(list, prefix, ':')) {
      if (!prefix.empty()) {
        dirs.push_back(prefix + "/share");
      }
    }
  }
  // With an error code, canonical returns an empty path instead of throwing, and the folder is
  // then left out.
  std::error_code ignored;
  const std::filesystem::path program = std::filesystem::canonical(program_path, ignored);
  if (!program.empty()) {
    // Goes up from prefix/lib/package/program to the prefix, so /opt/a/lib/b/c gives /opt/a/share.
    // It comes last, after the environment's folders.
    dirs.push_back((program.parent_path().parent_path().parent_path() / "share").string());
  }
  return dirs;
}

}  // namespace record
}  // namespace tervane_driver
