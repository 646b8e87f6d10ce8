// Drops repeats: within one absorb window, only the first read, write,
// attribute change or pin of each kind on a path travels on. Windows are
// fixed periods counted from Init, the same for every path.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Audit/Stores/AuditorStore.h"
#include "Common/Logging/Logger.h"
#include "Common/Time/TimerDispatcher.h"

class AuditorAbsorbStore final : public AuditorStore, private Logger {
 public:
  explicit AuditorAbsorbStore(std::chrono::milliseconds absorbPeriod);
  /// Removes the window timer.
  ~AuditorAbsorbStore() override;

  AuditorAbsorbStore(const AuditorAbsorbStore&) = delete;
  AuditorAbsorbStore& operator=(const AuditorAbsorbStore&) = delete;

  /// Registers the timer that starts a new window every absorb period. The
  /// timer lives until the store is destroyed (Stop leaves it).
  void Init(const InitParams& params) override;
  void Put(std::unique_ptr<AuditRecord> record) override;

 private:
  const std::chrono::milliseconds absorbPeriod_;
  // Owner actor only.
  TimerDispatcher* timerDispatcher_ = nullptr;
  TimerDispatcher::Handle timer_ = -1;
  // Entry path (its text) -> the absorbable types met on it in this window,
  // in the order first met.
  std::unordered_map<std::string, std::vector<AuditOperation::Type>> seen_;
};
