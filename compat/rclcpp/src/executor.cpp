/*
 * Runs the callbacks of nodes on the thread that spins, at most one per waitable in each pass.
 * Nodes are held weakly and their waitables are gathered afresh for every pass, so nodes may come
 * and go between passes. Each way of spinning first claims spinning_ through SpinningGuard, and
 * those that wait sleep on the shared ActivitySignal. They read its generation before looking for
 * work, so that work arriving in between is not slept through. Shutdown and cancel() raise the
 * same signal.
 */
#include "rclcpp/executor.hpp"

#include <algorithm>
#include <stdexcept>

#include "rclcpp/executors.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/future_return_code.hpp"

namespace rclcpp {
namespace {

// The longest an idle executor sleeps before it looks at ok() again; shutdown and new work
// wake it at once, this only bounds the cost of a wake-up that was missed.
constexpr std::chrono::milliseconds kIdleSlice(100);

// A negative timeout means no limit and gives a full slice. A timeout of 30 ms stays 30 ms, and 2
// s becomes 100 ms, after which the caller has to loop.
std::chrono::nanoseconds slice_of(std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::nanoseconds::zero()) return kIdleSlice;
  return std::min<std::chrono::nanoseconds>(timeout, kIdleSlice);
}

}  // namespace

// A value outside the enumeration leaves the switch and is printed as a number, so 7 gives
// "UNKNOWN (7)".
std::string to_string(const FutureReturnCode& future_return_code) {
  switch (future_return_code) {
    case FutureReturnCode::SUCCESS:
      return "SUCCESS (0)";
    case FutureReturnCode::INTERRUPTED:
      return "INTERRUPTED (1)";
    case FutureReturnCode::TIMEOUT:
      return "TIMEOUT (2)";
  }
  return "UNKNOWN (" + std::to_string(static_cast<int>(future_return_code)) + ")";
}

std::ostream& operator<<(std::ostream& os, const FutureReturnCode& future_return_code) {
  return os << to_string(future_return_code);
}

Executor::Executor(const rclcpp::ExecutorOptions& options) : context_(options.context) {
  // The callback captures nothing of this executor; it just wakes sleepers so that they look at
  // ok() again.
  shutdown_handle_ =
      context_->add_on_shutdown_callback([] { detail::ActivitySignal::instance().notify(); });
}

// Nodes still listed are released, so they can be added to another executor even when a callback
// threw before remove_node.
Executor::~Executor() {
  context_->remove_on_shutdown_callback(shutdown_handle_);
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  for (const auto& weak : nodes_) {
    if (auto node = weak.lock()) node->associated_with_executor().store(false);
  }
}

void Executor::add_node(rclcpp::Node::SharedPtr node_ptr, bool notify) {
  const auto& transport = node_ptr->get_node_transport();
  // The exchange tests and claims in one step: when two executors add the same node at once, one
  // of them sees true and throws.
  if (transport->associated_with_executor().exchange(true)) {
    throw std::runtime_error("Node '" + std::string(node_ptr->get_fully_qualified_name()) +
                             "' has already been added to an executor.");
  }
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    nodes_.push_back(transport);
  }
  if (notify) detail::ActivitySignal::instance().notify();
}

void Executor::remove_node(rclcpp::Node::SharedPtr node_ptr, bool notify) {
  const auto& transport = node_ptr->get_node_transport();
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    auto it = std::find_if(nodes_.begin(), nodes_.end(),
                           [&](const auto& weak) { return weak.lock() == transport; });
    if (it == nodes_.end()) {
      throw std::runtime_error("Node needs to be associated with this executor.");
    }
    nodes_.erase(it);
  }
  // Cleared after the node has left the list, so no other executor can claim it while it is still
  // listed here.
  transport->associated_with_executor().store(false);
  if (notify) detail::ActivitySignal::instance().notify();
}

// Returns shared pointers, which keep the entities alive for the pass and let callbacks run
// without nodes_mutex_. A callback may therefore add or remove nodes; the change shows in the next
// pass.
std::vector<std::shared_ptr<detail::Waitable>> Executor::collect() {
  std::vector<std::shared_ptr<detail::Waitable>> out;
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  nodes_.erase(
      std::remove_if(nodes_.begin(), nodes_.end(), [](const auto& weak) { return weak.expired(); }),
      nodes_.end());
  for (const auto& weak : nodes_) {
    if (auto node = weak.lock()) {
      auto w = node->waitables();
      out.insert(out.end(), w.begin(), w.end());
    }
  }
  return out;
}

size_t Executor::execute_ready() {
  size_t ran = 0;
  for (const auto& w : collect()) {
    // Checked before each entity, so a callback that shuts the context down ends the pass.
    if (!rclcpp::ok(context_)) break;
    if (w->take_ready() && w->execute_one()) {
      w->requeue();
      ++ran;
    }
  }
  return ran;
}

// Looks for one callback to run, sleeps for at most one slice if there is none, and looks once
// more. False does not mean that the timeout is over; spin_once decides that.
bool Executor::spin_once_impl(std::chrono::nanoseconds timeout) {
  auto& signal = detail::ActivitySignal::instance();
  for (int pass = 0; pass < 2; ++pass) {
    const uint64_t seen = signal.generation();
    for (const auto& w : collect()) {
      if (w->take_ready() && w->execute_one()) {
        w->requeue();
        return true;
      }
    }
    if (pass == 1 || timeout == std::chrono::nanoseconds::zero() || !rclcpp::ok(context_) ||
        !spinning_.load()) {
      break;
    }
    signal.wait(seen, slice_of(timeout));
  }
  return false;
}

// No notification is needed, as the thread that would be woken is this one. The node must not
// belong to an executor already, or add_node throws.
void Executor::spin_node_some(rclcpp::Node::SharedPtr node) {
  add_node(node, false);
  spin_some();
  remove_node(node, false);
}

void Executor::spin_node_once(rclcpp::Node::SharedPtr node, std::chrono::nanoseconds timeout) {
  add_node(node, false);
  spin_once(timeout);
  remove_node(node, false);
}

void Executor::spin_some(std::chrono::nanoseconds max_duration) {
  (void)max_duration;  // the work ready now is bounded already: one callback per entity
  SpinningGuard guard(*this);
  if (rclcpp::ok(context_)) execute_ready();
}

void Executor::spin_all(std::chrono::nanoseconds max_duration) {
  if (max_duration < std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("max_duration must be greater than or equal to 0");
  }
  SpinningGuard guard(*this);
  const auto start = std::chrono::steady_clock::now();
  while (rclcpp::ok(context_) && spinning_.load() && execute_ready() > 0) {
    // The limit is tested between passes, so a pass under way is finished even if it overruns.
    // Zero means no limit: it goes on until a pass runs nothing.
    if (max_duration > std::chrono::nanoseconds::zero() &&
        std::chrono::steady_clock::now() - start >= max_duration) {
      break;
    }
  }
}

void Executor::spin_once(std::chrono::nanoseconds timeout) {
  SpinningGuard guard(*this);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (rclcpp::ok(context_) && spinning_.load()) {
    // Zero and negative timeouts are handed on as they are; a positive one shrinks with each
    // round. With 250 ms and nothing to do, the sleeps are about 100, 100 and 50 ms.
    std::chrono::nanoseconds left = timeout;
    if (timeout > std::chrono::nanoseconds::zero()) {
      left = std::max(std::chrono::nanoseconds::zero(),
                      std::chrono::duration_cast<std::chrono::nanoseconds>(
                          deadline - std::chrono::steady_clock::now()));
    }
    if (spin_once_impl(left)) return;
    if (timeout >= std::chrono::nanoseconds::zero() &&
        std::chrono::steady_clock::now() >= deadline) {
      return;
    }
  }
}

// Ends a spin that is under way. The next SpinningGuard sets the flag again, so a cancel() before
// spinning starts has no effect on it.
void Executor::cancel() {
  spinning_.store(false);
  detail::ActivitySignal::instance().notify();
}

// A second spin, from another thread or from inside a callback, throws. The destructor does not
// run for a guard whose constructor threw, so the flag of the first spin stays set.
Executor::SpinningGuard::SpinningGuard(Executor& executor) : executor_(executor) {
  if (executor_.spinning_.exchange(true)) {
    throw std::runtime_error("spin() called while already spinning");
  }
}

Executor::SpinningGuard::~SpinningGuard() { executor_.spinning_.store(false); }

namespace executors {

SingleThreadedExecutor::SingleThreadedExecutor(const rclcpp::ExecutorOptions& options)
    : rclcpp::Executor(options) {}

SingleThreadedExecutor::~SingleThreadedExecutor() = default;

void SingleThreadedExecutor::spin() {
  SpinningGuard guard(*this);
  auto& signal = detail::ActivitySignal::instance();
  while (rclcpp::ok(context_) && spinning_.load()) {
    const uint64_t seen = signal.generation();
    // Sleeps only after a pass that ran nothing; as long as callbacks run, the next pass follows
    // at once.
    if (execute_ready() == 0 && spinning_.load() && rclcpp::ok(context_)) {
      signal.wait(seen, kIdleSlice);
    }
  }
}

}  // namespace executors

namespace {

// Takes the node's own context, so that the temporary executor stops when that context is shut
// down.
rclcpp::ExecutorOptions options_for(const rclcpp::Node::SharedPtr& node) {
  rclcpp::ExecutorOptions options;
  options.context = node->get_node_transport()->context();
  return options;
}

}  // namespace

void spin_some(rclcpp::Node::SharedPtr node_ptr) {
  executors::SingleThreadedExecutor exec(options_for(node_ptr));
  exec.spin_node_some(node_ptr);
}

void spin(rclcpp::Node::SharedPtr node_ptr) {
  executors::SingleThreadedExecutor exec(options_for(node_ptr));
  exec.add_node(node_ptr);
  exec.spin();
  exec.remove_node(node_ptr);
}

}  // namespace rclcpp
