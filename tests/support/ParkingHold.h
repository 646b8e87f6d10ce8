// A debug action that parks every call passing its armed point while it is
// held: the call awaits on its actor, which goes on taking its other
// messages meanwhile, and goes on once the hold is released. A test holds
// an actor's answers this way, as a busy actor would be late with them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Actors/ResumableActorHostBase.h"
#include "DevSupport/DebugPointManager.h"

class ParkingHold final : public DebugAction {
 public:
  explicit ParkingHold(std::string name) : DebugAction(std::move(name)) {}

  /// A hold registered under `name` with the process's registry, which
  /// keeps it; null when an action of that name is registered already. Made
  /// once per name, into a function's static.
  static std::shared_ptr<ParkingHold> Register(const std::string& name) {
    auto made = std::make_shared<ParkingHold>(name);
    return DebugPointManager::Instance().RegisterAction(made) ? made : nullptr;
  }

  /// Quiet: the base logs every firing at fatal level.
  void Fire(const DebugPoint& /*point*/) override { DoFire(); }
  void Hold() { held_ = true; }
  /// Holds from the pass after the next `passes` ones, which go on.
  void HoldAfter(uint64_t passes) {
    free_ = passes;
    held_ = true;
  }
  void Release() { held_ = false; }
  bool Held() const { return held_.load(); }
  /// The calls parked now; a released one counts until it has woken.
  uint64_t Parking() const { return parking_.load(); }
  /// The calls that came to the point while the hold was on.
  uint64_t Parked() const { return parked_.load(); }

 protected:
  void DoFire() override {
    if (!held_.load()) {
      return;
    }
    for (uint64_t free = free_.load(); free > 0;) {
      if (free_.compare_exchange_weak(free, free - 1)) {
        return;
      }
    }
    ++parked_;
    ++parking_;
    while (held_.load()) {
      ResumableActorHostBase::currentActor->AwaitDelay(1);
    }
    --parking_;
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<uint64_t> free_{0};
  std::atomic<uint64_t> parked_{0};
  std::atomic<uint64_t> parking_{0};
};

/// A debug action that releases `hold` when its armed point fires: the
/// hold ends at an event of the code under test rather than at the test's
/// guess of when that has come.
class ParkingHoldRelease final : public DebugAction {
 public:
  ParkingHoldRelease(std::string name, ParkingHold& hold) : DebugAction(std::move(name)), hold_(hold) {}

  /// As ParkingHold::Register.
  static std::shared_ptr<ParkingHoldRelease> Register(const std::string& name, ParkingHold& hold) {
    auto made = std::make_shared<ParkingHoldRelease>(name, hold);
    return DebugPointManager::Instance().RegisterAction(made) ? made : nullptr;
  }

  void Fire(const DebugPoint& /*point*/) override { DoFire(); }

 protected:
  void DoFire() override { hold_.Release(); }

 private:
  ParkingHold& hold_;
};
