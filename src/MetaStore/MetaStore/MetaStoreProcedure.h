// The procedure stage: the table of stored procedures of a metadata store,
// which runs a procedure by name inside the chain, hands it a fresh context
// with the call's budgets, and counts every run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "Common/Time/TimeSource.h"
#include "ConfigManager/Settings/Fwd.h"
#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/MetaStore/StageConfigObserver.h"
#include "MetaStore/MetaStore/StageProcHost.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"

/// Procedures are registered while the store is set up and stay for the
/// stage's life: none is removed or replaced. A run may use the store again
/// through its context and so reach this stage re-entrantly; every run is
/// counted on its own, failed ones too.
///
/// The processing-time limit starts unlimited (the largest i64) and follows
/// the setting "MetaStore"/"ServerMaxProcessingTime" (milliseconds, read as
/// an unsigned 32-bit number); each run's context is given the limit in
/// force when the run starts.
///
/// Threading: the store's actor only; no locks. Procedures run synchronously
/// inside InvokeProc.
class MetaStoreProcedure final : public StageStoredProc,
                                 public StageProcControl,
                                 public MetaStoreStage,
                                 public StageProcPerformance,
                                 public StageConfigObserver {
 public:
  /// The clocks of the runs: the steady clock of `time` bounds each run's
  /// time (handed to its context), its system clock measures the runs for
  /// the counters. Null means the machine's clocks.
  explicit MetaStoreProcedure(const Logger& parent, TimeSourcePtr time = nullptr);

  /// Connects the stages below, then finds the next configuration observer.
  void ConnectStages() override;

  void RegisterProcedure(const std::string& name, const StageProcDefinition& definition) override;
  /// The origin is accepted and not used.
  StageProcResult InvokeProc(const ProcParams& params, ProcOrigin origin) override;
  StageProcPerf GetPerformance() override;
  /// Applies the last matching setting of the list, then hands the list on.
  /// A matching setting without a value throws before anything changes.
  void Reconfigure(const Config::SettingList& settings) override;

  /// The limit in force, in milliseconds.
  int64_t GetMaxProcessingTime() const noexcept { return maxProcessingTime_; }

 private:
  struct Entry {
    StageProcDefinition definition;
    StageProcCounters counters;
  };

  // Not owned; found by ConnectStages.
  StageConfigObserver* lowerConfigObserver_ = nullptr;
  int64_t maxProcessingTime_;
  std::unordered_map<std::string, Entry> procedures_;
  // Set at construction.
  TimeSourcePtr time_;
};
