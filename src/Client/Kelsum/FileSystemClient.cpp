#include "Client/Kelsum/FileSystemClient.h"

#include <chrono>
#include <exception>
#include <future>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/Pipeline/Compressor/BlockCompressor.h"
#include "Client/Kelsum/NullHostOS.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Unicode/UnicodeNormalizer.h"
#include "ConfigManager/FsSettingsAccessor.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Auth/Interface/IdService.h"
#include "FileSystem/Auth/UserSession/WebServiceClient.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Auth/V6/UserSession/CurrentUserManager.h"
#include "FileSystem/Auth/V6/UserSession/ShareManager.h"
#include "FileSystem/Client/KelsumStartupGuard.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/MetadataHost/MetadataServicesHost.h"
#include "KelsumInit/FileSystemInitManager.h"
#include "KelsumInit/ObjectStoreBuilder.h"
#include "KelsumInit/RemoteRekeyClient.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "Node/Node.h"
#include "Client/Kelsum/Internal/SchedulerCalls.h"
#include "Client/Kelsum/Internal/SettingGroups.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "Platform/Termination.h"
#include "Session/ServerSessionActor.h"
#include "Telemetry/V6/TelemetryRecords.h"

FileSystemClient::FileSystemClient(const FileSystemClientSettings& settings)
    : Logger("FileSystemClient"), settings_(settings), hostOS_(std::make_shared<NullHostOS>()) {
  Internal::RegisterClientSettingGroups();
  clientProperties_ = std::make_unique<V6::TelemetryRecords>(BuildClientProperties());
  guard_ = settings_.startupGuardFactory(settings_.clientDir, BuildClientProperties());
}

FileSystemClient::~FileSystemClient() {
  ExecuteGuarded(
      [this] { Stop(); },
      [this](const std::string& text) { ORVIK_LOG_ERROR(*this, "Failed to stop kelsum client: " << text); },
      ExceptionDetails::Level::Detailed);
  BlockStore::BlockBuffer::LetGoOfBlockDataSize(holdsBlockSize_);
}

ActorSystem& FileSystemClient::System() const {
  if (settings_.actorSystem == nullptr) {
    ORVIK_THROW(InvalidStateException("The kelsum client has no actor system."));
  }
  return *settings_.actorSystem;
}

std::string FileSystemClient::KelsumIdText() const { return boost::uuids::to_string(settings_.kelsumId); }

std::string FileSystemClient::MakeServiceAddress(const std::string& service) const {
  const std::string id = KelsumIdText();
  if (settings_.remoteHub == 0) {
    return "actor.direct://local/" + id + "/" + service;
  }
  return settings_.transportScheme + "://" + id + "/" + id + "/" + service;
}

NodeId FileSystemClient::NodeIndex() { return node_->GetNodeInfo().nodeIndex; }

void FileSystemClient::Progress(Stage stage, const std::string& text) const {
  settings_.progressCallback(stage, text);
}

void FileSystemClient::StopActor(ActorRef& actor, bool clear) {
  if (actor != nullptr) {
    System().StopActor(actor, kStopTimeout);
  }
  if (clear) {
    actor.reset();
  }
}

void FileSystemClient::Start(const Auth::UserCredentials& credentials, const FileSystemModeParam& mode) {
  startedAt_ = std::chrono::steady_clock::now();
  mode_ = mode;
  SetupMetadataEnv(credentials, KelsumVersion::Unknown, "");
  StartFileSystem(credentials);
  CatchUpWithHub();
  ProcessRemoteRekey();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - startedAt_);
  ReportConnected(elapsed.count() / 1000);
}

void FileSystemClient::CatchUpWithHub() {
  // Lets a developer take the hub away just before the cycle.
  ORVIK_DEBUG_POINT("FileSystemClient.CatchUpWithHub");
  // The local store holds what the last session left in it: a tree deleted
  // while this node was away would still be listed, and read, until the
  // first synchronisation cycle, a second after the start. The caller gets
  // the kelsum once one cycle has taken the hub's changes in. A hub slow to
  // answer does not hold the start for longer than the bound: the cycle
  // goes on alone, as do the later ones, and the kelsum is served meanwhile
  // from what the store holds. Without the hub the cycle ends at once.
  const auto began = std::chrono::steady_clock::now();
  std::future<void> pass = MakeExternalCall(0, host_->GetClientMetaStore(), &SynchronizerControl::Synchronize);
  if (pass.wait_for(kCatchUpBound) != std::future_status::ready) {
    ORVIK_LOG_WARNING(*this, "The hub's changes were not taken in within "
                                 << kCatchUpBound.count()
                                 << " s; the kelsum is served from the local store meanwhile.");
    return;
  }
  try {
    pass.get();
  } catch (const std::exception& error) {
    ORVIK_LOG_WARNING(*this, "Failed to catch up with the hub's changes! Reason: " << error.what());
    return;
  }
  ORVIK_LOG_INFO(
      *this,
      "Caught up with the hub's changes in "
          << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
          << " ms.");
}

void FileSystemClient::ProcessRemoteRekey() {
  if (initManager_ == nullptr) {
    return;
  }
  // Never throws: a rotation that fails stays pending for the next start.
  RemoteRekeyClient(initManager_.get(), configManager_, host_->GetClientMetaStore(), telemetryClient_).Run();
}

void FileSystemClient::Stop() {
  // The metadata side goes down also after a failed data stop, which leaves
  // nothing started: the first failure is reported once both have run.
  std::exception_ptr failure;
  try {
    StopFileSystem();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    TearDownMetadataEnv();
  } catch (...) {
    if (!failure) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

// ---- Status -------------------------------------------------------------------------------------------

FileSystemAspects* FileSystemClient::GetFileSystemAspects() { return facade_.get(); }
FileSystemExtended* FileSystemClient::GetFileSystemExtended() { return facade_.get(); }
FileSystemAudit* FileSystemClient::GetFileSystemAudit() { return facade_.get(); }
ExternalFiles* FileSystemClient::GetExternalFiles() { return facade_.get(); }

namespace {

// A stopped client keeps the references of its actors; a stopped actor is
// no source of the status.
bool IsServing(const ActorRef& actor) {
  if (actor == nullptr) {
    return false;
  }
  const ActorState state = actor->GetState();
  return state == ActorState::STARTING || state == ActorState::RUNNING;
}

}  // namespace

KelsumInfo FileSystemClient::GetKelsumInfo() {
  KelsumInfo info;
  info.name = settings_.fileSystemName;
  info.id = KelsumIdText();
  info.fileSizeLimit = fileSizeLimit_;
  if (initManager_ != nullptr) {
    const FileSystemInitInfo store = initManager_->GetInfo();
    info.protocol = store.protocol;
    info.blockSize = store.blockSize;
    info.objectStoreType = store.objectStore;
    info.objectStoreProvider = store.provider;
    info.objectStoreRegion = store.region;
    info.objectStoreEndpoint = store.endpoint;
    info.kelsumVersion = store.kelsumVersion.Value();
    info.locationConstraint = store.locationConstraint;
    info.virtualAddressing = store.virtualAddressing;
    info.bucketName = store.bucketName;
    info.objectStoreFurther = store.objectPrefix;
    // The scheduler's store carries the endpoint it really reaches, which a
    // reconfiguration may have changed since the kelsum was initialised.
    if (const ActorRef scheduler = objectScheduler_; IsServing(scheduler)) {
      if (auto endpoint = Internal::SchedulerEndpoint(scheduler)) {
        info.objectStoreEndpoint = std::move(*endpoint);
      }
    }
  }
  if (const ActorRef compressor = compressor_; IsServing(compressor)) {
    const BlockStore::CompressionInfo compression =
        CallExternal(0, compressor, &BlockStore::BlockCompressorControl::GetInfo);
    info.compressionEnabled = compression.enabled;
    info.compressor = compression.description;
  }
  if (const ActorRef webService = webServiceClient_; IsServing(webService)) {
    info.webServiceUrl = CallExternal(0, webService, &Auth::WebServiceClientSettings::GetServiceUrl);
  }
  if (const ActorRef identity = idService_; IsServing(identity)) {
    info.workspaceId = CallExternal(0, identity, &Auth::IdService::GetLoginEnvironment).workspaceId;
  }
  return info;
}

NodeInfo FileSystemClient::GetNodeInfo() { return node_ != nullptr ? node_->GetNodeInfo() : NodeInfo(); }

int FileSystemClient::GetObjectStoreState() {
  // What the scheduler last told the file system of the store, through the
  // handler the file system is wired with.
  const ActorRef fileSystem = fileSystem_;
  if (settings_.actorSystem == nullptr || fileSystem == nullptr) {
    return kDeactivated;
  }
  const ActorState state = fileSystem->GetState();
  if (state != ActorState::STARTING && state != ActorState::RUNNING) {
    return kDeactivated;
  }
  return CallExternal(0, fileSystem, &FileSystemControl::GetHostFlag) ? kConnected : kNotConnected;
}

int FileSystemClient::GetServiceState() {
  const ActorRef session = serverSession_;
  if (session == nullptr) {
    return kDeactivated;
  }
  return CallExternal(0, session, &HeartbeatAux::IsConnected) ? kConnected : kNotConnected;
}

KelsumVersionInfo FileSystemClient::GetKelsumVersionInfo() { return context_; }
FileSystemModeParam FileSystemClient::GetFileSystemModeParam() { return mode_; }

ObjectStoreLatency FileSystemClient::GetObjectStoreLatency() {
  const ActorRef scheduler = objectScheduler_;
  if (scheduler == nullptr) {
    return {};
  }
  const Internal::SchedulerState state = Internal::AskScheduler(scheduler);
  return ObjectStoreLatency{state.getLatency, state.putLatency};
}

bool FileSystemClient::IsVirtualRoot() const {
  if (!started_) {
    ORVIK_THROW(InvalidStateException("The kelsum is not started!"));
  }
  return CallExternal(0, fileSystem_, &FileSystemControl::IsVirtualRoot);
}

// The questions about the session's user answer "nobody" while no user is
// logged in, as they do before there is a session: callers ask them at any
// time, also between a logout and the next login.
std::shared_ptr<Auth::LoggedInUser> FileSystemClient::GetLoggedInUser() {
  const ActorRef session = userSession_;
  if (session == nullptr) {
    return nullptr;
  }
  try {
    return CallExternal(0, session, &Auth::SessionInfoProvider::GetLoggedInUser);
  } catch (const LoggedOutUserException&) {
    return nullptr;
  }
}

bool FileSystemClient::IsAdmin() {
  const ActorRef session = userSession_;
  if (session == nullptr) {
    return false;
  }
  try {
    return CallExternal(0, session, &Auth::UserSession::IsAdmin);
  } catch (const LoggedOutUserException&) {
    return false;
  }
}

SynchronizerControl::SyncStatus FileSystemClient::GetSyncStatus() {
  if (host_ == nullptr) {
    return {};
  }
  return CallExternal(0, host_->GetClientMetaStore(), &SynchronizerControl::GetSyncStatus);
}

ShareAccessList FileSystemClient::GetShares() {
  const ActorRef session = userSession_;
  if (session == nullptr) {
    return {};
  }
  try {
    return CallExternal(0, session, &Auth::UserSession::ListShares);
  } catch (const LoggedOutUserException&) {
    return {};
  }
}

// Below format 7 the user session keeps the kelsum's shares; from 7 on the
// web service does, and the session has no share manager to ask. A session
// whose user has logged out grants and revokes nothing, and says nothing of
// it.
void FileSystemClient::SetShare(const Auth::PrincipalKey& principal, const std::string& path,
                                const Permissions& permissions) {
  const ActorRef session = userSession_;
  if (session == nullptr) {
    return;
  }
  if (context_.formatVersion >= KelsumVersion::V7) {
    ORVIK_THROW(NotImplementedException("Shares are granted through the web service for this kelsum format."));
  }
  try {
    CallExternal(0, session, &Auth::ShareManager::GrantAccess, principal, path, permissions);
  } catch (const LoggedOutUserException&) {
    ORVIK_LOG_DEBUG(*this, "No share of " << path << " granted: nobody is logged in");
  }
}

void FileSystemClient::RemoveShare(const Auth::PrincipalKey& principal, const std::string& path) {
  const ActorRef session = userSession_;
  if (session == nullptr) {
    return;
  }
  if (context_.formatVersion >= KelsumVersion::V7) {
    ORVIK_THROW(NotImplementedException("Shares are revoked through the web service for this kelsum format."));
  }
  try {
    CallExternal(0, session, &Auth::ShareManager::RevokeAccess, principal, path);
  } catch (const LoggedOutUserException&) {
    ORVIK_LOG_DEBUG(*this, "No share of " << path << " revoked: nobody is logged in");
  }
}

// No host-OS actor is ever made here: the host layer observes nothing.
void FileSystemClient::AddFileSystemObserver(FileSystemObserver* /*observer*/) {}
void FileSystemClient::RemoveFileSystemObserver(FileSystemObserver* /*observer*/) {}

bool FileSystemClient::IsPasswordChangeRequired() {
  if (!started_ || context_.formatVersion >= KelsumVersion::V7) {
    return false;
  }
  return CallExternal(0, userSession_, &Auth::V6::CurrentUserManager::IsPasswordChangeRequired);
}

MountOptions FileSystemClient::GetMountOptions() {
  return CallExternal(0, fileSystem_, &FileSystemControl::GetMountOptions);
}

void FileSystemClient::SetRootPoint(const std::optional<std::string>& rootPoint) {
  std::string point;
  if (rootPoint) {
    point = *rootPoint;
  } else {
    point = CallExternal(0, configManager_, &ConfigManagerBase::GetTargetSetting, std::string("FileSystem"),
                         std::string("RootPoint"))
                .GetStringValue();
  }
  if (IsForcePathsNfdForm()) {
    // As every path is normalised: the actor's notifications are placed
    // under it by the names as stored.
    point = UnicodeNormalizer().ToNfd(point);
  }
  CallExternal(0, fileSystem_, &FileSystemControl::EnableNotifications, point);
}

void FileSystemClient::UpdateMountPoint(const MountOptions& options, const MountPointSettings& settings) {
  hostOS_->Mount(options.mountPoint);
  Config::SettingList list;
  if (!settings.mountPoint.empty()) {
    list.emplace_back("FileSystem.MountPointLinux", settings.mountPoint);
  }
  if (settings.windowsLabel) {
    list.emplace_back("FileSystem.MountPointWindowsLabel", *settings.windowsLabel);
  }
  if (settings.rootPoint) {
    list.emplace_back("FileSystem.RootPoint", *settings.rootPoint);
  }
  if (!list.empty()) {
    CallExternal(0, configManager_, &ConfigManagerBase::SetLocalConfig, list);
  }
  const ActorRef fileSystem = fileSystem_;
  if (fileSystem != nullptr) {
    const ActorState state = fileSystem->GetState();
    if (state == ActorState::STARTING || state == ActorState::RUNNING) {
      CallExternal(0, fileSystem, &FileSystemControl::ApplyMountOptions, options);
    }
  }
}

void FileSystemClient::ForwardToHostOS() { hostOS_->NotifyClientAction(); }

ClientComponents FileSystemClient::GetComponents() {
  ClientComponents components;
  if (host_ != nullptr) {
    components.keyStore = host_->GetKeyStore();
    components.metaStore = host_->GetKeyStore();
    // Key stack 1 synchronises in an actor of its own beside the key store.
    components.synchronizer = host_->GetClientMetaStore();
  }
  components.configManager = configManager_;
  components.userSession = userSession_;
  components.snapshotManager = snapshotManager_;
  components.keyRangeLocking = keyRangeLocking_;
  components.telemetryClient = telemetryClient_;
  components.telemetryActor = telemetryActor_;
  components.fileSystem = fileSystem_;
  components.preloader = preloader_;
  components.compressor = compressor_;
  components.cryptoStore = cryptoStore_;
  if (mode_.mode != 2) {
    components.fileStore = fileStore_;
  }
  components.dataCache = dataCache_;
  components.logStore = logStore_;
  components.objectScheduler = objectScheduler_;
  components.remoteCache = remoteCache_;
  return components;
}

void FileSystemClient::OnUserDeleted() {
  ORVIK_LOG_FATAL(*this, "The currently logged in user was deleted by administrator. Stopping the process...");
  RequestTermination("");
}

void FileSystemClient::OnAdminStatusChanged(bool isAdmin) {
  ORVIK_LOG_NOTICE(*this, "User privilege changed. New status: " << (isAdmin ? "admin" : "regular user"));
  if (facade_ != nullptr) {
    facade_->SetAdministrator(isAdmin);
  }
}
