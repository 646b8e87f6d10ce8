#include "Audit/Stores/File/AuditorFileStore.h"

#include <utility>

#include "Actors/OperationTracker.h"
#include "Audit/Stores/File/StaleActiveLogFileRenamer.h"
#include "Audit/Stores/File/StatsCollector.h"
#include "Audit/Stores/File/StoreGetter.h"
#include "Audit/Stores/File/StorePutter.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"

namespace {

constexpr char kLoggerName[] = "AuditorFileStore";

}  // namespace

AuditorFileStore::AuditorFileStore(const Params& params) : Logger(kLoggerName) {
  const boost::filesystem::path logDir = MakeLogDirPath(params.logDir);
  StaleActiveLogFileRenamer::CleanUp(this, params.fileSystem, logDir);
  if (params.bufferParams.mode == 1) {
    buffer_ = std::make_unique<AuditRecordBuffer>(params.bufferParams);
  }
  putter_ = std::make_unique<StorePutter>(
      StorePutter::Params{kLoggerName, params.fileSystem, logDir, params.rotationTime, buffer_.get()});
  getter_ = std::make_unique<StoreGetter>(
      StoreGetter::Params{kLoggerName, params.fileSystem, logDir, params.getterParam, buffer_.get()});
  stats_ = std::make_unique<StatsCollector>(kLoggerName, params.telemetryClient, params.statsPeriod);
}

AuditorFileStore::~AuditorFileStore() {
  buffer_.reset();
  putter_.reset();
  getter_.reset();
  stats_.reset();
}

void AuditorFileStore::Init(const InitParams& params) {
  operations_ = std::make_unique<OperationTracker>(params.owner);
  putter_->Init(params);
  stats_->Init(params.timerDispatcher);
}

void AuditorFileStore::Stop() {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  // Records still arriving while the buffer writes out are written by the
  // same write-out (a stopped buffer writes at once).
  if (buffer_ != nullptr) {
    buffer_->Stop();
  }
  stats_->Stop();
  // From here on records are refused; those under way are awaited, so that
  // none is left in the buffer once the writer closes its file.
  if (operations_ != nullptr) {
    operations_->Stop();
  }
  putter_->Stop();
}

void AuditorFileStore::Put(std::unique_ptr<AuditRecord> record) {
  if (operations_ == nullptr || !operations_->TryEnter()) {
    ORVIK_THROW(InvalidStateException("The audit file store is stopped: record refused."));
  }
  const ScopedAction leave([this] { operations_->Leave(); });
  stats_->Count(record->operation.action);
  putter_->Put(std::move(record));
}

AuditRecords AuditorFileStore::Get(const AuditQuery& query, const AuditQueryLimiter& limiter) {
  // The files stay readable after a stop; only calls under way are counted.
  const bool entered = operations_ != nullptr && operations_->TryEnter();
  const ScopedAction leave(entered ? std::function<void()>([this] { operations_->Leave(); }) : nullptr);
  return getter_->Get(query, limiter);
}

uint64_t AuditorFileStore::DamagedLineCount() const { return getter_->DamagedLineCount(); }
