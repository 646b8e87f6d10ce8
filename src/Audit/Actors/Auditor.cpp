#include "Audit/Actors/Auditor.h"

#include <exception>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Time/TimeProvider.h"
#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "FileSystem/Client/Audit/AuditTrailHelpers.h"

namespace {

constexpr char kTarget[] = "Audit";

std::unique_ptr<TimeProvider> MakeTimeProvider(const AuditorParams& params) {
  if (params.timeProvider) {
    return params.timeProvider();
  }
  return std::make_unique<SteadyTimeProvider>();
}

/// The settings' report codes are the values of AuditDirState.
uint8_t AuditDirStateOf(const ActorRef& fileSystem) { return static_cast<uint8_t>(GetAuditDirState(fileSystem)); }

}  // namespace

Auditor::Auditor(const AuditorParams& params, std::unique_ptr<AuditorPipelineBuilderBase> builder)
    : timerDispatcher_("AuditorTimerDispatcher", MakeTimeProvider(params)),
      configManager_(params.configManager),
      fileSystem_(params.fileSystem),
      settings_([fileSystem = params.fileSystem] { return AuditDirStateOf(fileSystem); }),
      tickPeriod_(params.tickPeriod),
      pipelineHelper_(std::move(builder), this),
      operations_(this) {}

Auditor::~Auditor() = default;

void Auditor::OnStart() {
  const Config::SettingList settings =
      AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::RegisterActorForTargets,
                std::string("Auditor"), std::vector<std::string>{kTarget});
  settings_.Apply(settings);
  SetPipelineEnabled(settings_.IsFsEventsEnabled());
  SendTick();
}

void Auditor::OnStop() {
  pipelineHelper_.ClearPipeline(&pipeline_);
  CallableActor::OnStop();
}

void Auditor::SetPipelineEnabled(bool enabled) {
  if (enabled) {
    pipelineHelper_.InitPipeline(AuditorStoreBase::InitParams{this, &timerDispatcher_}, &pipeline_);
    timerDispatcher_.Start();
    dispatcherRunning_ = true;
  } else {
    timerDispatcher_.Shutdown();
    dispatcherRunning_ = false;
    pipelineHelper_.ShutdownPipeline(&pipeline_);
    pipelineHelper_.ClearPipeline(&pipeline_);
  }
}

void Auditor::RequirePipeline(const char* function) const {
  if (pipeline_.empty()) {
    ORVIK_THROW(InvalidStateException("Pipeline is empty"), std::string(function));
  }
}

void Auditor::Put(AuditFsEvent event) const {
  RequirePipeline(__func__);
  // Counted when the tracker lets it in; served either way, so that a store
  // that writes out while stopping still sees it.
  const bool counted = operations_.TryEnter();
  ScopedAction leave([this, counted] {
    if (counted) {
      operations_.Leave();
    }
  });
  try {
    AuditOperation operation(event.type, event.fileId, event.path,
                             event.target ? std::optional<AuditOperation::Path>(*event.target) : std::nullopt);
    auto record = std::make_unique<AuditRecord>(event.hubTime, operation);
    pipeline_.front()->Put(std::move(record));
  } catch (const std::exception& e) {
    // The operation that produced the event has succeeded; its audit fails
    // here alone.
    ORVIK_LOG_ERROR(GetHost()->GetLogger(), e.what());
  }
}

AuditRecords Auditor::Get(AuditQuery query, AuditQueryLimiter limiter) const {
  RequirePipeline(__func__);
  const bool counted = operations_.TryEnter();
  ScopedAction leave([this, counted] {
    if (counted) {
      operations_.Leave();
    }
  });
  return pipeline_.front()->Get(query, limiter);
}

void Auditor::AddSettingsHandler(const AuditSettingsHandler& handler) {
  bool known = false;
  for (const AuditSettingsHandler& registered : handlers_) {
    if (handler->IsSame(registered.get())) {
      known = true;
      break;
    }
  }
  if (!known) {
    handlers_.push_back(handler);
  }
  NotifySettingsHandlers();
}

void Auditor::RemoveSettingsHandler(const AuditSettingsHandler& handler) {
  for (auto registered = handlers_.begin(); registered != handlers_.end(); ++registered) {
    if (handler->IsSame(registered->get())) {
      handlers_.erase(registered);
      return;
    }
  }
}

void Auditor::NotifySettingsHandlers() const {
  const AuditSettingChanges changes{settings_.IsFsEventsEnabled()};
  // A copy: a handler may register or remove handlers while it is told.
  const std::deque<AuditSettingsHandler> handlers = handlers_;
  for (const AuditSettingsHandler& handler : handlers) {
    handler->Handle(changes);
  }
}

void Auditor::Shutdown() {
  if (operations_.IsStopping()) {
    return;
  }
  timerDispatcher_.Shutdown();
  dispatcherRunning_ = false;
  operations_.Stop();
  pipelineHelper_.ShutdownPipeline(&pipeline_);
}

void Auditor::ApplySettings(const Config::SettingList& settings) {
  if (handlers_.empty()) {
    return;
  }
  const bool before = settings_.IsFsEventsEnabled();
  settings_.Apply(settings);
  const bool after = settings_.IsFsEventsEnabled();
  if (before == after) {
    return;
  }
  NotifySettingsHandlers();
  SetPipelineEnabled(after);
}

Config::EffectiveConfigMap Auditor::GetSettings() { return settings_.GetSettingsReport(); }

std::vector<std::pair<std::string, Config::ConfigApplyStatus>> Auditor::GetExtraSettings() {
  return settings_.GetApplyStatus();
}

void Auditor::DispatcherAdvance() {
  if (operations_.IsStopping()) {
    return;
  }
  ScopedAction next([this] { SendTick(); });
  // While auditing is off the dispatcher is shut down and has nothing due.
  if (dispatcherRunning_) {
    timerDispatcher_.Advance();
  }
}

void Auditor::SendTick() {
  const ActorRef self = GetSelf().lock();
  if (self == nullptr) {
    return;
  }
  // A query nobody awaits: a failing timer ends its own tick only.
  SendDelayed(tickPeriod_, self,
              std::make_unique<Query<void>>(
                  GetSelf(), actor_call_detail::MakeCallMessage(0, &AuditTimerDispatcher::DispatcherAdvance),
                  Promise<void>::Create(self)));
}
