// A scope object that runs an action once when it is destroyed while armed.
#pragma once

#include <functional>
#include <utility>

class OnExitScope {
 public:
  // An empty scope: no action, not armed.
  OnExitScope() noexcept = default;
  // An armed scope that runs `action` when destroyed.
  explicit OnExitScope(std::function<void()> action) noexcept
      : action_(std::move(action)), armed_(static_cast<bool>(action_)) {}

  OnExitScope(OnExitScope&& other) noexcept
      : action_(std::move(other.action_)), armed_(std::exchange(other.armed_, false)) {}
  OnExitScope& operator=(OnExitScope&& other) noexcept {
    if (this != &other) {
      Run();
      action_ = std::move(other.action_);
      armed_ = std::exchange(other.armed_, false);
    }
    return *this;
  }
  OnExitScope(const OnExitScope&) = delete;
  OnExitScope& operator=(const OnExitScope&) = delete;

  // Runs the action if armed; an exception from it is swallowed, since it
  // runs while a scope ends.
  ~OnExitScope() { Run(); }

  bool IsArmed() const noexcept { return armed_; }
  // Keeps the action from running.
  void Disarm() noexcept { armed_ = false; }

 private:
  void Run() noexcept {
    if (armed_) {
      armed_ = false;
      try {
        action_();
      } catch (...) {
      }
    }
  }

  std::function<void()> action_;
  bool armed_ = false;
};
