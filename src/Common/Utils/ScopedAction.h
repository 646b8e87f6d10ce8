#pragma once

#include <functional>
#include <utility>

/// Runs a callable when it goes out of scope, unless disarmed first. The one
/// scope guard of the tree: movable, so a function can hand an armed guard to
/// its caller, and the moved-from guard is disarmed. The callable runs at most
/// once; an exception from it cannot leave, since it runs while a scope ends
/// (possibly by unwinding), so it is logged at error level on the root logger
/// and swallowed. Not thread-safe: one owner at a time.
class ScopedAction {
 public:
  /// No callable, not armed.
  ScopedAction() noexcept = default;
  /// Armed when given a callable.
  explicit ScopedAction(std::function<void()> action) noexcept
      : action_(std::move(action)), armed_(static_cast<bool>(action_)) {}
  ~ScopedAction() { Run(); }

  ScopedAction(ScopedAction&& other) noexcept
      : action_(std::move(other.action_)), armed_(std::exchange(other.armed_, false)) {}
  /// Runs this guard's own callable first (when armed), then takes the other's.
  ScopedAction& operator=(ScopedAction&& other) noexcept {
    if (this != &other) {
      Run();
      action_ = std::move(other.action_);
      armed_ = std::exchange(other.armed_, false);
    }
    return *this;
  }
  ScopedAction(const ScopedAction&) = delete;
  ScopedAction& operator=(const ScopedAction&) = delete;

  /// The callable will not run; it is still destroyed with the guard.
  void Disarm() noexcept { armed_ = false; }
  bool IsArmed() const noexcept { return armed_; }

 private:
  void Run() noexcept {
    if (armed_) {
      armed_ = false;
      RunGuarded();
    }
  }
  // Out of line, so that the guard's header stays free of the logging system.
  void RunGuarded() noexcept;

  std::function<void()> action_;
  bool armed_ = false;
};
