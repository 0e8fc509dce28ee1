/*
 * Wraps an rmw_qos_profile_t in a C++ builder. A QoS copies a base profile, has its history and
 * depth replaced from a QoSInitialization, and is then adjusted through setters that return *this,
 * so calls chain and the last write to a field wins. The scoped enums take their values from the
 * rmw enums, which makes conversion in either direction a plain cast. The named subclasses add
 * constructors but no data, so copying one into a plain QoS loses no settings.
 */
#ifndef RCLCPP__QOS_HPP_
#define RCLCPP__QOS_HPP_

#include <cstddef>

#include "rmw/qos_profiles.h"
#include "rmw/types.h"

namespace rclcpp {

// The values come from the rmw constants and not from the order here: KeepLast is listed first yet
// equals 1, because the rmw enum starts with its system default at 0.
enum class HistoryPolicy {
  KeepLast = RMW_QOS_POLICY_HISTORY_KEEP_LAST,
  KeepAll = RMW_QOS_POLICY_HISTORY_KEEP_ALL,
  SystemDefault = RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_HISTORY_UNKNOWN,
};

enum class ReliabilityPolicy {
  BestEffort = RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT,
  Reliable = RMW_QOS_POLICY_RELIABILITY_RELIABLE,
  SystemDefault = RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_RELIABILITY_UNKNOWN,
};

enum class DurabilityPolicy {
  Volatile = RMW_QOS_POLICY_DURABILITY_VOLATILE,
  TransientLocal = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL,
  SystemDefault = RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_DURABILITY_UNKNOWN,
};

// The rmw value for manual-by-node (2) has no enumerator here. A profile holding it still passes
// through liveliness() as the bare value 2, so a switch over this type needs a default branch.
enum class LivelinessPolicy {
  Automatic = RMW_QOS_POLICY_LIVELINESS_AUTOMATIC,
  ManualByTopic = RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC,
  SystemDefault = RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_LIVELINESS_UNKNOWN,
};

// Carries just the queueing part of a profile, so a caller can choose history and depth while the
// other policies come from the base profile.
struct QoSInitialization {
  rmw_qos_history_policy_t history_policy;
  size_t depth;

  QoSInitialization(rmw_qos_history_policy_t history_policy_arg, size_t depth_arg)
      : history_policy(history_policy_arg), depth(depth_arg) {}

  // Keep-all drops the stored depth, so a profile with keep-all and depth 10 gives the same pair
  // as KeepAll(). Other policies keep their depth: the sensor data profile gives keep-last with 5.
  static QoSInitialization from_rmw(const rmw_qos_profile_t& rmw_qos) {
    return rmw_qos.history == RMW_QOS_POLICY_HISTORY_KEEP_ALL
               ? QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_ALL, 0)
               : QoSInitialization(rmw_qos.history, rmw_qos.depth);
  }
};

struct KeepAll : public QoSInitialization {
  KeepAll() : QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_ALL, 0) {}
};

// Like KeepAll it adds no members, so passing it as a QoSInitialization loses nothing. The depth
// is not checked; 0 is stored as it is.
struct KeepLast : public QoSInitialization {
  explicit KeepLast(size_t depth) : QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_LAST, depth) {}
};

class QoS {
 public:
  // The body runs after the copy, so the history and depth of initial_profile never survive.
  // QoS(KeepLast(3), rmw_qos_profile_sensor_data) is best effort with depth 3, not 5.
  explicit QoS(const QoSInitialization& qos_initialization,
               const rmw_qos_profile_t& initial_profile = rmw_qos_profile_default)
      : rmw_qos_profile_(initial_profile) {
    rmw_qos_profile_.history = qos_initialization.history_policy;
    rmw_qos_profile_.depth = qos_initialization.depth;
  }

  // Implicit on purpose: create_publisher<T>("topic", 10) means KeepLast(10).
  QoS(size_t history_depth) : QoS(KeepLast(history_depth)) {}  // NOLINT

  // Writes through this reference bypass the setters, so the caller has to keep history and depth
  // consistent. The reference is valid only as long as this QoS lives.
  rmw_qos_profile_t& get_rmw_qos_profile() { return rmw_qos_profile_; }
  const rmw_qos_profile_t& get_rmw_qos_profile() const { return rmw_qos_profile_; }

  // Leaves depth alone. After keep_last(5), switching to keep-all here keeps depth 5, and the
  // result compares unequal to one made with keep_all(), which has depth 0.
  QoS& history(rmw_qos_history_policy_t history) {
    rmw_qos_profile_.history = history;
    return *this;
  }
  QoS& history(HistoryPolicy history) {
    // The parameter hides the member function of the same name, so this-> is required. The cast
    // picks the rmw overload; without it the call would recurse.
    return this->history(static_cast<rmw_qos_history_policy_t>(history));
  }
  QoS& keep_last(size_t depth) {
    rmw_qos_profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_LAST;
    rmw_qos_profile_.depth = depth;
    return *this;
  }
  QoS& keep_all() {
    rmw_qos_profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_ALL;
    rmw_qos_profile_.depth = 0;
    return *this;
  }
  QoS& reliability(rmw_qos_reliability_policy_t reliability) {
    rmw_qos_profile_.reliability = reliability;
    return *this;
  }
  QoS& reliability(ReliabilityPolicy reliability) {
    return this->reliability(static_cast<rmw_qos_reliability_policy_t>(reliability));
  }
  QoS& reliable() { return reliability(RMW_QOS_POLICY_RELIABILITY_RELIABLE); }
  QoS& best_effort() { return reliability(RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT); }
  QoS& durability(rmw_qos_durability_policy_t durability) {
    rmw_qos_profile_.durability = durability;
    return *this;
  }
  QoS& durability(DurabilityPolicy durability) {
    return this->durability(static_cast<rmw_qos_durability_policy_t>(durability));
  }
  QoS& durability_volatile() { return durability(RMW_QOS_POLICY_DURABILITY_VOLATILE); }
  QoS& transient_local() { return durability(RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL); }
  // Stored as given, with no carry from nsec into sec. A value of {0, 0} is
  // RMW_DURATION_UNSPECIFIED, which the predefined profiles use.
  QoS& deadline(rmw_time_t deadline) {
    rmw_qos_profile_.deadline = deadline;
    return *this;
  }
  QoS& lifespan(rmw_time_t lifespan) {
    rmw_qos_profile_.lifespan = lifespan;
    return *this;
  }
  QoS& liveliness(rmw_qos_liveliness_policy_t liveliness) {
    rmw_qos_profile_.liveliness = liveliness;
    return *this;
  }
  QoS& liveliness(LivelinessPolicy liveliness) {
    return this->liveliness(static_cast<rmw_qos_liveliness_policy_t>(liveliness));
  }
  QoS& liveliness_lease_duration(rmw_time_t liveliness_lease_duration) {
    rmw_qos_profile_.liveliness_lease_duration = liveliness_lease_duration;
    return *this;
  }
  QoS& avoid_ros_namespace_conventions(bool avoid_ros_namespace_conventions) {
    rmw_qos_profile_.avoid_ros_namespace_conventions = avoid_ros_namespace_conventions;
    return *this;
  }

  HistoryPolicy history() const { return static_cast<HistoryPolicy>(rmw_qos_profile_.history); }
  size_t depth() const { return rmw_qos_profile_.depth; }
  ReliabilityPolicy reliability() const {
    return static_cast<ReliabilityPolicy>(rmw_qos_profile_.reliability);
  }
  DurabilityPolicy durability() const {
    return static_cast<DurabilityPolicy>(rmw_qos_profile_.durability);
  }
  LivelinessPolicy liveliness() const {
    return static_cast<LivelinessPolicy>(rmw_qos_profile_.liveliness);
  }
  // Deadline, lifespan and lease duration have no getters of their own; read them through
  // get_rmw_qos_profile().
  bool avoid_ros_namespace_conventions() const {
    return rmw_qos_profile_.avoid_ros_namespace_conventions;
  }

 private:
  rmw_qos_profile_t rmw_qos_profile_;
};

// Compares the fields without normalising: {1, 0} and {0, 1000000000} differ although they span
// the same time. It must stay declared above the QoS comparison, which uses it for its three
// durations.
inline bool operator==(const rmw_time_t& a, const rmw_time_t& b) {
  return a.sec == b.sec && a.nsec == b.nsec;
}

// Depth counts even under keep-all. The C++ type does not count: ParametersQoS() equals
// ParameterEventsQoS(), since their profiles hold the same values.
inline bool operator==(const QoS& left, const QoS& right) {
  const rmw_qos_profile_t& l = left.get_rmw_qos_profile();
  const rmw_qos_profile_t& r = right.get_rmw_qos_profile();
  return l.history == r.history && l.depth == r.depth && l.reliability == r.reliability &&
         l.durability == r.durability && l.deadline == r.deadline && l.lifespan == r.lifespan &&
         l.liveliness == r.liveliness &&
         l.liveliness_lease_duration == r.liveliness_lease_duration &&
         l.avoid_ros_namespace_conventions == r.avoid_ros_namespace_conventions;
}

inline bool operator!=(const QoS& left, const QoS& right) { return !(left == right); }

// Starts from the default profile, which is reliable, so best_effort() has to run after the base
// constructor to replace that.
class ClockQoS : public QoS {
 public:
  explicit ClockQoS(const QoSInitialization& qos_initialization = KeepLast(1))
      : QoS(qos_initialization) {
    best_effort();
  }
};

// The profile is passed separately from the history, so SensorDataQoS(KeepLast(1)) changes the
// depth from 5 to 1 and stays best effort. The classes below work the same way.
class SensorDataQoS : public QoS {
 public:
  explicit SensorDataQoS(const QoSInitialization& qos_initialization =
                             QoSInitialization::from_rmw(rmw_qos_profile_sensor_data))
      : QoS(qos_initialization, rmw_qos_profile_sensor_data) {}
};

class ParametersQoS : public QoS {
 public:
  explicit ParametersQoS(const QoSInitialization& qos_initialization =
                             QoSInitialization::from_rmw(rmw_qos_profile_parameters))
      : QoS(qos_initialization, rmw_qos_profile_parameters) {}
};

class ServicesQoS : public QoS {
 public:
  explicit ServicesQoS(const QoSInitialization& qos_initialization =
                           QoSInitialization::from_rmw(rmw_qos_profile_services_default))
      : QoS(qos_initialization, rmw_qos_profile_services_default) {}
};

class ParameterEventsQoS : public QoS {
 public:
  explicit ParameterEventsQoS(const QoSInitialization& qos_initialization =
                                  QoSInitialization::from_rmw(rmw_qos_profile_parameter_events))
      : QoS(qos_initialization, rmw_qos_profile_parameter_events) {}
};

// With an argument such as KeepLast(10), history and depth become explicit while reliability and
// durability stay at the system default.
class SystemDefaultsQoS : public QoS {
 public:
  explicit SystemDefaultsQoS(const QoSInitialization& qos_initialization =
                                 QoSInitialization::from_rmw(rmw_qos_profile_system_default))
      : QoS(qos_initialization, rmw_qos_profile_system_default) {}
};

}  // namespace rclcpp

#endif  // RCLCPP__QOS_HPP_
