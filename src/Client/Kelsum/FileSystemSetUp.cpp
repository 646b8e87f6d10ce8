#include "Client/Kelsum/FileSystemSetUp.h"

#include <boost/uuid/uuid_io.hpp>

#include "Actors/ActorCall.h"
#include "Audit/Actors/Auditor.h"
#include "Audit/Actors/AuditorPipeline.h"
#include "Audit/Stores/File/Helpers/Log/PrefixBuilder/Factory.h"
#include "Common/Utils/Settings.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "Platform/Platform.h"

void AwaitFileSystemStarted(const ActorRef& fileSystem) {
  // The actor takes calls only once its start has ended, so the answer is
  // the event to wait for, whatever the machine's speed.
  static_cast<void>(CallExternal(0, fileSystem, &FileSystemControl::GetMountOptions));
}

std::unique_ptr<FileSystemAspects> MakeFileSystemAspects(const FacadeParams& params) {
  FileSystemAspectsParams aspects;
  aspects.fileSystem = params.fileSystem;
  aspects.auditor = params.auditor;
  aspects.clockFactory = params.clockFactory;
  aspects.isAdmin = params.administrator;
  aspects.forceNfdPaths = params.forceNfdPaths;
  aspects.formatVersion = params.formatVersion;
  return std::make_unique<FileSystemAspects>(aspects);
}

AuditorPipelineBuilderParams MakeAuditorPipelineParams(const AuditorInputs& inputs) {
  AuditorPipelineBuilderParams params;
  params.actorSystem = inputs.actorSystem;
  params.configManager = inputs.configManager;
  params.fileSystem = inputs.fileSystem;
  params.telemetryClient = inputs.telemetryClient;
  params.statsPeriod = 900000000;
  params.rotationTime = 900000000;
  params.getterParam = inputs.blockSize;
  params.snapshotMount = inputs.mode == 1 || inputs.mode == 2;
  if (inputs.settings != nullptr) {
    params.useInMemStore = inputs.settings->Get("auditor.useInMemStore", params.useInMemStore).convert<bool>();
    params.rotationTime = inputs.settings->Get("auditor.rotationTime", params.rotationTime).convert<uint64_t>();
    params.logPrefixBuilder = MakePrefixBuilderFromSettings(*inputs.settings);
  }
  params.nodeId = inputs.nodeIndex;
  params.absorbMode = 1;
  params.bufferParams.mode = 1;
  params.bufferParams.capacity = 2000000;
  params.bufferParams.flushPeriod = 5000;
  params.absorbPeriod = 300000;
  AuditEnrichment& enrichment = params.enrichment;
  enrichment.userId = boost::uuids::to_string(inputs.userId);
  enrichment.userName = inputs.userName;
  enrichment.hostName = inputs.hostName;
  enrichment.osName = Platform::GetOsName();
  enrichment.osVersion = Platform::GetOsVersion();
  enrichment.kelsum = inputs.kelsumName;
  enrichment.kelsumUuid = boost::uuids::to_string(inputs.kelsumId);
  enrichment.nodeId = std::to_string(inputs.nodeIndex);
  return params;
}

Actor* BuildAuditor(const AuditorInputs& inputs) {
  AuditorPipelineBuilderParams pipeline = MakeAuditorPipelineParams(inputs);
  inputs.pipelineHook(&pipeline);
  auto builder = std::make_unique<AuditorPipelineBuilder>(pipeline);
  AuditorParams params;
  params.configManager = inputs.configManager;
  params.fileSystem = inputs.fileSystem;
  params.tickPeriod = 5000;
  inputs.auditorHook(&params);
  return new Auditor(params, std::move(builder));
}
