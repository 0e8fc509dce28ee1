// Console lines in the driver's own form: a colour prefix, the text, the reset,
// a line end and a flush, on standard output.
#ifndef TERVANE_DRIVER__CONSOLE_HPP_
#define TERVANE_DRIVER__CONSOLE_HPP_

#include <iostream>
#include <sstream>
#include <string>

namespace tervane_driver {
namespace console {

inline constexpr const char* kRed = "\033[1m\033[31m";     // errors
inline constexpr const char* kYellow = "\033[1m\033[33m";  // timeouts, missing device information
inline constexpr const char* kBlue = "\033[1m\033[34m";    // configuration listing
inline constexpr const char* kCyan = "\033[1m\033[36m";    // network set-up, advice
inline constexpr const char* kGreen = "\033[1m\033[32m";   // successful configuration
inline constexpr const char* kWhite = "\033[1m\033[37m";   // device information
inline constexpr const char* kReset = "\033[0m";

// Writes colour, every part of `parts` in stream format, reset, newline, flush.
template <typename... Parts>
void printLine(const char* colour, const Parts&... parts) {
  std::ostringstream line;
  line << colour;
  (line << ... << parts);
  line << kReset << '\n';
  std::cout << line.str() << std::flush;
}

}  // namespace console
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__CONSOLE_HPP_
