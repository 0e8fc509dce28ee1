#ifndef RCLCPP__LOGGER_HPP_
#define RCLCPP__LOGGER_HPP_

#include <memory>
#include <string>

namespace rclcpp {

class Logger;

// Loggers are named, and levels are inherited through the dot-separated hierarchy of names
// ("tervane_node.input" uses the level of "tervane_node" unless it has one of its own).
Logger get_logger(const std::string& name);

class Logger {
 public:
  enum class Level {
    Unset = 0,
    Debug = 10,
    Info = 20,
    Warn = 30,
    Error = 40,
    Fatal = 50,
  };

 private:
  friend Logger rclcpp::get_logger(const std::string& name);

  Logger() : name_(nullptr) {}
  explicit Logger(const std::string& name) : name_(new std::string(name)) {}

  std::shared_ptr<const std::string> name_;

 public:
  Logger(const Logger&) = default;
  Logger& operator=(const Logger&) = default;

  // nullptr for a logger that logs nothing.
  const char* get_name() const {
    if (!name_) {
      return nullptr;
    }
    return name_->c_str();
  }

  Logger get_child(const std::string& suffix) {
    if (!name_) {
      return Logger();
    }
    return Logger(*name_ + "." + suffix);
  }

  void set_level(Level level);
};

}  // namespace rclcpp

#endif  // RCLCPP__LOGGER_HPP_
