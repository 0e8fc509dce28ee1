// A child process with its standard output and error collected, for tests that run the driver,
// the tools and the simulator as separate programs and watch their console and their end.
#ifndef TERVANE_DRIVER__TEST__CHILD_PROCESS_HPP_
#define TERVANE_DRIVER__TEST__CHILD_PROCESS_HPP_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_timing.hpp"

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args) : args_(std::move(args)) {
    // Built before the fork: the child of a threaded test must not allocate.
    std::vector<char*> argv;
    for (std::string& arg : args_) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }

  ~ChildProcess() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Collects output until `text` has appeared or the timeout (scaled for the run) passed.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + test_timing::scaled(timeout);
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      readSome(static_cast<int>(left.count()));
    }
    return true;
  }

  // Number of times `text` has appeared in the output so far.
  size_t count(const std::string& text) {
    readSome(0);
    size_t n = 0;
    for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) {
      ++n;
    }
    return n;
  }

  void signal(int sig) const {
    if (pid_ > 0 && !ended_) kill(pid_, sig);
  }

  // The exit status, 128 + the signal that ended it, or -1 (after killing it) when it did not
  // end in time (the timeout scaled for the run).
  int waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + test_timing::scaled(timeout);
    while (!ended_) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        ended_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        ended_ = true;
        status_ = -1;
        break;
      }
      readSome(20);
    }
    while (readSome(0)) {
    }
    return status_;
  }

  const std::string& output() {
    readSome(0);
    return output_;
  }

 private:
  // Reads what is available within `wait_ms`; false at end of output or when nothing came.
  bool readSome(int wait_ms) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof(buf));
    if (n <= 0) {
      if (wait_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms < 20 ? wait_ms : 20));
      return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int fd_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::string output_;
};

// The driver's command line: `parameters` are "name:=value" texts, each passed after "-p".
inline std::vector<std::string> driverCommand(const std::string& program,
                                              const std::vector<std::string>& parameters) {
  std::vector<std::string> args = {program, "--ros-args"};
  for (const std::string& parameter : parameters) {
    args.push_back("-p");
    args.push_back(parameter);
  }
  return args;
}

#endif  // TERVANE_DRIVER__TEST__CHILD_PROCESS_HPP_
