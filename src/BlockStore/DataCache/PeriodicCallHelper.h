// Runs a function on an actor at a fixed period with the actor's own mailbox
// as the timer: each run sends the actor a delayed PeriodicCall for the next
// one, so runs never overlap and the period counts from the end of a run.
#pragma once

#include <cstdint>
#include <functional>

/// The actor interface through which the next run arrives; the owner serves
/// it and forwards each call to its current helper (or ignores it when it
/// holds none, which ends the chain).
class PeriodicCallBase {
 public:
  virtual ~PeriodicCallBase() = default;
  virtual void PeriodicCall() = 0;
};

/// On the owning actor only.
class PeriodicCallHelper : public PeriodicCallBase {
 public:
  /// Sends the current actor its next PeriodicCall after the delay.
  using Arm = std::function<void(int64_t delayMilliseconds)>;

  /// Starts nothing: the owner calls PeriodicCall once to start.
  PeriodicCallHelper(uint64_t periodSeconds, std::function<void()> function);
  /// With the delayed send replaced, for owners that keep their own time.
  PeriodicCallHelper(uint64_t periodSeconds, std::function<void()> function, Arm arm);

  /// Runs the function (a failure, an empty function included, is logged at
  /// debug level on the root logger and the chain goes on), then arms the
  /// next run. Outside a resumable actor the default arm throws
  /// InternalErrorException "Async/Await call outside the context of a
  /// resumable actor." after the function ran.
  void PeriodicCall() override;

 private:
  uint64_t periodSeconds_;
  std::function<void()> function_;
  Arm arm_;
};
