/*
 * Checks ROS names and turns what a user wrote into absolute names. Expansion runs in a fixed
 * order: the raw text is checked, substitutions are filled in, a private or relative name gets its
 * prefix, and the result is checked again as an absolute name. Remapping takes a name that is
 * already expanded and expands both sides of a rule the same way, so names are compared in
 * absolute form. The validators report a problem as a value, while expansion turns it into an
 * exception. No state is kept between calls.
 */
#include "names.hpp"

#include <cctype>

#include "rclcpp/exceptions.hpp"

namespace rclcpp {
namespace detail {
namespace {

// rmw keeps room for its "rt/" and "rq/...Request" decorations within DDS's 255.
constexpr size_t kMaxTopicLength = 255 - 8;
constexpr size_t kMaxNodeNameLength = 255;
// With 247 for a topic, this is 245: the two characters left over fit a '/' and a one-letter name
// behind the longest namespace.
constexpr size_t kMaxNamespaceLength = kMaxTopicLength - 2;

// The cast is needed because std::isalnum is undefined for a negative char, which a byte outside
// ASCII can be.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

NameProblem problem(const std::string& what, size_t index) { return NameProblem{what, index}; }

// The rules shared by fully qualified topic names and namespaces.
NameProblem validate_absolute(const std::string& name, const char* kind, bool root_allowed,
                              size_t max_length) {
  const std::string k(kind);
  if (name.empty()) return problem(k + " must not be empty", 0);
  if (name[0] != '/') return problem(k + " must be absolute, it must lead with a '/'", 0);
  // A lone "/" skips this test when root_allowed is set, so the root namespace passes; as a topic
  // name it fails here at index 0.
  if (name.size() > 1 || !root_allowed) {
    if (name.back() == '/') return problem(k + " must not end with a '/'", name.size() - 1);
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_alnum(c) && c != '_' && c != '/') {
      return problem(k + " must not contain characters other than alphanumerics, '_', or '/'", i);
    }
    if (c == '/' && i + 1 < name.size() && name[i + 1] == '/') {
      return problem(k + " must not contain repeated '/'", i + 1);
    }
    if (c == '/' && i + 1 < name.size() && is_digit(name[i + 1])) {
      return problem(k + " token must not start with a number", i + 1);
    }
  }
  // Length comes last, so a bad character is reported ahead of it; the index is the last position
  // that would still fit, 246 for a topic.
  if (name.size() > max_length) {
    return problem(k + " length should not exceed (" + std::to_string(max_length) + ")",
                   max_length - 1);
  }
  return {};
}

// The rules for a name as the user wrote it, before expansion.
NameProblem validate_unexpanded(const std::string& name, const char* kind) {
  const std::string k(kind);
  if (name.empty()) return problem(k + " must not be empty", 0);
  if (is_digit(name[0])) return problem(k + " must not start with a number", 0);
  if (name.back() == '/') return problem(k + " must not end with a forward slash", name.size() - 1);
  bool in_braces = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (in_braces) {
      if (c == '}') {
        in_braces = false;
      } else if (!is_alnum(c) && c != '_') {
        return problem(k + " substitution contains characters other than alphanumerics or '_'", i);
      }
      continue;
    }
    if (c == '{') {
      in_braces = true;
    } else if (c == '}') {
      return problem(k + " has a '}' without a matching '{'", i);
    } else if (c == '~') {
      if (i != 0) return problem(k + " must not have a '~' other than as its first character", i);
      // A bare "~" is accepted and later becomes the node's full name.
      if (name.size() > 1 && name[1] != '/') return problem(k + ": '~' must be followed by '/'", i);
    } else if (!is_alnum(c) && c != '_' && c != '/') {
      return problem(
          k + " must not contain characters other than alphanumerics, '_', '~', '{', or '}'", i);
    }
  }
  if (in_braces) return problem(k + " has a '{' without a matching '}'", name.rfind('{'));
  return {};
}

[[noreturn]] void throw_name_error(const std::string& name, const NameProblem& p, bool is_service) {
  if (is_service) {
    throw exceptions::InvalidServiceNameError(name.c_str(), p.message.c_str(), p.index);
  }
  throw exceptions::InvalidTopicNameError(name.c_str(), p.message.c_str(), p.index);
}

std::string substitute(const std::string& name, const std::string& node_name,
                       const std::string& namespace_, bool is_service) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '{') {
      out += name[i];
      continue;
    }
    const size_t close = name.find('}', i);
    // validate_unexpanded has already matched the braces, so find() succeeds. For "{node}/x" the
    // key is "node"; an empty "{}" gets this far and is refused as unknown.
    const std::string key = name.substr(i + 1, close - i - 1);
    if (key == "node") {
      out += node_name;
    } else if (key == "ns" || key == "namespace") {
      out += namespace_;
    } else {
      throw_name_error(name, problem("unknown substitution '{" + key + "}'", i), is_service);
    }
    i = close;
  }
  return out;
}

}  // namespace

NameProblem validate_node_name(const std::string& name) {
  if (name.empty()) return problem("node name must not be empty", 0);
  for (size_t i = 0; i < name.size(); ++i) {
    if (!is_alnum(name[i]) && name[i] != '_') {
      return problem("node name must not contain characters other than alphanumerics or '_'", i);
    }
  }
  if (is_digit(name[0])) return problem("node name must not start with a number", 0);
  if (name.size() > kMaxNodeNameLength) {
    return problem("node name length should not exceed " + std::to_string(kMaxNodeNameLength),
                   kMaxNodeNameLength - 1);
  }
  return {};
}

NameProblem validate_namespace(const std::string& namespace_) {
  return validate_absolute(namespace_, "namespace", true, kMaxNamespaceLength);
}

NameProblem validate_full_topic_name(const std::string& name) {
  return validate_absolute(name, "topic name", false, kMaxTopicLength);
}

std::string expand_topic_or_service_name(const std::string& name, const std::string& node_name,
                                         const std::string& namespace_, bool is_service) {
  const char* kind = is_service ? "service name" : "topic name";
  if (NameProblem p = validate_unexpanded(name, kind)) throw_name_error(name, p, is_service);

  std::string expanded = substitute(name, node_name, namespace_, is_service);
  // Runs after substitution because "{ns}/x" in "/robot" is by now "/robot/x" and needs no prefix.
  // For node "talker" there, "~/x" gives "/robot/talker/x" and "x" gives "/robot/x". The root
  // namespace is treated apart to avoid a double '/'.
  if (expanded[0] == '~') {
    const std::string fqn = namespace_ == "/" ? "/" + node_name : namespace_ + "/" + node_name;
    expanded = fqn + expanded.substr(1);
  } else if (expanded[0] != '/') {
    expanded = (namespace_ == "/" ? "/" : namespace_ + "/") + expanded;
  }
  // Joining and substitution can break rules the raw text met, such as the length limit, so this
  // error names the expanded text.
  NameProblem p = validate_absolute(expanded, kind, false, kMaxTopicLength);
  if (p) throw_name_error(expanded, p, is_service);
  return expanded;
}

std::string remap_name(const std::string& expanded, const std::vector<NameRemap>& rules,
                       const std::string& node_name, const std::string& namespace_,
                       bool is_service) {
  for (const NameRemap& rule : rules) {
    if (!rule.node.empty() && rule.node != node_name) continue;
    if (rule.from.rfind("__", 0) == 0) continue;
    std::string from;
    try {
      from = expand_topic_or_service_name(rule.from, node_name, namespace_, is_service);
    } catch (const exceptions::NameValidationError&) {
      continue;
    }
    if (from == expanded) {
      // The result is not matched against the rules again: with chatter to news and news to x,
      // "/chatter" becomes "/news". An invalid `to` throws, whereas a rule with an invalid `from`
      // is passed over.
      return expand_topic_or_service_name(rule.to, node_name, namespace_, is_service);
    }
  }
  return expanded;
}

}  // namespace detail
}  // namespace rclcpp
