#include "Audit/Actors/AuditorPipeline.h"

#include <chrono>
#include <functional>
#include <utility>

#include "Audit/Stores/AuditorAbsorbStore.h"
#include "Audit/Stores/AuditorDebugStore.h"
#include "Audit/Stores/AuditorEnrichmentStore.h"
#include "Audit/Stores/AuditorInMemStore.h"
#include "Audit/Stores/File/AuditorFileStore.h"
#include "Audit/Stores/File/Helpers/AuditSwitch.h"
#include "Common/Utils/ScopedAction.h"

AuditorPipelineBuilder::AuditorPipelineBuilder(const AuditorPipelineBuilderParams& params)
    : Logger("AuditorPipelineBuilder"), params_(params) {}

void AuditorPipelineBuilder::Build(const AddStore& add) {
  if (!add) {
    throw std::bad_function_call();
  }
  const AuditEnrichment& e = params_.enrichment;
  add(std::make_unique<AuditorEnrichmentStore>(e.userId, e.userName, e.hostName, e.osName, e.osVersion, e.kelsum,
                                               e.kelsumUuid, e.nodeId));
  add(std::make_unique<AuditorDebugStore>());
  if (params_.useInMemStore || params_.fileSystem == nullptr) {
    add(std::make_unique<AuditorInMemStore>());
    return;
  }
  if (params_.absorbMode == 1) {
    add(std::make_unique<AuditorAbsorbStore>(std::chrono::milliseconds(params_.absorbPeriod)));
  }
  if (params_.snapshotMount) {
    // Awaited: the auditor serves its other calls while the manager answers.
    if (AwaitIsFsEventsAuditEnabled(params_.configManager)) {
      ORVIK_LOG_INFO(*this, "Audit log is not supported on snapshot mounts");
    }
    return;
  }
  AuditorFileStore::Params file;
  file.fileSystem = params_.fileSystem;
  file.telemetryClient = params_.telemetryClient;
  file.rotationTime = params_.rotationTime;
  file.statsPeriod = params_.statsPeriod;
  file.logDir.nodeId = params_.nodeId;
  if (params_.logPrefixBuilder) {
    file.logDir.prefixBuilder = *params_.logPrefixBuilder;
  }
  file.getterParam = params_.getterParam;
  file.bufferParams = params_.bufferParams;
  add(std::make_unique<AuditorFileStore>(file));
}

AuditorPipelineHelperBase::AuditorPipelineHelperBase(std::unique_ptr<AuditorPipelineBuilderBase> builder)
    : builder_(std::move(builder)) {}

AuditorPipelineHelperBase::~AuditorPipelineHelperBase() = default;

void AuditorPipelineHelperBase::BuildPipeline(AuditorPipeline* pipeline) const {
  builder_->Build([pipeline](std::unique_ptr<AuditorStore> store) {
    if (!pipeline->empty()) {
      pipeline->back()->SetNext(store.get());
    }
    pipeline->push_back(std::move(store));
  });
}

void AuditorPipelineHelperBase::InitPipeline(const AuditorStoreBase::InitParams& params, AuditorPipeline* pipeline) {
  BuildPipeline(pipeline);
  for (const std::unique_ptr<AuditorStore>& store : *pipeline) {
    store->Init(params);
  }
}

void AuditorPipelineHelperBase::ShutdownPipeline(AuditorPipeline* pipeline) {
  for (const std::unique_ptr<AuditorStore>& store : *pipeline) {
    store->Stop();
  }
}

void AuditorPipelineHelperBase::ClearPipeline(AuditorPipeline* pipeline) {
  for (std::unique_ptr<AuditorStore>& store : *pipeline) {
    store.reset();
  }
  pipeline->clear();
}

AuditorPipelineHelper::AuditorPipelineHelper(std::unique_ptr<AuditorPipelineBuilderBase> builder,
                                             ResumableActor* owner)
    : AuditorPipelineHelperBase(std::move(builder)), mutex_(owner) {}

void AuditorPipelineHelper::ShutdownPipeline(AuditorPipeline* pipeline) {
  const MutexLock lock(mutex_);
  AuditorPipelineHelperBase::ShutdownPipeline(pipeline);
}
