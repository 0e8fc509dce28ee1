#include "rclcpp/context.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging_internal.hpp"
#include "rclcpp/contexts/default_context.hpp"
#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp {

namespace {

// Every initialised context, so a signal can shut them all down.
struct ContextRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<Context>> contexts;
};

ContextRegistry& registry() {
  static ContextRegistry* r = new ContextRegistry();  // outlives every static context
  return *r;
}

void register_context(const std::weak_ptr<Context>& context) {
  ContextRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.contexts.push_back(context);
}

void unregister_context(const Context* context) {
  ContextRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.contexts.erase(std::remove_if(r.contexts.begin(), r.contexts.end(),
                                  [context](const std::weak_ptr<Context>& weak) {
                                    auto shared = weak.lock();
                                    return !shared || shared.get() == context;
                                  }),
                   r.contexts.end());
}

size_t domain_id_from_options(const InitOptions& options) {
  if (options.get_domain_id() != RCL_DEFAULT_DOMAIN_ID) {
    return options.get_domain_id();
  }
  const char* env = std::getenv("ROS_DOMAIN_ID");
  if (env == nullptr || env[0] == '\0') {
    return 0;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(env, &end, 10);  // NOLINT(runtime/int)
  if (errno != 0 || end == env || *end != '\0') {
    throw std::runtime_error(std::string("ROS_DOMAIN_ID is not an integral number: '") + env + "'");
  }
  return static_cast<size_t>(value);
}

}  // namespace

std::vector<Context::SharedPtr> get_contexts() {
  ContextRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<Context::SharedPtr> result;
  for (const auto& weak : r.contexts) {
    if (auto shared = weak.lock()) {
      result.push_back(shared);
    }
  }
  return result;
}

Context::Context() : global_arguments_(std::make_shared<detail::Arguments>()) {}

Context::~Context() {
  unregister_context(this);
  try {
    this->shutdown("context destructor was called while still not shutdown");
  } catch (...) {
  }
  this->clean_up();
}

void Context::init(int argc, char const* const* argv, const rclcpp::InitOptions& init_options) {
  std::lock_guard<std::recursive_mutex> lock(init_mutex_);
  if (valid_) {
    throw ContextAlreadyInitialized();
  }
  std::vector<std::string> args;
  for (int i = 0; argv != nullptr && i < argc; ++i) {
    args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  auto arguments = std::make_shared<detail::Arguments>(
      detail::parse_arguments(args, "failed to initialize rcl"));
  if (!arguments->unparsed_ros_args.empty()) {
    std::vector<std::string> unknown = arguments->unparsed_ros_args;
    throw exceptions::UnknownROSArgsError(std::move(unknown));
  }
  domain_id_ = domain_id_from_options(init_options);
  init_options_ = init_options;

  if (init_options.auto_initialize_logging()) {
    for (const auto& rule : arguments->log_levels) {
      if (rule.logger.empty()) {
        detail::set_default_logger_level(rule.level);
      } else {
        detail::set_logger_level(rule.logger, rule.level);
      }
    }
    detail::enable_console_output(arguments->stdout_logs);
    detail::enable_rosout_output(arguments->rosout_logs);
  }

  global_arguments_ = arguments;
  shutdown_reason_.clear();
  valid_ = true;
  // A context that is not owned by a shared_ptr cannot be reached from the signal handler.
  std::weak_ptr<Context> weak = weak_from_this();
  if (!weak.expired()) {
    register_context(weak);
  }
}

bool Context::is_valid() const { return valid_; }

const rclcpp::InitOptions& Context::get_init_options() const { return init_options_; }

rclcpp::InitOptions Context::get_init_options() { return init_options_; }

size_t Context::get_domain_id() const { return domain_id_; }

std::string Context::shutdown_reason() const {
  std::lock_guard<std::recursive_mutex> lock(init_mutex_);
  return shutdown_reason_;
}

bool Context::shutdown(const std::string& reason) {
  std::lock_guard<std::recursive_mutex> lock(init_mutex_);
  if (!valid_) {
    return false;
  }
  valid_ = false;
  shutdown_reason_ = reason;

  // A callback may add or remove callbacks, so run a copy.
  std::vector<std::shared_ptr<OnShutdownCallback>> callbacks;
  {
    std::lock_guard<std::mutex> callbacks_lock(on_shutdown_callbacks_mutex_);
    callbacks = on_shutdown_callbacks_;
  }
  for (const auto& callback : callbacks) {
    (*callback)();
  }

  this->interrupt_all_sleep_for();

  // Released outside the lock: their destructors may take time (the DDS participant does).
  std::unordered_map<std::type_index, std::shared_ptr<void>> sub_contexts;
  {
    std::lock_guard<std::recursive_mutex> sub_lock(sub_contexts_mutex_);
    sub_contexts.swap(sub_contexts_);
  }
  sub_contexts.clear();

  unregister_context(this);
  return true;
}

Context::OnShutdownCallback Context::on_shutdown(OnShutdownCallback callback) {
  add_on_shutdown_callback(callback);
  return callback;
}

OnShutdownCallbackHandle Context::add_on_shutdown_callback(OnShutdownCallback callback) {
  auto callback_shared_ptr = std::make_shared<OnShutdownCallback>(callback);
  {
    std::lock_guard<std::mutex> lock(on_shutdown_callbacks_mutex_);
    on_shutdown_callbacks_.push_back(callback_shared_ptr);
  }
  OnShutdownCallbackHandle handle;
  handle.callback = callback_shared_ptr;
  return handle;
}

bool Context::remove_on_shutdown_callback(const OnShutdownCallbackHandle& callback_handle) {
  std::lock_guard<std::mutex> lock(on_shutdown_callbacks_mutex_);
  auto callback_shared_ptr = callback_handle.callback.lock();
  if (callback_shared_ptr == nullptr) {
    return false;
  }
  auto it =
      std::find(on_shutdown_callbacks_.begin(), on_shutdown_callbacks_.end(), callback_shared_ptr);
  if (it == on_shutdown_callbacks_.end()) {
    return false;
  }
  on_shutdown_callbacks_.erase(it);
  return true;
}

std::vector<Context::OnShutdownCallback> Context::get_on_shutdown_callbacks() const {
  std::vector<OnShutdownCallback> callbacks;
  std::lock_guard<std::mutex> lock(on_shutdown_callbacks_mutex_);
  for (const auto& callback : on_shutdown_callbacks_) {
    callbacks.push_back(*callback);
  }
  return callbacks;
}

namespace {

// Waits while `word` still holds `expected`, until `deadline` on the steady clock at the latest.
// One system call per wait: paced loops sleep thousands of times per second, and on some hosts
// every extra kernel entry or lock hand-off of a condition variable costs as much as the
// conversion work between two sleeps. False once the deadline has passed.
bool wait_on_word(std::atomic<uint32_t>& word, uint32_t expected,
                  const std::chrono::steady_clock::time_point& deadline) {
  // steady_clock is CLOCK_MONOTONIC, the futex's default clock for an absolute wait.
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  timespec until{};
  until.tv_sec = static_cast<time_t>(since_epoch / 1000000000);
  until.tv_nsec = static_cast<long>(since_epoch % 1000000000);
  const long result =
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
              expected, &until, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(result != 0 && errno == ETIMEDOUT);
}

}  // namespace

bool Context::sleep_for(const std::chrono::nanoseconds& nanoseconds) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
                "the futex word is the atomic itself");
  if (nanoseconds <= std::chrono::nanoseconds::zero()) {
    return is_valid();
  }
  const auto start = std::chrono::steady_clock::now();
  // Saturated, so that huge durations do not overflow the clock arithmetic.
  const auto longest = std::chrono::steady_clock::time_point::max() - start;
  const auto deadline =
      nanoseconds < longest
          ? start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(nanoseconds)
          : std::chrono::steady_clock::time_point::max();
  uint32_t generation = interrupt_generation_.load(std::memory_order_acquire);
  while (wait_on_word(interrupt_generation_, generation, deadline)) {
    // Woken by an interrupt, by a signal, or spuriously: only an interrupt of a context that
    // has been shut down ends the sleep early.
    const uint32_t now_generation = interrupt_generation_.load(std::memory_order_acquire);
    if (now_generation != generation) {
      if (!is_valid()) {
        break;
      }
      generation = now_generation;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
  }
  return is_valid();
}

void Context::interrupt_all_sleep_for() {
  interrupt_generation_.fetch_add(1, std::memory_order_acq_rel);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&interrupt_generation_),
          FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
}

std::shared_ptr<const detail::Arguments> Context::global_arguments() const {
  std::lock_guard<std::recursive_mutex> lock(init_mutex_);
  return global_arguments_;
}

void Context::clean_up() {
  std::lock_guard<std::recursive_mutex> sub_lock(sub_contexts_mutex_);
  sub_contexts_.clear();
}

namespace contexts {

DefaultContext::DefaultContext() {}

DefaultContext::SharedPtr get_global_default_context() {
  static DefaultContext::SharedPtr default_context = std::make_shared<DefaultContext>();
  return default_context;
}

}  // namespace contexts

// Signals. The handler itself only writes the signal number to a pipe (and chains to the
// handler it replaced); a watcher thread reads it and does the shutdown, which is not
// async-signal-safe.

namespace {

int g_signal_pipe[2] = {-1, -1};
struct sigaction g_old_sigint;
struct sigaction g_old_sigterm;

void chain(const struct sigaction& old, int signum, siginfo_t* info, void* context) {
  if (old.sa_flags & SA_SIGINFO) {
    if (old.sa_sigaction != nullptr) {
      old.sa_sigaction(signum, info, context);
    }
  } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN && old.sa_handler != nullptr) {
    old.sa_handler(signum);
  }
}

void signal_handler(int signum, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signum);
  ssize_t written = write(g_signal_pipe[1], &byte, 1);
  (void)written;
  chain(signum == SIGINT ? g_old_sigint : g_old_sigterm, signum, info, context);
  errno = saved_errno;
}

void watch_signals() {
  while (true) {
    unsigned char byte = 0;
    const ssize_t n = read(g_signal_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || byte == 0) {
      return;
    }
    RCLCPP_INFO(rclcpp::get_logger("rclcpp"), "signal_handler(signum=%d)", static_cast<int>(byte));
    for (const auto& context : get_contexts()) {
      if (context->get_init_options().shutdown_on_signal) {
        context->shutdown("signal handler");
      }
    }
  }
}

class SignalHandler {
 public:
  static SignalHandler& instance() {
    static SignalHandler handler;
    return handler;
  }

  ~SignalHandler() { uninstall(); }

  bool install(SignalHandlerOptions options) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (installed_) {
      return false;
    }
    installed_ = true;
    options_ = options;
    if (options == SignalHandlerOptions::None) {
      return true;
    }
    if (g_signal_pipe[0] < 0) {
      // Kept for the life of the process, so a late signal never writes to a reused descriptor.
      if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
        installed_ = false;
        throw std::runtime_error(std::string("could not create the signal pipe: ") +
                                 std::strerror(errno));
      }
      fcntl(g_signal_pipe[1], F_SETFL, fcntl(g_signal_pipe[1], F_GETFL) | O_NONBLOCK);
    }
    watcher_ = std::thread(watch_signals);
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    action.sa_sigaction = signal_handler;
    if (handles(SIGINT)) {
      sigaction(SIGINT, nullptr, &g_old_sigint);
      sigaction(SIGINT, &action, nullptr);
    }
    if (handles(SIGTERM)) {
      sigaction(SIGTERM, nullptr, &g_old_sigterm);
      sigaction(SIGTERM, &action, nullptr);
    }
    return true;
  }

  bool uninstall() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!installed_) {
      return false;
    }
    installed_ = false;
    if (options_ == SignalHandlerOptions::None) {
      return true;
    }
    // A handler the program installed after ours stays in place.
    if (handles(SIGINT)) {
      restore_if_ours(SIGINT, g_old_sigint);
    }
    if (handles(SIGTERM)) {
      restore_if_ours(SIGTERM, g_old_sigterm);
    }
    const unsigned char stop = 0;
    ssize_t written = write(g_signal_pipe[1], &stop, 1);
    (void)written;
    if (watcher_.joinable()) {
      if (watcher_.get_id() == std::this_thread::get_id()) {
        watcher_.detach();  // shutdown() called from an on-shutdown callback of a signal
      } else {
        watcher_.join();
      }
    }
    return true;
  }

  bool installed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return installed_;
  }

  SignalHandlerOptions options() {
    std::lock_guard<std::mutex> lock(mutex_);
    return installed_ ? options_ : SignalHandlerOptions::None;
  }

 private:
  bool handles(int signum) const {
    return options_ == SignalHandlerOptions::All ||
           (signum == SIGINT && options_ == SignalHandlerOptions::SigInt) ||
           (signum == SIGTERM && options_ == SignalHandlerOptions::SigTerm);
  }

  static void restore_if_ours(int signum, const struct sigaction& old) {
    struct sigaction current;
    if (sigaction(signum, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
        current.sa_sigaction == signal_handler) {
      sigaction(signum, &old, nullptr);
    }
  }

  std::mutex mutex_;
  bool installed_ = false;
  SignalHandlerOptions options_ = SignalHandlerOptions::None;
  std::thread watcher_;
};

}  // namespace

bool install_signal_handlers(SignalHandlerOptions signal_handler_options) {
  return SignalHandler::instance().install(signal_handler_options);
}

bool signal_handlers_installed() { return SignalHandler::instance().installed(); }

SignalHandlerOptions get_current_signal_handler_options() {
  return SignalHandler::instance().options();
}

bool uninstall_signal_handlers() { return SignalHandler::instance().uninstall(); }

// Free functions

void init(int argc, char const* const* argv, const InitOptions& init_options,
          SignalHandlerOptions signal_handler_options) {
  contexts::get_global_default_context()->init(argc, argv, init_options);
  install_signal_handlers(signal_handler_options);
}

std::vector<std::string> init_and_remove_ros_arguments(int argc, char const* const* argv,
                                                       const InitOptions& init_options) {
  init(argc, argv, init_options);
  return remove_ros_arguments(argc, argv);
}

std::vector<std::string> remove_ros_arguments(int argc, char const* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; argv != nullptr && i < argc; ++i) {
    args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  return detail::parse_arguments(args, "failed to parse arguments").unparsed_args;
}

bool ok(Context::SharedPtr context) {
  if (context == nullptr) {
    context = contexts::get_global_default_context();
  }
  return context->is_valid();
}

bool shutdown(Context::SharedPtr context, const std::string& reason) {
  auto default_context = contexts::get_global_default_context();
  if (context == nullptr) {
    context = default_context;
  }
  bool ret = context->shutdown(reason);
  if (context == default_context) {
    uninstall_signal_handlers();
  }
  return ret;
}

void on_shutdown(std::function<void()> callback, Context::SharedPtr context) {
  if (context == nullptr) {
    context = contexts::get_global_default_context();
  }
  context->on_shutdown(callback);
}

bool sleep_for(const std::chrono::nanoseconds& nanoseconds, Context::SharedPtr context) {
  if (context == nullptr) {
    context = contexts::get_global_default_context();
  }
  return context->sleep_for(nanoseconds);
}

const char* get_c_string(const char* string_in) { return string_in; }

const char* get_c_string(const std::string& string_in) { return string_in.c_str(); }

}  // namespace rclcpp
