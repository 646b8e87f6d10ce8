#include "MetaStore/MetaStore/MetaStoreProcedure.h"

#include <limits>
#include <memory>
#include <utility>

#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/Settings/Setting.h"
#include "MetaStore/Common/StageInterfaces.h"

namespace {

constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

}  // namespace

MetaStoreProcedure::MetaStoreProcedure(const Logger& parent, TimeSourcePtr time)
    : MetaStoreStage(parent, "Procedure", 0), maxProcessingTime_(kUnlimited), time_(OrRealTime(std::move(time))) {}

void MetaStoreProcedure::ConnectStages() {
  MetaStoreStage::ConnectStages();
  lowerConfigObserver_ = FindStage<StageConfigObserver>(GetLowerStage());
}

void MetaStoreProcedure::RegisterProcedure(const std::string& name, const StageProcDefinition& definition) {
  Entry entry{definition, StageProcCounters{}};
  if (!procedures_.try_emplace(name, std::move(entry)).second) {
    ORVIK_THROW(InternalErrorException("A procedure with this name is already registered."), name);
  }
}

StageProcResult MetaStoreProcedure::InvokeProc(const ProcParams& params, ProcOrigin /*origin*/) {
  auto found = procedures_.find(params.name);
  if (found == procedures_.end()) {
    ORVIK_THROW(NotImplementedException("Stored procedure does not exist"), params.name);
  }
  // The table only grows and rehashing keeps elements in place, so the entry
  // outlives re-entrant registrations and runs.
  Entry& entry = found->second;
  const auto started = time_->SystemNow();
  auto context = std::make_shared<StageProcHost>(*this, StageProcHost::Limits(params.maxKeys, params.maxSize),
                                                 maxProcessingTime_, time_);
  ScopedAction count([&] {
    ++entry.counters.calls;
    // The system clock may be set back during a run: such a run adds no time.
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(time_->SystemNow() - started).count();
    entry.counters.micros += elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
  });
  // An empty definition throws std::bad_function_call here.
  entry.definition(context.get(), params);
  return context->TakeResult();
}

StageProcPerf MetaStoreProcedure::GetPerformance() {
  StageProcPerf perf;
  for (const auto& [name, entry] : procedures_) {
    perf.total.calls += entry.counters.calls;
    perf.total.micros += entry.counters.micros;
    perf.procedures.emplace(name, entry.counters);
  }
  return perf;
}

void MetaStoreProcedure::Reconfigure(const Config::SettingList& settings) {
  int64_t limit = maxProcessingTime_;
  for (const Config::Setting& setting : settings) {
    if (setting.target == "MetaStore" && setting.name == "ServerMaxProcessingTime") {
      limit = static_cast<int64_t>(setting.GetUInt32());
    }
  }
  maxProcessingTime_ = limit;
  if (lowerConfigObserver_ != nullptr) {
    lowerConfigObserver_->Reconfigure(settings);
  }
}
