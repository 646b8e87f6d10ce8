#include "Client/Root/Internal/HubClientSettings.h"

#include <memory>

#include "ConfigManager/Client/ClientConfigManager.h"
#include "FileSystem/Client/KelsumStartupGuard.h"
#include "FileSystem/SnapshotMode/FileSystemActorBuilder.h"
#include "Service/TimeSyncService/TimeSyncProxy.h"

namespace ClientInternal {

FileSystemClientSettings MakeHubClientSettings(const HubClientInputs& inputs) {
  FileSystemClientSettings settings;
  settings.actorSystem = inputs.actorSystem;
  settings.clientDir = inputs.clientDir;
  settings.kelsumId = inputs.kelsumId;
  settings.fileSystemName = inputs.fileSystemName;
  settings.configuration = inputs.configuration;
  settings.basicSettings = inputs.settings;
  settings.remoteHub = 1;
  settings.nonPersistent = 0;
  settings.progressCallback = inputs.progress;
  settings.secondCallback = [] {};
  settings.startupGuardFactory = KelsumStartupGuard::Create;
  settings.clockFactory = CreateMonotonicClock;
  settings.timeSyncProxyFactory = [](const ActorRef& service, const ActorRef& heartbeatSource,
                                     const ActorRef& sessionTokenSource, NodeId nodeId) {
    return std::make_unique<TimeSyncProxy>(service, heartbeatSource, sessionTokenSource, nodeId);
  };
  settings.auditorHook = [](AuditorParams*) {};
  settings.auditorPipelineHook = [](AuditorPipelineBuilderParams*) {};
  settings.configManagerFactory = [](Config::ConfigManagerParams params) -> Actor* {
    return new Config::ClientConfigManager(std::move(params));
  };
  settings.fileSystemActorBuilder = DefaultFileSystemActorBuilder;
  settings.telemetryActorFactory = DefaultTelemetryActorBuilder;
  settings.transportScheme = "actor.tcp";
  settings.transport = inputs.transport;
  return settings;
}

}  // namespace ClientInternal
