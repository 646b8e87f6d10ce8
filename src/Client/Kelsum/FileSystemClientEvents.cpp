// How a kelsum client wires its file system into the services around it,
// and takes the wiring apart again. The events flow one way each:
//
//   object scheduler  --connection lost / back-->  file-system actor
//   data cache        --enabled / disabled------>  file-system actor
//   auditor           --audit settings---------->  facade
//   time-sync actor   --hub time---------------->  facade
//   file-system actor --root point-------------->  facade
//   remote cache      --configuration----------->  object scheduler
//   user session      --user deleted, admin----->  this client, remote cache
//
// A handler bound to an actor posts a call to it and holds it weakly, so an
// event for an actor that is gone is dropped; one bound to the client or the
// facade runs on the observed actor's worker. Each handler lives in its
// observable's list only: a removal sends a fresh handler equal to the one
// added, and only to an actor that still runs, so a half-started client
// waits on nobody that cannot answer. The facade outlives every handler
// bound to it: they are removed (and the removals answered) before it goes.
#include <memory>
#include <optional>
#include <string>

#include "Actors/ActorCall.h"
#include "Actors/ActorEventHandler.h"
#include "Actors/MethodCallMessage.h"
#include "Audit/Actors/AuditorBase.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "BlockStore/Pipeline/Prefetching/PrefetchTypes.h"
#include "Client/Kelsum/FileSystemClient.h"
#include "Client/Kelsum/Internal/SchedulerCalls.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Auth/UserSession/UserSessionInterfaces.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "ObjectStore/RemoteCache/RemoteCacheActor.h"
#include "Service/TimeSyncService/TimeSyncActor.h"

namespace {

/// Local and starting or started: an actor that can still answer.
bool IsRunning(const ActorRef& actor) {
  if (actor == nullptr) {
    return false;
  }
  const ActorState state = actor->GetState();
  return state == ActorState::STARTING || state == ActorState::RUNNING;
}

using FileSystemEvent = ActorEventHandler<FileSystemControl, bool>;

/// The scheduler's connection state, as the file-system actor keeps it.
std::shared_ptr<EventHandlerBase<bool>> ConnectionHandler(const ActorRef& fileSystem) {
  return std::make_shared<FileSystemEvent>(fileSystem, &FileSystemControl::SetHostFlag);
}

/// The data cache's state: the file-system actor pauses its pinning while
/// the cache is off.
std::shared_ptr<EventHandlerBase<bool>> CacheStateHandler(const ActorRef& fileSystem) {
  return std::make_shared<FileSystemEvent>(fileSystem, &FileSystemControl::SetOnline);
}

AuditSettingsHandler AuditHandler(FileSystemAspects* facade) {
  return std::make_shared<ExternalMethodEventHandler<FileSystemAspects, const AuditSettingChanges&>>(
      facade, &FileSystemAspects::OnAuditSettingChanges);
}

HubTimeHandler HubTimeHandlerOf(FileSystemAspects* facade) {
  return std::make_shared<ExternalMethodEventHandler<FileSystemAspects, const HubTimeInfo&>>(
      facade, &FileSystemAspects::OnHubTimeInfo);
}

FileSystemControl::RootPointHandler RootPointHandler(FileSystemAspects* facade) {
  return std::make_shared<ExternalMethodEventHandler<FileSystemAspects, const std::string&>>(
      facade, &FileSystemAspects::SetRootPoint);
}

RemoteCacheConfigObservableBase::ConfigurationHandler RemoteCacheHandler(const ActorRef& scheduler) {
  return std::make_shared<ActorEventHandler<RemoteCacheControl, const std::optional<RemoteCacheConfiguration>&>>(
      scheduler, &RemoteCacheControl::ChangedRemoteCacheConfiguration);
}

std::shared_ptr<EventHandlerBase<>> UserDeletedHandler(Auth::UserStateObserver* client) {
  return std::make_shared<ExternalMethodEventHandler<Auth::UserStateObserver>>(
      client, &Auth::UserStateObserver::OnUserDeleted);
}

std::shared_ptr<EventHandlerBase<bool>> AdminHandler(Auth::UserStateObserver* client) {
  return std::make_shared<ExternalMethodEventHandler<Auth::UserStateObserver, bool>>(
      client, &Auth::UserStateObserver::OnAdminStatusChanged);
}

std::shared_ptr<EventHandlerBase<bool>> AdminHandler(const ActorRef& remoteCache) {
  return std::make_shared<ActorEventHandler<Auth::UserStateObserver, bool>>(
      remoteCache, &Auth::UserStateObserver::OnAdminStatusChanged);
}

/// Removals at stop go ahead of what waits at the same actor.
constexpr MessagePriority kRemovalPriority = 10;

}  // namespace

void FileSystemClient::SetUpFileSystem() {
  CreateFileSystemActor();
  CreateAuditor();
  WireFileSystem();
}

void FileSystemClient::WireFileSystem() {
  if (objectScheduler_ != nullptr) {
    Internal::AddConnectionHandler(objectScheduler_, ConnectionHandler(fileSystem_));
  }
  if (dataCache_ != nullptr) {
    CallExternal(0, dataCache_, &BlockStore::CacheControl::AddStateObserver, CacheStateHandler(fileSystem_));
  }
  // The all-snapshots view has no file store of its own to prefetch for.
  if (fileStore_ != nullptr && mode_.mode != 2) {
    CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::SetFileSystemActor, fileSystem_);
  }
  CallExternal(0, userSession_, &Auth::UserSessionControl::SetAccessObserver, fileSystem_);
  CreateFileSystemAspects();
  CallExternal(0, auditor_, &AuditorBase::AddSettingsHandler, AuditHandler(facade_.get()));
  if (timeSync_ != nullptr) {
    CallExternal(0, timeSync_, &TimeSyncActorBase::RegisterObserver, HubTimeHandlerOf(facade_.get()));
  }
  if (mode_.mode != 2) {
    CallExternal(0, fileSystem_, &FileSystemControl::RegisterRootPointObserver, RootPointHandler(facade_.get()));
  }
  if (remoteCache_ != nullptr && objectScheduler_ != nullptr) {
    CallExternal(0, remoteCache_, &RemoteCacheConfigObservableBase::Subscribe, RemoteCacheHandler(objectScheduler_));
  }
}

void FileSystemClient::CreateFileSystemAspects() {
  FileSystemAspectsParams params;
  params.fileSystem = fileSystem_;
  params.auditor = auditor_;
  params.clockFactory = settings_.clockFactory;
  params.isAdmin = IsAdmin();
  params.formatVersion = context_.formatVersion.Value();
  params.forceNfdPaths = IsForcePathsNfdForm();
  facade_ = std::make_unique<FileSystemAspects>(params);
  facade_->SetAdministrator(params.isAdmin);
}

bool FileSystemClient::IsForcePathsNfdForm() {
  if (context_.formatVersion >= KelsumVersion::V7) {
    return true;
  }
  const Config::Setting setting = CallExternal(0, configManager_, &ConfigManagerBase::GetTargetSetting,
                                               std::string("FileSystem"), std::string("ForcePathsNfdForm"));
  return setting.GetUInt32() != 0;
}

void FileSystemClient::SubscribeUserState() {
  auto* self = static_cast<Auth::UserStateObserver*>(this);
  CallExternal(0, userSession_, &Auth::UserStateObservable::AddUserDeletedHandler, UserDeletedHandler(self));
  CallExternal(0, userSession_, &Auth::UserStateObservable::AddPrivilegeChangedHandler, AdminHandler(self));
  if (remoteCache_ != nullptr) {
    CallExternal(0, userSession_, &Auth::UserStateObservable::AddPrivilegeChangedHandler,
                 AdminHandler(remoteCache_));
  }
}

void FileSystemClient::UnsubscribeUserState() {
  if (!IsRunning(userSession_)) {
    return;
  }
  auto* self = static_cast<Auth::UserStateObserver*>(this);
  CallExternal(kRemovalPriority, userSession_, &Auth::UserStateObservable::RemoveUserDeletedHandler,
               UserDeletedHandler(self));
  CallExternal(kRemovalPriority, userSession_, &Auth::UserStateObservable::RemovePrivilegeChangedHandler,
               AdminHandler(self));
  if (IsRunning(remoteCache_)) {
    CallExternal(kRemovalPriority, userSession_, &Auth::UserStateObservable::RemovePrivilegeChangedHandler,
                 AdminHandler(remoteCache_));
  }
}

void FileSystemClient::UnsubscribeRemoteCacheConfig() {
  if (IsRunning(remoteCache_) && IsRunning(objectScheduler_)) {
    CallExternal(kRemovalPriority, remoteCache_, &RemoteCacheConfigObservableBase::Unsubscribe,
                 RemoteCacheHandler(objectScheduler_));
  }
}

void FileSystemClient::RemoveAuditHandler() {
  if (facade_ != nullptr && IsRunning(auditor_)) {
    CallExternal(0, auditor_, &AuditorBase::RemoveSettingsHandler, AuditHandler(facade_.get()));
  }
}

void FileSystemClient::UnwireFileSystem() {
  if (IsRunning(objectScheduler_)) {
    Internal::RemoveConnectionHandler(objectScheduler_, ConnectionHandler(fileSystem_));
    Internal::DisconnectScheduler(objectScheduler_);
  }
  if (IsRunning(dataCache_)) {
    CallExternal(0, dataCache_, &BlockStore::CacheControl::DisableBackendWrites);
    CallExternal(0, dataCache_, &BlockStore::CacheControl::RemoveStateObserver, CacheStateHandler(fileSystem_));
  }
  if (IsRunning(userSession_)) {
    CallExternal(0, userSession_, &Auth::UserSessionControl::SetAccessObserver, ActorRef());
  }
  if (facade_ == nullptr) {
    return;
  }
  if (IsRunning(fileSystem_)) {
    CallExternal(0, fileSystem_, &FileSystemControl::DeregisterRootPointObserver, RootPointHandler(facade_.get()));
  }
  // Asked of the time-sync actor whatever the file-system actor's state: a
  // handler left behind would call into the facade after it is gone.
  if (IsRunning(timeSync_)) {
    CallExternal(0, timeSync_, &TimeSyncActorBase::DeregisterObserver, HubTimeHandlerOf(facade_.get()));
  }
}
