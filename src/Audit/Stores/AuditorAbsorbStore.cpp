#include "Audit/Stores/AuditorAbsorbStore.h"

#include <algorithm>
#include <utility>

#include "Audit/Utils/Json/AuditJson.h"

AuditorAbsorbStore::AuditorAbsorbStore(std::chrono::milliseconds absorbPeriod)
    : Logger("AuditAbsorbStore"), absorbPeriod_(absorbPeriod) {}

AuditorAbsorbStore::~AuditorAbsorbStore() {
  if (timerDispatcher_ != nullptr) {
    timerDispatcher_->RemoveTimer(timer_);
  }
}

void AuditorAbsorbStore::Init(const InitParams& params) {
  // A second Init (a pipeline initialised again) keeps one window timer.
  if (timerDispatcher_ != nullptr) {
    timerDispatcher_->RemoveTimer(timer_);
  }
  timerDispatcher_ = params.timerDispatcher;
  timer_ = timerDispatcher_->RegisterTimer([this] { seen_.clear(); }, absorbPeriod_.count());
}

void AuditorAbsorbStore::Put(std::unique_ptr<AuditRecord> record) {
  const AuditOperation::Type type = record->operation.action;
  if (IsAbsorbable(type)) {
    std::vector<AuditOperation::Type>& types = seen_[record->operation.entryPath.string()];
    if (std::find(types.begin(), types.end(), type) != types.end()) {
      ORVIK_LOG_DEBUG(*this, "Absorbing record: " << AuditJson::ToText(*record));
      return;
    }
    types.push_back(type);
  }
  AuditorStore::Put(std::move(record));
}
