// One fault-injection hook in the code, and the base of what it does when it
// fires.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class DebugPoint;

/// The root of the debug actions.
class DebugActionBase {
 public:
  DebugActionBase() = default;
  virtual ~DebugActionBase() = default;

  DebugActionBase(const DebugActionBase&) = delete;
  DebugActionBase& operator=(const DebugActionBase&) = delete;
};

/// What an armed debug point does when it fires. One instance serves every
/// point armed with it, on any number of threads at once; the registry owns
/// the instances for the life of the process.
class DebugAction : public DebugActionBase {
 public:
  explicit DebugAction(std::string name);
  ~DebugAction() override;

  /// Logs "Fire(<name>) at <file>:<line> in <function> of point <point>" at
  /// fatal level to the root logger, then runs the action on the calling
  /// thread. Whatever the
  /// action throws propagates.
  virtual void Fire(const DebugPoint& point);

  const std::string& GetName() const noexcept { return name_; }

 protected:
  virtual void DoFire() = 0;

 private:
  const std::string name_;
};

/// A named place in the code that a developer can arm with an action.
///
/// Passing a point takes no lock: the sites of a point pass it from any
/// number of threads while the registry arms and disarms it under its own
/// lock, so the fields a pass reads are atomics, and a pass claims its
/// number with one compare-and-swap. The registry's action instances outlive
/// every point, so a pass that read an action just before a concurrent
/// Disarm still runs a live action.
class DebugPoint {
 public:
  /// A new point is disarmed, with times 0, step 1 and no passes.
  DebugPoint(std::string name, std::string file, int32_t line, std::string function);

  DebugPoint(const DebugPoint&) = delete;
  DebugPoint& operator=(const DebugPoint&) = delete;

  const std::string& GetName() const noexcept { return name_; }
  const std::string& GetFile() const noexcept { return file_; }
  int32_t GetLine() const noexcept { return line_; }
  const std::string& GetFunction() const noexcept { return function_; }

  /// One pass of execution. A disarmed point costs one atomic load. An armed
  /// point counts the pass while passes < times (or always, for times 0)
  /// and fires its action on the counted passes 1, 1 + step, 1 + 2 step ...
  /// on this thread. A step of 0 never fires. After 2^31 - 1 passes of an
  /// unlimited arming the count starts again from 0.
  void Pass() {
    DebugAction* action = armedAction_.load(std::memory_order_acquire);
    if (action != nullptr) [[unlikely]] {
      PassArmed(*action);
    }
  }

  /// Registry side, under the registry's lock: sets the action, times and
  /// step and restarts the pass count.
  void Arm(std::shared_ptr<DebugAction> action, int32_t times, int32_t step);
  /// Registry side, under the registry's lock: drops the action; times, step
  /// and passes stay.
  void Disarm();

  bool IsArmed() const noexcept { return armedAction_.load(std::memory_order_acquire) != nullptr; }
  int32_t GetTimes() const noexcept { return times_.load(std::memory_order_relaxed); }
  int32_t GetStep() const noexcept { return step_.load(std::memory_order_relaxed); }
  int32_t GetPasses() const noexcept { return passes_.load(std::memory_order_relaxed); }

 private:
  void PassArmed(DebugAction& action);

  // Set in the constructor (the first registration), then read-only.
  const std::string name_;
  const std::string file_;
  const int32_t line_;
  const std::string function_;

  // Written under the registry's lock; read by passes without it.
  std::shared_ptr<DebugAction> action_;             // ownership while armed
  std::atomic<DebugAction*> armedAction_{nullptr};  // what passes read
  std::atomic<int32_t> times_{0};
  std::atomic<int32_t> step_{1};
  // Also advanced by passes.
  std::atomic<int32_t> passes_{0};
};
