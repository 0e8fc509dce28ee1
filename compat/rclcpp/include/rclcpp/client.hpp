/*
 * Calls a service over two DDS endpoints, one writing requests and one reading replies, and pairs
 * them by sequence number. ClientBase sends and takes untyped messages, while Client adds the
 * message types and a map of waiting promises. async_send_request files a promise under the number
 * the send returned; execute_one later takes one reply, removes the matching entry, fulfils its
 * promise and runs its callback. Both sides share pending_mutex_, and a future receives its
 * response only once execute_one has run.
 */
#ifndef RCLCPP__CLIENT_HPP_
#define RCLCPP__CLIENT_HPP_

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "rclcpp/context.hpp"
#include "rclcpp/detail/dds_endpoints.hpp"
#include "rclcpp/detail/node_transport.hpp"
#include "rclcpp/macros.hpp"
#include "rmw/types.h"
#include "rosidl_typesupport_cpp/service_type_support.hpp"

namespace rclcpp {

namespace detail {

// A future with the sequence number of the request it waits for. Move-only, as in rclcpp.
template <typename FutureT>
struct FutureAndRequestId {
  FutureT future;
  // The key that remove_pending_request expects, or -1 if the send failed.
  int64_t request_id;

  FutureAndRequestId(FutureT impl, int64_t req_id) : future(std::move(impl)), request_id(req_id) {}

  [[deprecated("FutureAndRequestId: use .future instead of an implicit conversion")]]
  operator FutureT&() {
    return this->future;
  }

  [[deprecated("FutureAndRequestId: use .future instead of .get_future()")]] FutureT& get_future() {
    return this->future;
  }

  // A std::future gives its result up once and is invalid afterwards, while a std::shared_future
  // can be read repeatedly.
  auto get() { return this->future.get(); }
  bool valid() const noexcept { return this->future.valid(); }
  void wait() const { return this->future.wait(); }
  template <class Rep, class Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period>& timeout_duration) const {
    return this->future.wait_for(timeout_duration);
  }
  template <class Clock, class Duration>
  std::future_status wait_until(
      const std::chrono::time_point<Clock, Duration>& timeout_time) const {
    return this->future.wait_until(timeout_time);
  }

  FutureAndRequestId(FutureAndRequestId&& other) noexcept = default;
  FutureAndRequestId(const FutureAndRequestId& other) = delete;
  FutureAndRequestId& operator=(FutureAndRequestId&& other) noexcept = default;
  FutureAndRequestId& operator=(const FutureAndRequestId& other) = delete;
  ~FutureAndRequestId() = default;
};

}  // namespace detail

class ClientBase : public detail::Waitable {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(ClientBase)

  ClientBase(const std::shared_ptr<detail::NodeTransport>& node,
             const rosidl_service_type_support_t* type_support, const std::string& service_name,
             const rmw_qos_profile_t& qos_profile);
  ~ClientBase() override;

  const char* get_service_name() const;

  // A server is matched both ways: it reads our requests and we read its replies.
  bool service_is_ready() const;

  // The default of -1 millisecond is passed on as -1000000 ns, so it is recognised by its sign and
  // not by the value -1.
  template <typename RepT = int64_t, typename RatioT = std::milli>
  bool wait_for_service(
      std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1)) {
    return wait_for_service_nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

 protected:
  bool wait_for_service_nanoseconds(std::chrono::nanoseconds timeout);
  // Sends a request and returns its sequence number; -1 if it could not be sent.
  int64_t send_request_erased(const void* request);
  // Takes the next reply meant for this client. Returns false when none is left.
  bool take_response_erased(void* response, int64_t& sequence_number, bool& for_us);

  // Held while sending and while matching a reply, so a fast reply never beats its bookkeeping.
  std::mutex pending_mutex_;

 private:
  rclcpp::Context::SharedPtr context_;
  std::string service_name_;
  std::unique_ptr<detail::DdsWriter> request_writer_;
  std::unique_ptr<detail::DdsReader> response_reader_;
  uint8_t request_writer_guid_[16];
  uint8_t response_reader_guid_[16];
};

template <typename ServiceT>
class Client : public ClientBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(Client)

  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;
  using SharedRequest = std::shared_ptr<Request>;
  using SharedResponse = std::shared_ptr<Response>;
  using Promise = std::promise<SharedResponse>;
  using SharedPromise = std::shared_ptr<Promise>;
  using Future = std::future<SharedResponse>;
  using SharedFuture = std::shared_future<SharedResponse>;
  using CallbackType = std::function<void(SharedFuture)>;

  struct FutureAndRequestId : detail::FutureAndRequestId<std::future<SharedResponse>> {
    using detail::FutureAndRequestId<std::future<SharedResponse>>::FutureAndRequestId;

    [[deprecated("FutureAndRequestId: use .future.share() instead of an implicit conversion")]]
    operator SharedFuture() {
      return this->future.share();
    }

    // Uses up the inner std::future: valid() is false afterwards, and only the returned
    // SharedFuture can still be waited on.
    SharedFuture share() noexcept { return this->future.share(); }
  };

  struct SharedFutureAndRequestId : detail::FutureAndRequestId<std::shared_future<SharedResponse>> {
    using detail::FutureAndRequestId<std::shared_future<SharedResponse>>::FutureAndRequestId;
  };

  Client(const std::shared_ptr<detail::NodeTransport>& node, const std::string& service_name,
         const rmw_qos_profile_t& qos_profile)
      : ClientBase(node, rosidl_typesupport_cpp::get_service_type_support_handle<ServiceT>(),
                   service_name, qos_profile) {}

  FutureAndRequestId async_send_request(SharedRequest request) {
    Promise promise;
    auto future = promise.get_future();
    // If the send fails, the Pending is destroyed with its promise unfulfilled, so get() on the
    // returned future throws std::future_error (broken_promise) instead of blocking.
    const int64_t id = send(std::move(request), Pending{std::move(promise), nullptr, {}});
    return FutureAndRequestId(std::move(future), id);
  }

  // Takes part in overload resolution only if cb can be called with a SharedFuture. The callback
  // runs on whichever thread calls execute_one.
  template <typename CallbackT,
            typename std::enable_if_t<std::is_invocable_v<CallbackT, SharedFuture>, int> = 0>
  SharedFutureAndRequestId async_send_request(SharedRequest request, CallbackT&& cb) {
    Promise promise;
    SharedFuture future = promise.get_future().share();
    // The future is copied into the Pending, because the callback receives it as its argument; the
    // caller's handle refers to the same result.
    const int64_t id =
        send(std::move(request),
             Pending{std::move(promise), CallbackType(std::forward<CallbackT>(cb)), future});
    return SharedFutureAndRequestId(std::move(future), id);
  }

  // Gives up on one request, for example after a timed-out wait. Returns false if it was already
  // answered or removed. A future still waiting on it then fails with broken_promise, and a late
  // reply is discarded by execute_one.
  bool remove_pending_request(int64_t request_id) {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    return pending_.erase(request_id) != 0;
  }

  size_t prune_pending_requests() {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    const size_t n = pending_.size();
    pending_.clear();
    return n;
  }

  // False means that no reply was left to take. A reply for another client, or one nobody waits
  // for any more, still counts as handled, so the caller knows to look again.
  bool execute_one() override {
    auto response = std::make_shared<Response>();
    int64_t sequence_number = 0;
    bool for_us = false;
    Pending pending;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      if (!take_response_erased(response.get(), sequence_number, for_us)) return false;
      if (!for_us) return true;
      auto it = pending_.find(sequence_number);
      if (it == pending_.end()) return true;  // pruned, or a reply seen twice
      pending = std::move(it->second);
      pending_.erase(it);
    }
    // Done after the lock is released: the callback may send another request or prune, and
    // pending_mutex_ is not recursive, so that would deadlock under the lock. The promise comes
    // first, so the callback finds its future ready.
    pending.promise.set_value(response);
    if (pending.callback) pending.callback(pending.shared_future);
    return true;
  }

 private:
  struct Pending {
    Promise promise;
    CallbackType callback;
    SharedFuture shared_future;
  };

  int64_t send(SharedRequest request, Pending pending) {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    const int64_t id = send_request_erased(request.get());
    // A failed send leaves no entry behind, so -1 is never a key in the map.
    if (id >= 0) pending_.emplace(id, std::move(pending));
    return id;
  }

  // Requests sent but not yet answered, guarded by pending_mutex_. Nothing expires by itself: if a
  // server never replies, the entry stays until it is removed or pruned.
  std::map<int64_t, Pending> pending_;
};

}  // namespace rclcpp

#endif  // RCLCPP__CLIENT_HPP_
