#include "rclcpp/detail/arguments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "logging_internal.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/node_options.hpp"

namespace rclcpp {
namespace detail {

namespace {

// YAML, read with libyaml like rcl does, so that scalar styles (plain or quoted) and empty values
// are seen exactly as rcl sees them.

struct YamlNode {
  enum class Kind { kScalar, kSequence, kMapping };
  Kind kind = Kind::kScalar;
  std::string value;
  bool plain = true;
  std::string tag;
  size_t line = 0;
  std::vector<YamlNode> items;
  std::vector<std::pair<YamlNode, YamlNode>> entries;
};

// Each level of nesting is one frame of read_node: a bound keeps a hostile or broken file (a
// hundred thousand '[') from overflowing the stack. Node namespaces and nested parameter names
// together stay far below it in any real file.
constexpr size_t kMaxYamlDepth = 64;

class YamlReader {
 public:
  explicit YamlReader(const std::string& text) : text_(text) {
    if (!yaml_parser_initialize(&parser_)) {
      throw std::invalid_argument("could not initialise the YAML parser");
    }
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text_.data()),
                                 text_.size());
  }
  ~YamlReader() { yaml_parser_delete(&parser_); }
  YamlReader(const YamlReader&) = delete;
  YamlReader& operator=(const YamlReader&) = delete;

  // False for a stream without a document (an empty file).
  bool read_document(YamlNode& root) {
    Event event(*this);  // stream start
    expect(event, YAML_STREAM_START_EVENT);
    Event document(*this);
    if (document.get().type == YAML_STREAM_END_EVENT) {
      return false;
    }
    expect(document, YAML_DOCUMENT_START_EVENT);
    Event first(*this);
    root = read_node(first, 1);
    Event end(*this);
    expect(end, YAML_DOCUMENT_END_EVENT);
    Event next(*this);
    if (next.get().type != YAML_STREAM_END_EVENT) {
      throw std::invalid_argument("only one YAML document is allowed, found another at line " +
                                  std::to_string(line(next)));
    }
    return true;
  }

 private:
  class Event {
   public:
    explicit Event(YamlReader& reader) {
      if (!yaml_parser_parse(&reader.parser_, &event_)) {
        std::ostringstream message;
        message << (reader.parser_.problem != nullptr ? reader.parser_.problem : "syntax error")
                << " at line " << reader.parser_.problem_mark.line + 1;
        if (reader.parser_.context != nullptr) {
          message << " (" << reader.parser_.context << ")";
        }
        throw std::invalid_argument(message.str());
      }
    }
    ~Event() { yaml_event_delete(&event_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    const yaml_event_t& get() const { return event_; }

   private:
    yaml_event_t event_;
  };

  static size_t line(const Event& event) { return event.get().start_mark.line + 1; }

  static void expect(const Event& event, yaml_event_type_t type) {
    if (event.get().type != type) {
      throw std::invalid_argument("unexpected YAML structure at line " +
                                  std::to_string(line(event)));
    }
  }

  YamlNode read_node(const Event& event, size_t depth) {
    YamlNode node;
    node.line = line(event);
    const yaml_event_t& e = event.get();
    if (depth > kMaxYamlDepth) {
      throw std::invalid_argument("YAML nested deeper than " + std::to_string(kMaxYamlDepth) +
                                  " levels at line " + std::to_string(node.line));
    }
    switch (e.type) {
      case YAML_SCALAR_EVENT:
        node.kind = YamlNode::Kind::kScalar;
        node.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        node.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE ||
                     e.data.scalar.style == YAML_ANY_SCALAR_STYLE;
        if (e.data.scalar.tag != nullptr) {
          node.tag = reinterpret_cast<const char*>(e.data.scalar.tag);
        }
        return node;
      case YAML_SEQUENCE_START_EVENT:
        node.kind = YamlNode::Kind::kSequence;
        while (true) {
          Event item(*this);
          if (item.get().type == YAML_SEQUENCE_END_EVENT) {
            return node;
          }
          node.items.push_back(read_node(item, depth + 1));
        }
      case YAML_MAPPING_START_EVENT:
        node.kind = YamlNode::Kind::kMapping;
        while (true) {
          Event key(*this);
          if (key.get().type == YAML_MAPPING_END_EVENT) {
            return node;
          }
          YamlNode key_node = read_node(key, depth + 1);
          Event value(*this);
          node.entries.emplace_back(std::move(key_node), read_node(value, depth + 1));
        }
      case YAML_ALIAS_EVENT:
        throw std::invalid_argument("YAML aliases are not supported (line " +
                                    std::to_string(node.line) + ")");
      default:
        throw std::invalid_argument("unexpected YAML event at line " + std::to_string(node.line));
    }
  }

  std::string text_;
  yaml_parser_t parser_;
};

// rcl's typing of a scalar: quoted or !!str is a string; otherwise bool words, then a whole
// strtoll (base 0, so 0x10 and 010 are 16 and 8), then a whole strtod (and .inf/.nan), else string.
ParameterValue scalar_value(const YamlNode& node) {
  const std::string& v = node.value;
  if (node.tag == YAML_STR_TAG || !node.plain) {
    return ParameterValue(v);
  }
  if (v.empty()) {
    throw std::invalid_argument("No value at line " + std::to_string(node.line));
  }
  static const char* const kTrue[] = {"Y",    "y",    "yes", "Yes", "YES", "true",
                                      "True", "TRUE", "on",  "On",  "ON"};
  static const char* const kFalse[] = {"N",     "n",     "no",  "No",  "NO", "false",
                                       "False", "FALSE", "off", "Off", "OFF"};
  for (const char* word : kTrue) {
    if (v == word) {
      return ParameterValue(true);
    }
  }
  for (const char* word : kFalse) {
    if (v == word) {
      return ParameterValue(false);
    }
  }
  const char* begin = v.c_str();
  char* end = nullptr;
  errno = 0;
  const long long integer = std::strtoll(begin, &end, 0);  // NOLINT(runtime/int)
  if (errno == 0 && end != begin && *end == '\0') {
    return ParameterValue(static_cast<int64_t>(integer));
  }
  if (v == ".nan" || v == ".NaN" || v == ".NAN") {
    return ParameterValue(std::nan(""));
  }
  if (v == ".inf" || v == ".Inf" || v == ".INF") {
    return ParameterValue(HUGE_VAL);
  }
  if (v == "-.inf" || v == "-.Inf" || v == "-.INF") {
    return ParameterValue(-HUGE_VAL);
  }
  errno = 0;
  end = nullptr;
  const double real = std::strtod(begin, &end);
  if (errno == 0 && end != begin && *end == '\0') {
    return ParameterValue(real);
  }
  return ParameterValue(v);
}

ParameterValue node_value(const YamlNode& node) {
  if (node.kind == YamlNode::Kind::kScalar) {
    return scalar_value(node);
  }
  if (node.kind == YamlNode::Kind::kMapping) {
    throw std::invalid_argument("a map is not a parameter value (line " +
                                std::to_string(node.line) + ")");
  }
  if (node.items.empty()) {
    throw std::invalid_argument("an empty sequence has no type (line " + std::to_string(node.line) +
                                ")");
  }
  std::vector<ParameterValue> values;
  for (const YamlNode& item : node.items) {
    if (item.kind != YamlNode::Kind::kScalar) {
      throw std::invalid_argument("sequence elements must be scalars (line " +
                                  std::to_string(item.line) + ")");
    }
    values.push_back(scalar_value(item));
    if (values.back().get_type() != values.front().get_type()) {
      throw std::invalid_argument("Sequence should be of same type. Value type '" +
                                  to_string(values.back().get_type()) +
                                  "' do not belong at line_num " + std::to_string(item.line));
    }
  }
  switch (values.front().get_type()) {
    case PARAMETER_BOOL: {
      std::vector<bool> out;
      for (const auto& value : values) out.push_back(value.get<bool>());
      return ParameterValue(out);
    }
    case PARAMETER_INTEGER: {
      std::vector<int64_t> out;
      for (const auto& value : values) out.push_back(value.get<int64_t>());
      return ParameterValue(out);
    }
    case PARAMETER_DOUBLE: {
      std::vector<double> out;
      for (const auto& value : values) out.push_back(value.get<double>());
      return ParameterValue(out);
    }
    default: {
      std::vector<std::string> out;
      for (const auto& value : values) out.push_back(value.get<std::string>());
      return ParameterValue(out);
    }
  }
}

std::string normalise_node_key(const std::string& key) {
  return (!key.empty() && key[0] == '/') ? key : "/" + key;
}

void set_override(Arguments& arguments, const std::string& node_key, const std::string& name,
                  const ParameterValue& value) {
  NodeParameterOverrides* node = nullptr;
  for (auto& entry : arguments.parameter_overrides) {
    if (entry.node_key == node_key) {
      node = &entry;
      break;
    }
  }
  if (node == nullptr) {
    arguments.parameter_overrides.push_back(NodeParameterOverrides{node_key, {}});
    node = &arguments.parameter_overrides.back();
  }
  for (auto& parameter : node->parameters) {
    if (parameter.first == name) {
      parameter.second = value;
      return;
    }
  }
  node->parameters.emplace_back(name, value);
}

void read_parameters(const YamlNode& map, const std::string& prefix, const std::string& node_key,
                     Arguments& arguments) {
  for (const auto& entry : map.entries) {
    const std::string name = prefix.empty() ? entry.first.value : prefix + "." + entry.first.value;
    if (entry.second.kind == YamlNode::Kind::kMapping) {
      read_parameters(entry.second, name, node_key, arguments);
    } else {
      set_override(arguments, node_key, name, node_value(entry.second));
    }
  }
}

void read_node_names(const YamlNode& map, const std::string& node_key, Arguments& arguments) {
  for (const auto& entry : map.entries) {
    const YamlNode& key = entry.first;
    if (key.kind != YamlNode::Kind::kScalar || key.value.empty()) {
      throw std::invalid_argument("expected a node name at line " + std::to_string(key.line));
    }
    if (entry.second.kind != YamlNode::Kind::kMapping) {
      throw std::invalid_argument("Cannot have a value before ros__parameters at line " +
                                  std::to_string(entry.second.line));
    }
    if (key.value == "ros__parameters") {
      if (node_key.empty()) {
        throw std::invalid_argument("There are no node names before ros__parameters at line " +
                                    std::to_string(key.line));
      }
      read_parameters(entry.second, "", node_key, arguments);
    } else {
      read_node_names(entry.second, node_key + normalise_node_key(key.value), arguments);
    }
  }
}

// Far more than any real parameter file holds, and little enough to read at once.
constexpr off_t kMaxParameterFileBytes = 4 * 1024 * 1024;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string too_large(const std::string& path) {
  return "Parameter file " + path + " is larger than " +
         std::to_string(kMaxParameterFileBytes / (1024 * 1024)) + " MiB";
}

// The whole file is read before it is parsed, so only a regular file of bounded size is taken: a
// device such as /dev/zero or a pipe may never end, and a directory reads as nothing at all.
std::string read_parameter_text(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO nobody writes to would wait for ever.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) {
    const int error = errno;
    throw std::invalid_argument("Error opening YAML file, file_path: " + path + " (" +
                                std::strerror(error) + ")");
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    const int error = errno;
    throw std::invalid_argument("Cannot examine parameter file " + path + " (" +
                                std::strerror(error) + ")");
  }
  if (S_ISDIR(status.st_mode)) {
    throw std::invalid_argument("Parameter file " + path + " is a directory");
  }
  if (!S_ISREG(status.st_mode)) {
    throw std::invalid_argument("Parameter file " + path +
                                " is not a regular file (a device, pipe or socket is not read)");
  }
  if (status.st_size > kMaxParameterFileBytes) {
    throw std::invalid_argument(too_large(path));
  }
  // The file may grow while it is read: one byte past the limit is enough to tell.
  std::string text(static_cast<size_t>(status.st_size) + 1, '\0');
  size_t size = 0;
  while (true) {
    if (size == text.size()) {
      if (size > static_cast<size_t>(kMaxParameterFileBytes)) {
        throw std::invalid_argument(too_large(path));
      }
      text.resize(std::min(text.size() * 2, static_cast<size_t>(kMaxParameterFileBytes) + 1));
    }
    const ssize_t got = ::read(file.get(), &text[size], text.size() - size);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      throw std::invalid_argument("Error reading YAML file, file_path: " + path + " (" +
                                  std::strerror(error) + ")");
    }
    if (got == 0) {
      break;
    }
    size += static_cast<size_t>(got);
  }
  text.resize(size);
  return text;
}

void read_parameter_file(const std::string& path, Arguments& arguments) {
  YamlReader reader(read_parameter_text(path));
  YamlNode root;
  if (!reader.read_document(root)) {
    return;
  }
  if (root.kind != YamlNode::Kind::kMapping) {
    throw std::invalid_argument("the file must hold a map of node names (line " +
                                std::to_string(root.line) + ")");
  }
  read_node_names(root, "", arguments);
}

bool is_node_name(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) {
    return false;
  }
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
      return false;
    }
  }
  return true;
}

// [node:]name:=value
void parse_parameter_rule(const std::string& rule, Arguments& arguments) {
  const size_t assign = rule.find(":=");
  if (assign == std::string::npos) {
    throw std::invalid_argument("expected name:=value");
  }
  std::string lhs = rule.substr(0, assign);
  std::string node_key = "/**";
  const size_t colon = lhs.find(':');
  if (colon != std::string::npos) {
    if (colon == 0) {
      throw std::invalid_argument("empty node name before ':'");
    }
    node_key = normalise_node_key(lhs.substr(0, colon));
    lhs = lhs.substr(colon + 1);
  }
  if (lhs.empty()) {
    throw std::invalid_argument("empty parameter name");
  }
  for (char c : lhs) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '/') {
      throw std::invalid_argument("invalid parameter name '" + lhs + "'");
    }
  }
  set_override(arguments, node_key, lhs, parse_parameter_value(rule.substr(assign + 2)));
}

bool parse_remap_rule(const std::string& rule, RemapRule& out, std::string& error) {
  const size_t assign = rule.find(":=");
  if (assign == std::string::npos) {
    error = "expected from:=to";
    return false;
  }
  std::string lhs = rule.substr(0, assign);
  out.to = rule.substr(assign + 2);
  out.node.clear();
  const size_t colon = lhs.find(':');
  if (colon != std::string::npos) {
    out.node = lhs.substr(0, colon);
    lhs = lhs.substr(colon + 1);
    if (!is_node_name(out.node)) {
      error = "invalid node name '" + out.node + "' before ':'";
      return false;
    }
  }
  out.from = lhs == "__name" ? "__node" : lhs;
  if (out.from.empty() || out.to.empty()) {
    error = "empty name in remap rule";
    return false;
  }
  if (out.from == "__node") {
    if (!is_node_name(out.to)) {
      error = "invalid node name '" + out.to + "'";
      return false;
    }
  } else if (out.from == "__ns") {
    if (out.to[0] != '/') {
      error = "Namespace not remapped to a fully qualified name (found: " + out.to + ")";
      return false;
    }
  } else {
    for (const std::string* name : {&out.from, &out.to}) {
      for (char c : *name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("_/~{}", c) == nullptr) {
          error = "invalid name '" + *name + "'";
          return false;
        }
      }
    }
  }
  return true;
}

void parse_log_level(const std::string& text, Arguments& arguments) {
  LogLevelRule rule;
  std::string level = text;
  const size_t assign = text.find(":=");
  if (assign != std::string::npos) {
    rule.logger = text.substr(0, assign);
    level = text.substr(assign + 2);
    if (rule.logger.empty()) {
      throw std::invalid_argument("empty logger name");
    }
  }
  if (!severity_from_string(level, rule.level)) {
    throw std::invalid_argument("Argument does not use a valid severity level: '" + level + "'");
  }
  arguments.log_levels.push_back(rule);
}

// "/**" -> "(/\w+)*", "/*" -> "(/\w+)", everything else literal.
std::regex node_key_regex(const std::string& key) {
  std::string pattern;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '/' && i + 1 < key.size() && key[i + 1] == '*') {
      pattern += "(/\\w+)";
      ++i;
    } else if (key[i] == '*') {
      pattern += '*';
    } else if (std::isalnum(static_cast<unsigned char>(key[i])) || key[i] == '_' || key[i] == '/') {
      pattern += key[i];
    } else {
      pattern += '\\';
      pattern += key[i];
    }
  }
  return std::regex(pattern);
}

}  // namespace

ParameterValue parse_parameter_value(const std::string& yaml_value) {
  if (yaml_value.empty()) {
    throw std::invalid_argument("No value at line 1");
  }
  YamlReader reader(yaml_value);
  YamlNode root;
  if (!reader.read_document(root)) {
    throw std::invalid_argument("No value at line 1");
  }
  return node_value(root);
}

std::map<std::string, ParameterValue> Arguments::parameters_for_node(
    const std::string& fully_qualified_name) const {
  std::map<std::string, ParameterValue> result;
  for (const auto& node : parameter_overrides) {
    if (!std::regex_match(fully_qualified_name, node_key_regex(node.node_key))) {
      continue;
    }
    for (const auto& parameter : node.parameters) {
      result[parameter.first] = parameter.second;
    }
  }
  return result;
}

Arguments parse_arguments(const std::vector<std::string>& args, const std::string& error_prefix) {
  Arguments out;
  auto fail = [&error_prefix](const std::string& message) {
    throw exceptions::RCLInvalidROSArgsError(error_prefix, message);
  };
  bool in_ros_block = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--ros-args") {
      in_ros_block = true;
      continue;
    }
    if (!in_ros_block) {
      RemapRule rule;
      std::string ignored;
      if (i > 0 && arg.find(":=") != std::string::npos && parse_remap_rule(arg, rule, ignored)) {
        RCLCPP_WARN(rclcpp::get_logger("rcl"),
                    "Found remap rule '%s'. This syntax is deprecated. Use '--ros-args --remap %s' "
                    "instead.",
                    arg.c_str(), arg.c_str());
        out.remap_rules.push_back(rule);
        continue;
      }
      out.unparsed_args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      in_ros_block = false;
      continue;
    }
    const bool has_next = i + 1 < args.size();
    if (arg == "-p" || arg == "--param") {
      if (!has_next) {
        fail("Couldn't parse trailing " + arg + " flag. No parameter override rule found.");
      }
      try {
        parse_parameter_rule(args[i + 1], out);
      } catch (const std::invalid_argument& e) {
        fail("Couldn't parse parameter override rule: '" + arg + " " + args[i + 1] +
             "'. Error: " + e.what());
      }
      ++i;
    } else if (arg == "--params-file") {
      if (!has_next) {
        fail("Couldn't parse trailing " + arg + " flag. No file path provided.");
      }
      try {
        read_parameter_file(args[i + 1], out);
      } catch (const std::invalid_argument& e) {
        fail("Couldn't parse params file: '" + arg + " " + args[i + 1] + "'. Error: " + e.what());
      }
      out.parameter_files.push_back(args[i + 1]);
      ++i;
    } else if (arg == "-r" || arg == "--remap") {
      if (!has_next) {
        fail("Couldn't parse trailing " + arg + " flag. No remap rule found.");
      }
      RemapRule rule;
      std::string error;
      if (!parse_remap_rule(args[i + 1], rule, error)) {
        if (rule.from == "__ns") {
          RCLCPP_WARN(rclcpp::get_logger("rcl"), "%s", error.c_str());
        }
        fail("Couldn't parse remap rule: '" + arg + " " + args[i + 1] + "'. Error: " + error);
      }
      out.remap_rules.push_back(rule);
      ++i;
    } else if (arg == "--log-level") {
      if (!has_next) {
        fail("Couldn't parse trailing " + arg + " flag. No log level provided.");
      }
      try {
        parse_log_level(args[i + 1], out);
      } catch (const std::invalid_argument& e) {
        fail("Couldn't parse log level: '" + arg + " " + args[i + 1] + "'. Error: " + e.what());
      }
      ++i;
    } else if (arg == "--log-config-file") {
      if (!has_next) {
        fail("Couldn't parse trailing " + arg + " flag. No file path provided.");
      }
      ++i;
    } else if (arg == "-e" || arg == "--enclave") {
      if (!has_next) {
        fail("Couldn't parse trailing " + arg + " flag. No enclave path provided.");
      }
      out.enclave = args[++i];
    } else if (arg == "--enable-stdout-logs" || arg == "--disable-stdout-logs") {
      out.stdout_logs = arg == "--enable-stdout-logs";
    } else if (arg == "--enable-rosout-logs" || arg == "--disable-rosout-logs") {
      out.rosout_logs = arg == "--enable-rosout-logs";
    } else if (arg == "--enable-external-lib-logs" || arg == "--disable-external-lib-logs") {
      // There are no log files here.
    } else {
      out.unparsed_ros_args.push_back(arg);
    }
  }
  return out;
}

std::shared_ptr<const Arguments> parse_node_arguments(const NodeOptions& options) {
  auto arguments = std::make_shared<Arguments>(
      parse_arguments(options.arguments(), "failed to parse arguments"));
  if (!arguments->unparsed_ros_args.empty()) {
    std::vector<std::string> unknown = arguments->unparsed_ros_args;
    throw exceptions::UnknownROSArgsError(std::move(unknown));
  }
  return arguments;
}

NodeIdentity resolve_node_identity(const std::string& node_name, const std::string& namespace_,
                                   const NodeOptions& options) {
  std::vector<std::shared_ptr<const Arguments>> sources = {parse_node_arguments(options)};
  if (options.use_global_arguments() && options.context() != nullptr) {
    sources.push_back(options.context()->global_arguments());
  }
  auto remapped = [&sources, &node_name](const char* what, const std::string& original) {
    for (const auto& source : sources) {
      for (const auto& rule : source->remap_rules) {
        if (rule.from == what && (rule.node.empty() || rule.node == node_name)) {
          return rule.to;
        }
      }
    }
    return original;
  };
  NodeIdentity identity;
  identity.name = remapped("__node", node_name);
  std::string ns = remapped("__ns", namespace_);
  if (ns.empty() || ns[0] != '/') {
    ns = "/" + ns;
  }
  identity.namespace_ = ns;
  if (ns == "/") {
    identity.fully_qualified_name = "/" + identity.name;
    identity.logger_name = identity.name;
  } else {
    identity.fully_qualified_name = ns + "/" + identity.name;
    std::string dotted = ns.substr(1);
    for (char& c : dotted) {
      if (c == '/') {
        c = '.';
      }
    }
    identity.logger_name = dotted + "." + identity.name;
  }
  return identity;
}

}  // namespace detail
}  // namespace rclcpp
