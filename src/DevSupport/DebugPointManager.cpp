#include "DevSupport/DebugPointManager.h"

#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/Profiler.h"
#include "Common/ThreadAnnotations.h"
#include "DevSupport/DebugActions.h"

class DebugPointManager::Impl : public DebugPointControl, public Logger {
 public:
  Impl() : Logger("DebugPointManager") {
    ThreadMutexLock lock(lock_);
    for (std::shared_ptr<DebugAction>& action : CreateBuiltinDebugActions()) {
      std::string name = action->GetName();
      actions_.emplace(std::move(name), std::move(action));
    }
  }

  bool IsEnabled() const override { return DebugPointManager::IsEnabled(); }

  uint64_t GetPointsCount() const override {
    ThreadMutexLock lock(lock_);
    return points_.size();
  }

  uint64_t GetActionsCount() const override {
    ThreadMutexLock lock(lock_);
    return actions_.size();
  }

  uint64_t GetEventsCount() const override {
    ThreadMutexLock lock(eventsLock_);
    return events_.size();
  }

  uint64_t GetConditionsCount() const override {
    ThreadMutexLock lock(lock_);
    return conditions_.size();
  }

  std::vector<std::string> ListPoints() const override {
    ThreadMutexLock lock(lock_);
    return Keys(points_);
  }

  std::vector<std::string> ListActions() const override {
    ThreadMutexLock lock(lock_);
    return Keys(actions_);
  }

  std::vector<std::string> ListEvents() const override {
    ThreadMutexLock lock(eventsLock_);
    return Keys(events_);
  }

  std::vector<std::string> ListConditions() const override {
    ThreadMutexLock lock(lock_);
    return Keys(conditions_);
  }

  void Arm(const std::string& point, const std::string& action, int32_t times, int32_t step) override {
    {
      ThreadMutexLock lock(lock_);
      auto foundAction = actions_.find(action);
      if (foundAction != actions_.end()) {
        auto foundPoint = points_.find(point);
        if (foundPoint != points_.end()) {
          foundPoint->second->Arm(foundAction->second, times, step);
        } else {
          pendingArmings_[point] = PendingArm{action, times, step};
        }
      }
    }
    ORVIK_LOG_INFO(*this, "Debug point " << point << " armed, action = " << action << ", times = "
                                         << (times == 0 ? std::string("unlimited") : std::to_string(times))
                                         << ", step = " << step);
  }

  void Disarm(const std::string& point) override {
    {
      ThreadMutexLock lock(lock_);
      auto found = points_.find(point);
      if (found != points_.end()) {
        found->second->Disarm();
      } else {
        pendingArmings_.erase(point);
      }
    }
    ORVIK_LOG_INFO(*this, "Debug point " << point << " disarmed");
  }

  bool FireEvent(const std::string& event) override {
    EventHandler handler;
    {
      ThreadMutexLock lock(eventsLock_);
      auto found = events_.find(event);
      if (found == events_.end()) {
        return false;
      }
      handler = found->second;
    }
    // Outside the lock: a handler may register further events or fire others.
    // An empty handler throws std::bad_function_call here.
    handler(event);
    return true;
  }

  void SetCondition(const std::string& condition, std::optional<int32_t> occurrences) override {
    {
      ThreadMutexLock lock(lock_);
      conditions_.emplace(condition, occurrences);
    }
    ORVIK_LOG_INFO(*this, "Debug condition " << condition << " set "
                                             << (occurrences ? "with occurrence " + std::to_string(*occurrences)
                                                             : std::string("without specified occurrence")));
  }

  void ResetCondition(const std::string& condition) override {
    {
      ThreadMutexLock lock(lock_);
      conditions_.erase(condition);
    }
    ORVIK_LOG_INFO(*this, "Debug condition " << condition << " reset");
  }

  bool CheckCondition(const std::string& condition) override {
    ThreadMutexLock lock(lock_);
    auto found = conditions_.find(condition);
    if (found == conditions_.end()) {
      return false;
    }
    std::optional<int32_t>& remaining = found->second;
    if (!remaining) {
      return true;
    }
    if (*remaining == 0) {
      return false;
    }
    // A negative count stays true for ever; it stops at the bottom of the
    // range instead of overflowing.
    if (*remaining != std::numeric_limits<int32_t>::min()) {
      --*remaining;
    }
    return true;
  }

  DebugPoint* Register(const std::string& name, const std::string& file, const std::string& function, int32_t line) {
    ThreadMutexLock lock(lock_);
    auto found = points_.find(name);
    if (found != points_.end()) {
      return found->second.get();
    }
    auto point = std::make_shared<DebugPoint>(name, file, line, function);
    auto pending = pendingArmings_.find(name);
    if (pending != pendingArmings_.end()) {
      // Only known actions are ever stored as pending armings.
      point->Arm(actions_.at(pending->second.action), pending->second.times, pending->second.step);
      pendingArmings_.erase(pending);
    }
    DebugPoint* result = point.get();
    points_.emplace(name, std::move(point));
    return result;
  }

  bool RegisterHandler(const std::string& event, EventHandler handler) {
    ThreadMutexLock lock(eventsLock_);
    return events_.emplace(event, std::move(handler)).second;
  }

  bool RegisterAction(std::shared_ptr<DebugAction> action) {
    ThreadMutexLock lock(lock_);
    std::string name = action->GetName();
    return actions_.emplace(std::move(name), std::move(action)).second;
  }

 private:
  struct PendingArm {
    std::string action;
    int32_t times;
    int32_t step;
  };

  template <typename Map>
  static std::vector<std::string> Keys(const Map& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) {
      keys.push_back(entry.first);
    }
    return keys;
  }

  // Declared in reverse order of destruction: conditions go first, points last.
  // No log line is written under either lock.
  mutable ThreadMutex lock_;
  std::map<std::string, std::shared_ptr<DebugPoint>> points_ GUARDED_BY(lock_);  // never shrinks
  // The built-in actions from the constructor on, and those registered
  // later; none is ever removed, so an armed point's action stays alive.
  std::map<std::string, std::shared_ptr<DebugAction>> actions_ GUARDED_BY(lock_);
  std::unordered_map<std::string, PendingArm> pendingArmings_ GUARDED_BY(lock_);
  // Events have a lock of their own, never held while a handler runs.
  mutable ThreadMutex eventsLock_;
  std::map<std::string, EventHandler> events_ GUARDED_BY(eventsLock_);
  std::map<std::string, std::optional<int32_t>> conditions_ GUARDED_BY(lock_);
};

DebugPointManager& DebugPointManager::Instance() {
  static DebugPointManager instance;
  return instance;
}

void DebugPointManager::Enable() {
  // Exchange rather than test-and-set, so two racing calls log once.
  if (DevSupportInternal::g_debug_points_enabled.exchange(true, std::memory_order_relaxed)) {
    return;
  }
  Instance();
  ORVIK_LOG_WARNING(LoggingSystem::Instance(), "Debug manager is enabled!");
}

DebugPointManager::DebugPointManager() : impl_(std::make_shared<Impl>()) {}

DebugPointManager::~DebugPointManager() = default;

std::shared_ptr<DebugPointControl> DebugPointManager::GetControl() const { return impl_; }

DebugPoint* DebugPointManager::Register(const std::string& name, const std::string& file,
                                        const std::string& function, int32_t line) {
  return impl_->Register(name, file, function, line);
}

bool DebugPointManager::RegisterHandler(const std::string& event, EventHandler handler) {
  return impl_->RegisterHandler(event, std::move(handler));
}

bool DebugPointManager::RegisterAction(std::shared_ptr<DebugAction> action) {
  return impl_->RegisterAction(std::move(action));
}

namespace DevSupportInternal {

DebugPoint* RegisterDebugPointSite(const char* name, const char* file, int32_t line, const char* signature) {
  return DebugPointManager::Instance().Register(name, file, ExtractFunctionName(signature), line);
}

bool CheckDebugCondition(const char* name) {
  return DebugPointManager::Instance().GetControl()->CheckCondition(name);
}

}  // namespace DevSupportInternal
