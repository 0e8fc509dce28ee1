// Runs the driver executable as a child process with its standard output and
// error collected, so that tests can watch its console and its end.
#ifndef TERVANE_DRIVER__TEST__DRIVER_PROCESS_HPP_
#define TERVANE_DRIVER__TEST__DRIVER_PROCESS_HPP_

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

class DriverProcess {
 public:
  // `parameters` are "name:=value" texts, each passed after "-p".
  DriverProcess(const std::string& program, const std::vector<std::string>& parameters) {
    std::vector<std::string> args = {program, "--ros-args"};
    for (const std::string& parameter : parameters) {
      args.push_back("-p");
      args.push_back(parameter);
    }
    // Built before the fork: the child of a threaded test must not allocate.
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    output_fd = out[0];
  }

  ~DriverProcess() {
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (output_fd >= 0) {
      close(output_fd);
    }
  }

  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  // Collects output until `text` has appeared or the timeout passed.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) {
        return output.find(text) != std::string::npos;
      }
    }
    return true;
  }

  void interrupt() const { kill(pid, SIGINT); }

  // The exit status, or -1 (after killing it) when the process did not end in
  // time, or 128 + the signal that ended it.
  int waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      int status = 0;
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        ended = true;
        while (readSome(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ended = true;
        return -1;
      }
      readSome(20);
    }
  }

  pid_t pid = -1;
  std::string output;

 private:
  bool readSome(int timeout_ms) {
    if (output_fd < 0) {
      return false;
    }
    pollfd entry{output_fd, POLLIN, 0};
    if (poll(&entry, 1, timeout_ms) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t got = read(output_fd, buffer, sizeof(buffer));
    if (got <= 0) {
      close(output_fd);
      output_fd = -1;
      return false;
    }
    output.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  int output_fd = -1;
  bool ended = false;
};

#endif  // TERVANE_DRIVER__TEST__DRIVER_PROCESS_HPP_
