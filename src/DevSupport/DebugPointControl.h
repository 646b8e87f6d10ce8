// The registry of fault-injection hooks as the developer routes and the
// condition sites see it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// Debug points, actions, conditions and events by name. Names that are not
/// registered never fail an operation: they change nothing (or answer
/// false). Every operation may be called from any thread; lists come out
/// sorted by name in byte order.
class DebugPointControl {
 public:
  DebugPointControl() = default;
  virtual ~DebugPointControl() = default;

  DebugPointControl(const DebugPointControl&) = delete;
  DebugPointControl& operator=(const DebugPointControl&) = delete;

  /// The process-wide debugging switch.
  virtual bool IsEnabled() const = 0;

  virtual uint64_t GetPointsCount() const = 0;
  virtual uint64_t GetActionsCount() const = 0;
  virtual uint64_t GetEventsCount() const = 0;
  virtual uint64_t GetConditionsCount() const = 0;

  virtual std::vector<std::string> ListPoints() const = 0;
  virtual std::vector<std::string> ListActions() const = 0;
  virtual std::vector<std::string> ListEvents() const = 0;
  virtual std::vector<std::string> ListConditions() const = 0;

  /// Arms `point` with the action named `action`: it fires on the passes
  /// numbered 1, 1 + step, 1 + 2 step ... up to pass `times` (0: without
  /// end). Re-arming restarts the count. A point no site has reached yet is
  /// armed when it registers. An unknown action changes nothing.
  virtual void Arm(const std::string& point, const std::string& action, int32_t times, int32_t step) = 0;

  /// Removes the point's action, or its pending arming.
  virtual void Disarm(const std::string& point) = 0;

  /// Runs the handler of `event` on the calling thread, outside any lock of
  /// the registry; false when there is none. The handler's exception
  /// propagates.
  virtual bool FireEvent(const std::string& event) = 0;

  /// Sets `condition` unless it is set already (an existing count stays).
  /// With a count it answers true that many times, else until reset.
  virtual void SetCondition(const std::string& condition, std::optional<int32_t> occurrences) = 0;

  virtual void ResetCondition(const std::string& condition) = 0;

  /// Whether `condition` is set and not used up; uses one occurrence.
  virtual bool CheckCondition(const std::string& condition) = 0;
};
