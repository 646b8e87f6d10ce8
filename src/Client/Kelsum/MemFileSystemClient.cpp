/*
 * Builds a complete kelsum from actors in this process and tears it down again. Start sets the
 * process-wide versions, then creates the metadata store, the file store, the configuration
 * manager, the locking client, the user session and last the file-system actor, each receiving
 * references to the ones it uses. The facade wraps the file-system actor and is what callers work
 * through. Stop clears every member it stops, so it can run after a partial start, repeatedly, or
 * before another Start. Status calls mostly answer constants or test whether the file-system actor
 * exists.
 */
#include "Client/Kelsum/MemFileSystemClient.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Client/Kelsum/FileSystemSetUp.h"
#include "Client/Kelsum/Internal/SessionShares.h"
#include "Client/Kelsum/NullHostOS.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Profile/Profiler.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "ConfigManager/Client/ClientConfigManager.h"
#include "ConfigManager/Client/FileSystemActorSettings.h"
#include "ConfigManager/ConfigSettingsBuilder.h"
#include "FileStore/MemFileStore/MemFileStore.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Auth/AuthIndexBuilder.h"
#include "FileSystem/Auth/UserSession/IdServiceActor.h"
#include "FileSystem/Auth/V6/PrincipalManagerService/PrincipalManagerProxyMock.h"
#include "FileSystem/Auth/V6/UserSession/UserSessionActor.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Locking/EmptyFileLockingClient.h"
#include "KeyStore/Common/SnapshotSettings.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreActor.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreActorFactory.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/ExternalFileIndex.h"
#include "Metadata/ParentLinkIndex.h"

namespace {

// Given to each stop call separately, not to Stop as a whole: two actors that each use up their
// limit add up to ten minutes.
constexpr std::chrono::seconds kStopWait{300};
// The first element of the checksum record's key, as every store of the
// format-3 key stack keeps it.
constexpr uint8_t kChecksumKeyPrefix = 0;

/// f226dc69-8021-8c13-c2de-914089baec9e
constexpr boost::uuids::uuid MakeKelsumId() {
  return boost::uuids::uuid{
      {0xf2, 0x26, 0xdc, 0x69, 0x80, 0x21, 0x8c, 0x13, 0xc2, 0xde, 0x91, 0x40, 0x89, 0xba, 0xec, 0x9e}};
}

// One mutable object for the whole process, shared by every client that was built without
// settings.
BasicSettings& EmptySettings() {
  static BasicSettings settings;
  return settings;
}

}  // namespace

// Initialized from a constexpr function, so other static initializers can read it whatever their
// order.
const boost::uuids::uuid MemFileSystemClient::kKelsumId = MakeKelsumId();

MemFileSystemClient::MemFileSystemClient(MemFileSystemClientSettings settings)
    : logger_("MemFileSystemClient"), settings_(std::move(settings)), hostOS_(std::make_shared<NullHostOS>()) {
  // From here on `settings_.settings` is never null; `configuration` stays as it was given.
  if (settings_.settings == nullptr) {
    settings_.settings = &EmptySettings();
  }
}

MemFileSystemClient::~MemFileSystemClient() {
  // An exception must not leave a destructor, so a failing Stop is only logged.
  ExecuteGuarded(
      [this] { Stop(); },
      [this](const std::string& failure) { ORVIK_LOG_ERROR(logger_, "Failed to stop kelsum client: " << failure); },
      ExceptionDetails::Level::Original);
  // Stop may have thrown before it reached its own reset of the facade; after a normal Stop this
  // does nothing.
  facade_.reset();
}

// ---- Start and stop ------------------------------------------------------------------------------

void MemFileSystemClient::Start(const Auth::UserCredentials& /*credentials*/, const FileSystemModeParam& /*mode*/) {
  if (started_) {
    return;
  }
  ORVIK_LOG_INFO(logger_, "Starting kelsum in memory...");
  try {
    // Comes before any actor is created, so that none of them starts under the versions of an
    // earlier kelsum in this process.
    SetProcessVersions();
    // Only V3 itself takes the versioned key store; every other version goes through the metadata
    // store actor.
    if (settings_.kelsumVersion == KelsumVersion::V3) {
      CreateGlobalKeyStoreV3();
    } else {
      CreateGlobalKeyStore();
    }
    // The order follows the references: the file store needs the metadata store, and the services
    // need both.
    CreateFileStore();
    CreateHostOS();
    CreateKelsumServices();
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(logger_, "Cannot set up the kelsum: " << e.what());
    // Works on a half-built kelsum, because members not yet created are null and are skipped. The
    // rethrow then hands the caller the original exception.
    Stop();
    throw;
  }
  // Set only once everything has been built, so a Start that failed can simply be called again.
  started_ = true;
  ORVIK_LOG_WARNING(logger_, "In-memory kelsum started.");
}

void MemFileSystemClient::Stop() {
  ORVIK_LOG_INFO(logger_, "Stopping kelsum.");
  // The facade's calls go to the file-system actor: callers are turned
  // away at the facade first, and it goes with the actor.
  if (facade_ != nullptr) {
    facade_->StopIo();
  }
  // Goes before the services below, since its context holds references to them.
  StopActor(fileSystem_);
  facade_.reset();
  StopActor(hostOSActor_);
  // Never left null: UpdateMountPoint and Unmount use it without a check, also after a stop.
  hostOS_ = std::make_shared<NullHostOS>();
  // Every actor of the kelsum goes, so that the next start can create them
  // again under their names in the same actor system.
  StopActor(userSession_);
  StopPrincipalManager();
  StopActor(idService_);
  StopActor(fileLocking_);
  StopActor(fileStore_);
  StopActor(configManager_);
  StopActor(globalKeyStore_);
  // Released only after the metadata store has stopped, because that store's indexes were made
  // from this helper.
  indexHelper_.reset();
  started_ = false;
  ORVIK_LOG_INFO(logger_, "Kelsum stopped.");
}

void MemFileSystemClient::StopActor(ActorRef& actor) {
  ORVIK_PROFILE_FUNCTION();
  if (actor != nullptr) {
    // The member is emptied before the stop begins, so a stop that throws is not tried again on
    // the same actor. With nothing created, the actor system is not touched at all and may be
    // null.
    settings_.actorSystem->StopActor(std::exchange(actor, nullptr), kStopWait);
  }
}

void MemFileSystemClient::StopPrincipalManager() {
  ORVIK_PROFILE_FUNCTION();
  if (principalManager_ != nullptr) {
    // The mock is created by its own function and has to be stopped by the matching one, not by
    // StopActor.
    Auth::V6::StopPrincipalManagerProxyMock(settings_.actorSystem, std::exchange(principalManager_, nullptr),
                                            kStopWait);
  }
}

void MemFileSystemClient::SetProcessVersions() {
  // Each step is timed under its name while profiling is on.
  ORVIK_PROFILE_FUNCTION();
  // Both assignments write through references to process-wide values, so two clients of different
  // versions in one process would share whatever the last Start wrote.
  CurrentKeyStackVersion() = MakeKeyStackVersion(settings_.kelsumVersion);
  GetKelsumContext() = KelsumContext(settings_.kelsumVersion);
}

void MemFileSystemClient::CreateGlobalKeyStoreV3() {
  ORVIK_PROFILE_FUNCTION();
  // Format 3 keeps its metadata in the versioned key store of its key
  // stack, over the checksum-guarded store, as a linked client does; it
  // keeps paths rather than parent links, so no index is registered.
  ActorSystem& system = *settings_.actorSystem;
  // The layers are built from the inside out: the in-memory store, the checksum guard around it,
  // the versioned store over that, and the actor that answers for them all.
  globalKeyStore_ = system.CreateActorOf(system.GetDispatcher(), "", [] {
    V3::ConsistentKeyStoreParams consistent(
        kChecksumKeyPrefix, std::make_shared<MemKeyStore>(std::make_shared<TupleIComparator>()), true, NodeInfo(),
        // Nothing of an in-memory store outlives the process.
        [](KeyStoreCorruptionError, const std::string&) {});
    V3::VersionedKeyStoreParams params;
    params.store = std::make_shared<V3::ConsistentKeyStore>(std::move(consistent));
    params.nodeId = kNodeIndex;
    return new V3::KeyStoreActor(std::make_unique<V3::VersionedKeyStore>(std::move(params)));
  });
}

void MemFileSystemClient::CreateGlobalKeyStore() {
  ORVIK_PROFILE_FUNCTION();
  ActorSystem& system = *settings_.actorSystem;
  globalKeyStore_ = system.CreateActorOf(system.GetDispatcher(), "", [] {
    MetaStoreParams params;
    params.keyStore = std::make_shared<MemKeyStore>(std::make_shared<TupleIComparator>());
    params.nodeId = kNodeIndex;
    params.settings = std::make_shared<BasicSettings>();
    params.hashParams.emptyMetadata = true;
    // Nothing of an in-memory store outlives the process: a report of
    // corruption has nothing to mark.
    params.hashParams.corruptionHandler = [](KeyStoreCorruptionError, const std::string&) {};
    // The factory has to return a raw pointer, so the unique_ptr gives up ownership here; without
    // release() the actor would be destroyed on return.
    return CreateClientMetaStoreActor(params).release();
  });
  // The file system finds an entry's parents, and the user session the
  // access entries, through the store's indexes. Formats below 4 keep paths
  // rather than node records: they have no parent links to index.
  std::shared_ptr<NodeKvHelper> nodes = NodeKvHelper::CreateIfKept(settings_.kelsumVersion);
  if (nodes != nullptr) {
    // Registered while no file system exists yet, so the indexes are in place before its first
    // node is written.
    CallExternal(0, globalKeyStore_, &MetaStoreIndexControl::RegisterIndex, MakeParentLinkIndex(*nodes));
    CallExternal(0, globalKeyStore_, &MetaStoreIndexControl::RegisterIndex, MakeExternalFileIndex(*nodes));
  }
  // Needed in every version that comes through here, and in place before CreateUserSession creates
  // the root user.
  CallExternal(0, globalKeyStore_, &MetaStoreIndexControl::RegisterIndex, Auth::AuthIndexBuilder::GetBuilderFunc());
  // Keeps the helper alive for as long as the indexes made from it may run; stays null for
  // versions below 4.
  indexHelper_ = std::move(nodes);
}

void MemFileSystemClient::CreateFileStore() {
  ORVIK_PROFILE_FUNCTION();
  ActorSystem& system = *settings_.actorSystem;
  // Listings read their files' sizes and times from the metadata store.
  fileStore_ = system.CreateActorOf(system.GetDispatcher(), "FileStore", [store = globalKeyStore_] {
    return new FileStore::MemFileStore(kBlockSize, store, kNodeIndex);
  });
}

void MemFileSystemClient::CreateHostOS() {
  ORVIK_PROFILE_FUNCTION();
  hostOSActor_ = nullptr;
  hostOS_ = std::make_shared<NullHostOS>();
}

void MemFileSystemClient::CreateKelsumServices() {
  nodeInfo_.nodeUuid = kKelsumId;
  nodeInfo_.nodeIndex = kNodeIndex;
  // The file system comes last: it needs the actors made by the first three steps, and the shares
  // that the session lists once the root user is logged in.
  CreateConfigManager();
  CreateFileLockingClient();
  const ShareAccessList shares = CreateUserSession();
  CreateFileSystem(shares);
}

void MemFileSystemClient::CreateConfigManager() {
  ORVIK_PROFILE_FUNCTION();
  // The parameters own a unique_ptr and so cannot be copied; holding them through a shared_ptr
  // keeps the factory lambda copyable. The factory moves them out, so it can build only one actor.
  auto params = std::make_shared<Config::ConfigManagerParams>();
  params->nodeId = kNodeIndex;
  params->kelsumUuid = kKelsumId;
  params->kelsumVersion = settings_.kelsumVersion;
  params->metaStore = globalKeyStore_;
  // The settings of the services this kelsum runs; the client's whole
  // setting set would name the groups of services it has none of.
  Config::SettingDefinitionList definitions = Config::GetFileSystemActorSettings();
  const Config::SettingDefinitionList& migration = Config::GetFsMigrationSettings();
  // Extends the local copy, so the lists behind the getters stay as they are.
  definitions.insert(definitions.end(), migration.begin(), migration.end());
  params->settingsBuilder = std::make_unique<Config::ConfigSettingsBuilder>(definitions);
  ActorSystem& system = *settings_.actorSystem;
  configManager_ = system.CreateActorOf(system.GetDispatcher(), "ClientConfigManager",
                                        [params] { return new Config::ClientConfigManager(std::move(*params)); });
}

void MemFileSystemClient::CreateFileLockingClient() {
  ORVIK_PROFILE_FUNCTION();
  ActorSystem& system = *settings_.actorSystem;
  // V3 gets the locking client of the V3 namespace, V4 and later the other. Both run under the
  // same actor name, and Stop treats them alike.
  if (settings_.kelsumVersion < KelsumVersion::V4) {
    fileLocking_ = system.CreateActorOf(system.GetDispatcher(), "EmptyFileLockingClient",
                                        [] { return new V3::EmptyFileLockingClient(); });
  } else {
    fileLocking_ = system.CreateActorOf(system.GetDispatcher(), "EmptyFileLockingClient",
                                        [] { return new EmptyFileLockingClient(); });
  }
}

ShareAccessList MemFileSystemClient::CreateUserSession() {
  ORVIK_PROFILE_FUNCTION();
  ActorSystem& system = *settings_.actorSystem;
  idService_ = system.CreateActorOf(system.GetDispatcher(), "IdServiceActor",
                                    [] { return new Auth::IdServiceActor(ActorRef()); });
  principalManager_ = Auth::V6::CreatePrincipalManagerProxyMock(&system);

  Auth::V6::UserSessionActorParams params;
  // One actor serves both roles, as the metadata store actor also answers the service calls.
  params.metaStore = globalKeyStore_;
  params.metaStoreServices = globalKeyStore_;
  params.principalManagerProxy = principalManager_;
  params.kelsumId = kKelsumId;
  params.kelsumVersion = settings_.kelsumVersion;
  params.principalManagerValue = kNodeIndex;
  params.legacyLogin = true;
  // The root user is made by a session of its own, which goes once it has.
  ActorRef initializer = system.CreateActorOf(system.GetDispatcher(), "AuthInitializer",
                                              [params] { return new Auth::V6::UserSessionActor(params); });
  // The initializer is a local that Stop knows nothing about, so it has to be stopped here on
  // failure too. Otherwise it would keep running and hold the name "AuthInitializer" against the
  // next Start.
  try {
    static_cast<void>(
        CallExternal(0, initializer, &Auth::V6::AuthInitializer::CreateRootUser, settings_.rootPassword));
  } catch (...) {
    system.StopActor(initializer, kStopWait);
    throw;
  }
  system.StopActor(initializer, kStopWait);

  userSession_ = system.CreateActorOf(system.GetDispatcher(), "UserSessionActor",
                                      [params] { return new Auth::V6::UserSessionActor(params); });
  // The order matters: the session is first cleared of any user, the mock then learns the login
  // name, and only after that does Login run with the password the root user was created with.
  CallExternal(0, userSession_, &Auth::UserSession::Logout);
  CallExternal(0, principalManager_, &Auth::V6::PrincipalManagerProxyMockControl::SetLoginName,
               std::string(kRootUser));
  Auth::UserCredentials root;
  root.name = kRootUser;
  root.password = settings_.rootPassword;
  static_cast<void>(CallExternal(0, userSession_, &Auth::UserSession::Login, root));
  // Both queries follow the login and so speak for the root user. C++ leaves open which of the two
  // runs first, and neither relies on the other.
  return Internal::NameShareHolder(CallExternal(0, userSession_, &Auth::UserSession::ListShares),
                                   CallExternal(0, userSession_, &Auth::SessionInfoProvider::GetCurrentPrincipal));
}

void MemFileSystemClient::CreateFileSystem(const ShareAccessList& shares) {
  ORVIK_PROFILE_FUNCTION();
  // Gathers the actors built so far; each must already exist, because the factory below takes a
  // copy of this context.
  FileSystemContext context;
  context.metaStore = globalKeyStore_;
  context.fileStore = fileStore_;
  context.hostOS = hostOS_;
  context.fileLocking = fileLocking_;
  context.configManager = configManager_;
  context.userSession = userSession_;
  context.idService = idService_;
  // As on a hub's kelsum of the format: the names made in NFD, a path's
  // name found in either form.
  context.nfdNames = settings_.kelsumVersion >= KelsumVersion::V7;
  FileSystemParams params;
  params.name = settings_.fileSystemName;
  params.kelsumId = kKelsumId;
  params.blockSize = kBlockSize;
  params.fileSizeLimit = kFileSizeLimit;
  params.nodeNumber = kNodeIndex;
  ActorSystem& system = *settings_.actorSystem;
  // Everything is captured by value, so the factory uses none of this function's locals or the
  // client's members.
  fileSystem_ = system.CreateActorOf(system.GetDispatcher(), "FileSystem", [context, params, shares] {
    return new FileSystemActor(context, params, shares, Config::SettingList());
  });
  // Blocks until the actor has started, so no facade is handed out over a file system that is
  // still starting. A failure here reaches the catch in Start, which stops everything.
  AwaitFileSystemStarted(fileSystem_);
  FacadeParams facade;
  facade.fileSystem = fileSystem_;
  facade.clockFactory = CreateMonotonicClock;
  facade.administrator = true;
  // As on a hub's kelsum of the format: the root point and every link's
  // target in the form the names are kept in.
  facade.forceNfdPaths = settings_.kelsumVersion >= KelsumVersion::V7;
  facade.formatVersion = settings_.kelsumVersion.Value();
  // Assigned last, so a non-null facade means that the whole kelsum was built.
  facade_ = MakeFileSystemAspects(facade);
}

// ---- Status and changes --------------------------------------------------------------------------

FileSystemAspects* MemFileSystemClient::GetFileSystemAspects() { return facade_.get(); }
// Like the other three getters, returns the one facade under a different interface: null before a
// start, and invalid once Stop has run, so callers must fetch it again after a restart.
FileSystemExtended* MemFileSystemClient::GetFileSystemExtended() { return facade_.get(); }
FileSystemAudit* MemFileSystemClient::GetFileSystemAudit() { return facade_.get(); }
ExternalFiles* MemFileSystemClient::GetExternalFiles() { return facade_.get(); }

KelsumInfo MemFileSystemClient::GetKelsumInfo() {
  KelsumInfo info;
  info.fileSizeLimit = kFileSizeLimit;
  info.blockSize = kBlockSize;
  return info;
}

NodeInfo MemFileSystemClient::GetNodeInfo() { return nodeInfo_; }

int MemFileSystemClient::GetObjectStoreState() {
  // Depends on the actor reference alone: connected from the creation of the file-system actor
  // until Stop clears it, whatever state the actor itself is in.
  return settings_.actorSystem == nullptr || fileSystem_ == nullptr ? kDeactivated : kConnected;
}

int MemFileSystemClient::GetServiceState() {
  return settings_.actorSystem == nullptr || fileSystem_ == nullptr ? kDeactivated : kConnected;
}

KelsumVersionInfo MemFileSystemClient::GetKelsumVersionInfo() {
  KelsumVersionInfo info;
  info.blockSize = kBlockSize;
  return info;
}

FileSystemModeParam MemFileSystemClient::GetFileSystemModeParam() { return FileSystemModeParam(); }
ObjectStoreLatency MemFileSystemClient::GetObjectStoreLatency() { return ObjectStoreLatency(); }
bool MemFileSystemClient::IsVirtualRoot() const { return false; }
std::shared_ptr<Auth::LoggedInUser> MemFileSystemClient::GetLoggedInUser() { return nullptr; }
// Agrees with `administrator`, which CreateFileSystem sets on the facade.
bool MemFileSystemClient::IsAdmin() { return true; }

SynchronizerControl::SyncStatus MemFileSystemClient::GetSyncStatus() {
  SynchronizerControl::SyncStatus status;
  status.progressPercent = 100;
  return status;
}

// The shares listed during Start went to the file-system actor and are not kept here.
ShareAccessList MemFileSystemClient::GetShares() { return {}; }
void MemFileSystemClient::SetShare(const Auth::PrincipalKey& /*principal*/, const std::string& /*path*/,
                                   const Permissions& /*permissions*/) {}
void MemFileSystemClient::RemoveShare(const Auth::PrincipalKey& /*principal*/, const std::string& /*path*/) {}
void MemFileSystemClient::AddFileSystemObserver(FileSystemObserver* /*observer*/) {}
void MemFileSystemClient::RemoveFileSystemObserver(FileSystemObserver* /*observer*/) {}

void MemFileSystemClient::InitializeFileSystem(const FileSystemInitParams& /*params*/) {
  // Thrown in every state, even before the first Start, since a start creates its own root user
  // and needs no separate initialization.
  ORVIK_THROW(InvalidStateException("The kelsum is already initialized!"));
}

void MemFileSystemClient::ChangeObjectStoreParams(const FileSystemInitParams& /*params*/) {}
bool MemFileSystemClient::IsPasswordChangeRequired() { return false; }
void MemFileSystemClient::ChangePassword(const SecureString& /*oldPassword*/, const SecureString& /*newPassword*/) {}
void MemFileSystemClient::UpdateSsoTokens(const UserTokens& /*tokens*/) {}
void MemFileSystemClient::PrepareUnmount() {}

MountOptions MemFileSystemClient::GetMountOptions() {
  // Call this only between Start and Stop, while there is a file-system actor to ask; the calling
  // thread waits for the answer.
  return CallExternal(0, fileSystem_, &FileSystemControl::GetMountOptions);
}

void MemFileSystemClient::SetRootPoint(const std::optional<std::string>& rootPoint) {
  // Also needs a started client. Unmount is the counterpart that turns the notifications off
  // again.
  CallExternal(0, fileSystem_, &FileSystemControl::EnableNotifications, rootPoint.value_or(std::string()));
}

void MemFileSystemClient::UpdateMountPoint(const MountOptions& options, const MountPointSettings& /*settings*/) {
  // Only the mount point is used; the other options and the settings have no effect here.
  hostOS_->Mount(options.mountPoint);
}

void MemFileSystemClient::ForwardToHostOS() {}

void MemFileSystemClient::Unmount(const std::optional<MountError>& error) {
  hostOS_->Unmount();
  if (fileSystem_ != nullptr) {
    const ActorState state = fileSystem_->GetState();
    // The call below blocks until the actor answers, so it is made only while the actor is
    // starting or running. This lets Unmount be called before a start and after Stop as well.
    if (state == ActorState::STARTING || state == ActorState::RUNNING) {
      CallExternal(0, fileSystem_, &FileSystemControl::DisableNotifications, error);
    }
  }
  if (facade_ != nullptr) {
    // Comes after the notifications are off, and is skipped when Stop has already dropped the
    // facade.
    facade_->WarnOfOutstandingIo(error);
  }
}

ClientComponents MemFileSystemClient::GetComponents() {
  ClientComponents components;
  // The references are copies of the members as they are now: empty before a start, and not
  // updated by a later Stop or Start.
  components.keyStore = globalKeyStore_;
  components.metaStore = globalKeyStore_;
  components.configManager = configManager_;
  components.fileSystem = fileSystem_;
  return components;
}
