// Where the ROS-free units (the receiver, the replay) report. Each report keeps the form and
// the stream it has always had; the node binds the warnings to its ROS logger, and a test binds
// a sink that keeps what it is told. ROS-free.
#ifndef TERVANE_DRIVER__LOG_SINK_HPP_
#define TERVANE_DRIVER__LOG_SINK_HPP_

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "tervane_driver/console.hpp"

namespace tervane_driver {

// The base class is the process's console: each report goes where the driver has always
// written it. Warnings need a logger, which only the node has: here they are dropped.
class LogSink {
 public:
  virtual ~LogSink() = default;

  // A console line in the driver's own form (console::printLine).
  virtual void consoleLine(const char* colour, const std::string& text) {
    console::printLine(colour, text);
  }

  // A line as it stands on standard output, flushed.
  virtual void plainLine(const std::string& text) { std::cout << text << '\n' << std::flush; }

  // A failed system call in perror's form on standard error; `error` is the errno it left.
  virtual void systemError(const char* what, int error) {
    errno = error;
    std::perror(what);
  }

  virtual void warning(const std::string& /*text*/) {}

  // consoleLine with the parts in stream format, as console::printLine takes them.
  template <typename... Parts>
  void line(const char* colour, const Parts&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    consoleLine(colour, text.str());
  }
};

// The console sink that units use when their owner names none.
inline LogSink& consoleSink() {
  static LogSink sink;
  return sink;
}

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__LOG_SINK_HPP_
