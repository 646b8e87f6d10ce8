// A debug action that holds the thread passing its armed point, a worker's
// or an actor's, until the test lets it go, and tells the test that it got
// there. Where ParkingHold parks a call and lets its actor go on, this one
// holds the thread itself: a test stops a worker in the middle of its piece
// of work while the actor that handed it over goes on.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "DevSupport/DebugPointManager.h"
#include "TestDeadline.h"

class ThreadHold final : public DebugAction {
 public:
  explicit ThreadHold(std::string name) : DebugAction(std::move(name)) {}

  /// A hold registered under `name` with the process's registry, which
  /// keeps it; made once per name, into a function's static.
  static std::shared_ptr<ThreadHold> Register(const std::string& name) {
    auto made = std::make_shared<ThreadHold>(name);
    return DebugPointManager::Instance().RegisterAction(made) ? made : nullptr;
  }

  /// Begins a use: the future is ready once a thread is held at the point;
  /// it is held until Release, or for the tests' deadline at most.
  std::shared_future<void> Begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    reached_ = std::make_shared<std::promise<void>>();
    release_ = std::make_shared<std::promise<void>>();
    return reached_->get_future().share();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (release_ != nullptr) {
      release_->set_value();
      release_ = nullptr;
    }
  }
  /// Quiet: the base logs every firing at fatal level.
  void Fire(const DebugPoint& /*point*/) override { DoFire(); }

 protected:
  void DoFire() override {
    std::shared_ptr<std::promise<void>> reached;
    std::shared_future<void> release;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (reached_ == nullptr || release_ == nullptr) {
        return;
      }
      reached = std::exchange(reached_, nullptr);
      release = release_->get_future().share();
    }
    reached->set_value();
    release.wait_for(test_support::kDeadline);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<std::promise<void>> reached_;
  std::shared_ptr<std::promise<void>> release_;
};
