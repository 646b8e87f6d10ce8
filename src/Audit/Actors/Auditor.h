// The auditor "Auditor" of one linked kelsum: it turns every event the
// file-system facade sends into an audit record and hands it to its store
// pipeline; queries travel the same pipeline. It follows "Audit.FsEvents":
// while it is on the pipeline exists and the facade is told to send events,
// while it is off the pipeline is gone and the facade is told to stop. It
// owns the timer dispatcher its stores register their periodic work on and
// drives it with a tick of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorRef.h"
#include "Actors/CallableActor.h"
#include "Actors/OperationTracker.h"
#include "Audit/Actors/AuditSettings.h"
#include "Audit/Actors/AuditorBase.h"
#include "Audit/Actors/AuditorPipeline.h"
#include "ConfigManager/Configurable.h"
#include "Common/Time/TimerDispatcher.h"

class TimeProvider;

/// The auditor's tick, which only the auditor sends, to itself.
class AuditTimerDispatcher {
 public:
  virtual ~AuditTimerDispatcher() = default;
  virtual void DispatcherAdvance() = 0;
};

struct AuditorParams {
  /// "ClientConfigManager".
  ActorRef configManager;
  /// "FileSystem": only asked for the state of the audit directory.
  ActorRef fileSystem;
  /// Milliseconds between ticks; the kelsum client passes 5000.
  int64_t tickPeriod = 5000;
  /// The clock the timer dispatcher measures elapsed time with; the steady
  /// clock when empty.
  std::function<std::unique_ptr<TimeProvider>()> timeProvider;
};

/// A resumable actor; its state is touched only in its own calls. While a
/// call awaits a store, other calls run.
class Auditor final : public CallableActor<AuditorBase, Config::Configurable, AuditTimerDispatcher> {
 public:
  Auditor(const AuditorParams& params, std::unique_ptr<AuditorPipelineBuilderBase> builder);
  ~Auditor() override;

  /// Registers for the target "Audit", applies what the manager returns,
  /// builds or tears down the pipeline for it (no handler is told) and
  /// sends the first tick. The manager's failure fails the start.
  void OnStart() override;
  /// Destroys every store, then stops as every actor does.
  void OnStop() override;

  // ---- AuditorBase --------------------------------------------------------------------------------
  void AddSettingsHandler(const AuditSettingsHandler& handler) override;
  void RemoveSettingsHandler(const AuditSettingsHandler& handler) override;
  void Shutdown() override;
  void Put(AuditFsEvent event) const override;
  AuditRecords Get(AuditQuery query, AuditQueryLimiter limiter) const override;

  // ---- Config::Configurable -----------------------------------------------------------------------
  /// Nothing while no handler is registered; otherwise a change of
  /// "Audit.FsEvents" is told to every handler, then switches the pipeline.
  void ApplySettings(const Config::SettingList& settings) override;
  Config::EffectiveConfigMap GetSettings() override;
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetExtraSettings() override;

  // ---- AuditTimerDispatcher -----------------------------------------------------------------------
  /// Fires the due timers of the stores and sends the next tick, also when a
  /// timer fails; after Shutdown nothing and no next tick.
  void DispatcherAdvance() override;

 private:
  void SetPipelineEnabled(bool enabled);
  void NotifySettingsHandlers() const;
  void SendTick();
  /// "Pipeline is empty" unless a pipeline exists.
  void RequirePipeline(const char* function) const;

  // Owner actor only. The dispatcher outlives the stores whose timers it
  // holds: they go first.
  TimerDispatcher timerDispatcher_;
  bool dispatcherRunning_ = true;
  mutable AuditorPipeline pipeline_;
  std::deque<AuditSettingsHandler> handlers_;
  const ActorRef configManager_;
  const ActorRef fileSystem_;
  AuditSettingsState settings_;
  const int64_t tickPeriod_;
  AuditorPipelineHelper pipelineHelper_;
  mutable OperationTracker operations_;
};
