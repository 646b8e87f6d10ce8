// The metadata side of a kelsum client: from the start-up guard's check to
// the kelsum's initialisation manager, in the fixed order in which each step
// finds what it needs, and its tear-down in the reverse order. A failed step
// takes down what the steps before it built.
#include <exception>
#include <memory>
#include <utility>

#include <Poco/Util/LayeredConfiguration.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Client/Kelsum/FileSystemClient.h"
#include "Client/Kelsum/Internal/DiscovererCalls.h"
#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Utils/Settings.h"
#include "ConfigManager/Client/ClientSettingsBuilder.h"
#include "ConfigManager/ConfigManager.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/FsSettingsAccessor.h"
#include "ConfigManager/LegacySettingsHelper.h"
#include "FileSystem/Auth/AuthIndexBuilder.h"
#include "FileSystem/Auth/Interface/IdService.h"
#include "FileSystem/Auth/UserSession/IdServiceActor.h"
#include "FileSystem/Auth/UserSession/WebServiceClientActor.h"
#include "FileSystem/Client/KelsumStartupGuard.h"
#include "FileSystem/MetadataHost/MetadataServicesHost.h"
#include "KelsumInit/FileSystemInitManager.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "KeyStore/SnapshotService/SnapshotProxy.h"
#include "KeyStore/V3/KeyStoreService/KeyStoreProxy.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/ExternalFileIndex.h"
#include "Metadata/ParentLinkIndex.h"
#include "MetaStore/Interface/SyncStore.h"
#include "Node/AtomicCounterProxy.h"
#include "Node/EpochManager.h"
#include "Node/EpochProxy.h"
#include "Node/Node.h"
#include "Telemetry/MakeTelemetryClient.h"
#include "Telemetry/TelemetryActor.h"
#include "WebService/ClientWebServiceHeaders.h"
#include "WebService/WebServiceFetcher.h"

namespace {

// The daemon's setting of the public key (PEM) its web service signs the
// workspace access tokens with (Daemon::kWorkspaceTokenKeySetting).
constexpr char kWorkspaceTokenKeySetting[] = "workspaceTokenKey";

// Gives the highest format that a key stack can hold: KeyStackV1 gives V3 and KeyStackV2 gives V6.
// Any other value, including one added later, falls to Latest.
KelsumVersion NewestFormatOf(KeyStackVersion keyStack) {
  switch (keyStack) {
    case KeyStackV1:
      return KelsumVersion::V3;
    case KeyStackV2:
      return KelsumVersion::V6;
    default:
      return KelsumVersion::Latest;
  }
}

// Wraps a borrowed pointer with the aliasing constructor of an empty shared_ptr: get() returns the
// settings, but there is no reference count and nothing is deleted. The settings must therefore
// outlive every holder of the result.
std::shared_ptr<Settings> Unowned(BasicSettings* settings) {
  return std::shared_ptr<Settings>(std::shared_ptr<Settings>(), settings);
}

}  // namespace

// Returns an index into kModes of SetupMetadataEnv, so the numbers here and the order there must
// change together. If several options are set, the first one tested wins. The two resets are
// removed from the configuration once read, so that a second start in the same process does not
// repeat them; syncStaleMetadata stays set.
uint8_t FileSystemClient::ReadResetRequest() {
  Poco::Util::LayeredConfiguration* configuration = settings_.configuration;
  if (configuration == nullptr) {
    return 0;
  }
  if (configuration->getBool("resetLocalFs", false)) {
    configuration->remove("resetLocalFs");
    return 1;
  }
  if (configuration->getBool("syncStaleMetadata", false)) {
    return 2;
  }
  if (configuration->getBool("resetCacheLocation", false)) {
    configuration->remove("resetCacheLocation");
    return 3;
  }
  return 0;
}

// Does nothing when the environment is already up. With KelsumVersion::Unknown it logs in to the
// hub and reads the format from the kelsum's settings; with a given version it skips the session
// and the login and uses that version throughout. An empty encryptionMode likewise means the
// stored one is used.
void FileSystemClient::SetupMetadataEnv(const Auth::UserCredentials& credentials, KelsumVersion version,
                                        const std::string& encryptionMode) {
  if (metadataSetUp_) {
    return;
  }
  using Mode = KelsumStartupGuard::StartupMode;
  using Result = KelsumStartupGuard::CheckResult;
  // Indexed by the result of ReadResetRequest: 0 is None, 1 ResetLocalFs, 2 SyncStaleMetadata and
  // 3 ResetCacheLocation.
  static constexpr Mode kModes[] = {Mode::None, Mode::ResetLocalFs, Mode::SyncStaleMetadata,
                                    Mode::ResetCacheLocation};
  const uint8_t request = ReadResetRequest();
  switch (guard_->CheckPreviousStartup(kModes[request])) {
    case Result::Refuse:
      guard_->RaiseStartupError();
    case Result::ResetUnneeded:
      ORVIK_LOG_WARNING(*this,
                        "The Kelsum has a consistent local file index, but flag for reindex passed. Ignoring.");
      break;
    case Result::Proceed:
    case Result::StateReset:
      break;
  }
  ORVIK_LOG_INFO(*this, "Starting file metadata service...");
  try {
    Progress(Stage::Starting, "Starting the metadata services...");
    // The three actors build on each other: the client is given the fetcher, and the identity
    // service is given the client.
    CreateWebServiceFetcherActor();
    CreateWebServiceClientActor();
    CreateIdServiceActor();
    // Must come before the proxies below, which capture serverSession_ by value when they are
    // created and would not see a session set later.
    if (version == KelsumVersion::Unknown) {
      SetupServerSession();
      LoginToHub(credentials);
    }
    CreateAtomicCounterProxy();
    // Must precede CreateEpochProxy, SetUpEpochManager and RegisterVersionProvider, which read
    // CurrentKeyStackVersion.
    UpdateKeyStackVersion(version);
    CreateEpochProxy();
    // Needs the counter proxy from above, and gives the metadata services and the epoch manager
    // their node.
    CreateNode();
    CreateSnapshotManager();
    CreateMetadataServices();
    CreateTelemetryActor();
    // Installs the epoch manager in the remote key store, so it needs both the host and the epoch
    // proxy.
    SetUpEpochManager();
    // The guard may have reset the local state during its check. This node's metadata is then
    // deleted before the fetch below, so that the fetch does not build on what was there.
    if (guard_->IsLocalStateReset()) {
      host_->DeleteLocalMetadata(NodeIndex());
    }
    // Before anything reads the store: the kelsum's configuration and this
    // node's counters live in the key spaces the hub sends first, and the
    // principal records must be in the current layout.
    host_->FetchRequiredMetadata();
    // The configuration manager reads its stored settings in the layout of
    // the process's format, which the kelsum's own settings name: until they
    // are read, the newest format of the hub's key stack stands for it.
    if (version != KelsumVersion::Unknown) {
      GetKelsumContext() = KelsumContext(version);
    } else {
      GetKelsumContext() = KelsumContext(NewestFormatOf(CurrentKeyStackVersion().load()));
    }
    CreateConfigManager();
    // The accessor asks the configuration manager just created, so this cannot move above
    // CreateConfigManager. A version given by the caller is not compared with the stored one here.
    const KelsumVersion kelsumVersion =
        version != KelsumVersion::Unknown ? version : settingsAccessor_->GetKelsumVersion();
    if (kelsumVersion == KelsumVersion::Unknown) {
      ORVIK_THROW(InvalidArgumentException("Unknown kelsum version!"));
    }
    // The manager was built with a provisional format when the version was unknown, so the
    // definitions of the real one are registered before the encryption mode is read.
    CallExternal(0, configManager_, &ConfigManagerBase::RegisterDefinitionsForVersion, kelsumVersion);
    const std::string mode = !encryptionMode.empty() ? encryptionMode : settingsAccessor_->GetEncryptionMode();
    if (mode.empty()) {
      ORVIK_THROW(InvalidArgumentException("Unknown encryption mode!"));
    }
    CheckKelsumVersion(kelsumVersion);
    // Replaces the provisional context. The steps below, from SetUpMetaStore to
    // CreateFileSystemInitManager, read context_.formatVersion and so depend on it.
    SetKelsumContext(kelsumVersion, mode);
    SetUpMetaStore();
    host_->SetConfigManager(configManager_);
    host_->PerformDbCompactionCheck();
    CreateTelemetryClient();
    CreateFileSystemInitManager();
    if (kelsumVersion >= KelsumVersion::V4) {
      RegisterFullIndexCaching();
    }
    RegisterVersionProvider();
  } catch (const std::exception& error) {
    // The error level names just the failed step, and the reason goes to the debug log; the caller
    // still receives the original exception through the rethrow.
    ORVIK_LOG_ERROR(*this, "Cannot set up the file metadata service!");
    ORVIK_LOG_DEBUG(*this, error.what());
    StopHeartbeat();
    TearDownMetadataEnv();
    throw;
  }
  // Set after the last step, so a failed attempt leaves it false and a later call starts from the
  // beginning.
  metadataSetUp_ = true;
  ORVIK_LOG_INFO(*this, "File metadata service started...");
}

void FileSystemClient::CreateWebServiceFetcherActor() {
  std::string proxy;
  if (settings_.basicSettings != nullptr) {
    proxy = settings_.basicSettings->Get("proxy", std::string()).toString();
  }
  webServiceFetcher_ = System().CreateActorOf(System().GetDispatcher(), "WebServiceFetcherActor",
                                              [proxy] { return new WebServiceFetcher("", proxy); });
}

void FileSystemClient::CreateWebServiceClientActor() {
  webServiceClient_ =
      System().CreateActorOf(System().GetDispatcher(), "WebServiceClientActor",
                             [fetcher = webServiceFetcher_] { return new Auth::WebServiceClientActor(fetcher); });
}

// Reads the token key from the configuration once, at creation; a later change of the setting does
// not reach this actor. Without a configuration the options keep their defaults.
void FileSystemClient::CreateIdServiceActor() {
  // With the web service's token key, a workspace token's signature vouches
  // for its issuer, and a link needs no web-service address of its own.
  Auth::IdServiceOptions options;
  if (settings_.configuration != nullptr) {
    options.workspaceTokenKey = settings_.configuration->getRawString(kWorkspaceTokenKeySetting, "");
  }
  idService_ = System().CreateActorOf(
      System().GetDispatcher(), "IdServiceActor",
      [client = webServiceClient_, options] { return new Auth::IdServiceActor(client, options); });
}

// The proxy takes the same session twice. When the setup was given a version and made no session,
// the captured reference is whatever serverSession_ held before.
void FileSystemClient::CreateAtomicCounterProxy() {
  const ActorRef service = System().GetActorRef(MakeServiceAddress("AtomicCounter"));
  atomicCounter_ = System().CreateActorOf(
      System().GetDispatcher(), "RemoteAtomicCounter",
      [service, session = serverSession_] { return new AtomicCounterProxy(service, session, session); });
}

void FileSystemClient::CreateEpochProxy() {
  const ActorRef service = System().GetActorRef(MakeServiceAddress("EpochService"));
  // The handler comes from the start-up guard and depends on the key stack, so it is fetched after
  // UpdateKeyStackVersion. SetUpEpochManager asks for one in the same way.
  const StartupErrorHandler handler = guard_->GetEpochFailureErrorHandler(CurrentKeyStackVersion().load());
  epochProxy_ = System().CreateActorOf(
      System().GetDispatcher(), "RemoteEpochService",
      [service, session = serverSession_, handler] { return new EpochProxy(service, session, session, handler); });
}

// Builds the node in the client's folder, with GetMaxNodeId() standing for "no index chosen". A
// reserved index makes the node non-persistent and overrides the earlier nonPersistent setting,
// because it is applied later.
void FileSystemClient::CreateNode() {
  NodeParams params;
  params.rootFolder = settings_.clientDir.string();
  params.counter = atomicCounter_;
  params.initialNodeIndex = GetMaxNodeId();
  if (settings_.nonPersistent == 1) {
    params.SetNonPersistent(GetMaxNodeId());
  }
  if (settings_.basicSettings != nullptr) {
    const auto reserved = settings_.basicSettings->Get("reservedNodeId", GetMaxNodeId()).convert<uint32_t>();
    if (reserved != GetMaxNodeId()) {
      params.SetNonPersistent(reserved);
    }
  }
  // The old node is destroyed before its successor is built on the same folder; a plain assignment
  // would let both exist for a moment.
  node_.reset();
  try {
    node_ = std::make_unique<Node>(params);
  } catch (const MetadataCorruptedException&) {
    // A node whose stored state cannot be used is built once more as non-persistent. This also
    // drops a reserved index: with reservedNodeId 7, the second attempt uses GetMaxNodeId()
    // instead. If that attempt throws as well, the exception reaches SetupMetadataEnv.
    params.SetNonPersistent(GetMaxNodeId());
    node_ = std::make_unique<Node>(params);
  } catch (const ReportEpochException&) {
    params.SetNonPersistent(GetMaxNodeId());
    node_ = std::make_unique<Node>(params);
  }
}

void FileSystemClient::CreateSnapshotManager() {
  const ActorRef service = System().GetActorRef(MakeServiceAddress("SnapshotService"));
  snapshotManager_ = System().CreateActorOf(
      System().GetDispatcher(), "SnapshotProxy",
      [service, session = serverSession_] { return CreateSnapshotProxy(service, ActorRef(), session); });
  // Mode 1 is the one that names a snapshot. It is checked here, early in the setup, so that a
  // wrong ID stops the start before the metadata services are built.
  if (mode_.mode != 1) {
    return;
  }
  const SnapshotList snapshots = CallExternal(0, snapshotManager_, &SnapshotManagerBase::ListSnapshots);
  for (const SnapshotInfo& snapshot : snapshots) {
    // Both conditions must hold: a snapshot with the right ID but another state counts as not
    // found and leads to the same exception.
    if (snapshot.id == mode_.snapshotId && snapshot.state == 1) {
      return;
    }
  }
  ORVIK_THROW(InvalidArgumentException("Snapshot with ID " + std::to_string(static_cast<int32_t>(mode_.snapshotId)) +
                                       " does not exist"));
}

// Must follow CreateNode, whose result is dereferenced here. The guard and the settings are passed
// without ownership, and resolveService captures this, so the client has to outlive the host.
void FileSystemClient::CreateMetadataServices() {
  MetadataServicesHostParams params;
  params.system = &System();
  params.kelsumDir = settings_.clientDir;
  params.layeredSettings = Unowned(settings_.basicSettings);
  params.resourcePolicy = settings_.nonPersistent;
  // Host messages are forwarded as part of the Starting stage, and their number is dropped. The
  // callback is captured by copy and does not depend on settings_ afterwards.
  params.status = [callback = settings_.progressCallback](int, const std::string& text) {
    callback(Stage::Starting, text);
  };
  params.guard = guard_.get();
  params.node = node_->GetNodeInfo();
  params.heartbeatSource = serverSession_;
  params.sessionSource = serverSession_;
  params.settings = Unowned(settings_.basicSettings);
  params.information = &hostInformation_;
  params.resolveService = [this](const std::string& service) { return MakeServiceAddress(service); };
  host_.reset();
  host_ = MetadataServicesHost::Create(params);
}

void FileSystemClient::CreateTelemetryActor() {
  // The call waits for the identity service's answer, so that actor must be running.
  const Auth::LoginEnvironmentData environment = CallExternal(0, idService_, &Auth::IdService::GetLoginEnvironment);
  webServiceHeaders_ =
      System().CreateActorOf(System().GetDispatcher(), "ClientWebServiceHeaders",
                             [session = serverSession_] { return CreateClientWebServiceHeaders(session); });
  TelemetryActorParams params;
  params.headers = webServiceHeaders_;
  params.fetcher = webServiceFetcher_;
  params.nodeId = NodeIndex();
  params.kelsumId = settings_.kelsumId;
  params.userId = environment.userId;
  params.serviceAccountId = environment.serviceAccountId;
  // An empty workspace ID is left out instead of being sent as an empty value.
  if (!environment.workspaceId.empty()) {
    params.workspaceId = environment.workspaceId;
  }
  const std::string ownVersion(CurrentExecutableVersion.versionFull);
  // These defaults hold when there is no configuration. With one, each of the two values can be
  // replaced separately, and a missing option falls back to the same default.
  params.component = "Daemon";
  params.componentVersion = ownVersion;
  if (settings_.configuration != nullptr) {
    params.component = settings_.configuration->getString("telemetry.component", "Daemon");
    params.componentVersion = settings_.configuration->getString("telemetry.componentVersion", ownVersion);
  }
  telemetryActor_ =
      System().CreateActorOf(System().GetDispatcher(), "TelemetryActor",
                             [factory = settings_.telemetryActorFactory, params] { return factory(params); });
}

void FileSystemClient::SetUpEpochManager() {
  EpochManagerParams params;
  params.rootFolder = settings_.clientDir.string();
  params.nodeId = NodeIndex();
  params.epochService = epochProxy_;
  params.observer = guard_->GetEpochFailureErrorHandler(CurrentKeyStackVersion().load());
  auto manager = std::make_shared<EpochManager>(params);
  // The handshake comes before the manager is handed over: if it throws, the remote key store
  // never receives this manager.
  manager->PerformHandshake();
  CallExternal(0, host_->GetRemoteKeyStore(), &ProxyEpochControl::SetEpochManager, std::move(manager));
}

// The lambda reads the process-wide context and host_, so both must be set before the actor is
// created; it also captures this. The format it picks up may still be provisional, which is why
// SetupMetadataEnv registers the definitions of the final version afterwards.
void FileSystemClient::CreateConfigManager() {
  configManager_ = System().CreateActorOf(System().GetDispatcher(), "ClientConfigManager", [this] {
    Config::ConfigManagerParams params;
    params.nodeId = NodeIndex();
    params.kelsumUuid = settings_.kelsumId;
    params.kelsumVersion = GetKelsumContext().GetKelsumVersion();
    params.metaStore = host_->GetKeyStore();
    params.synchronizer = host_->GetClientMetaStore();
    params.settingsBuilder = std::make_unique<Config::ClientSettingsBuilder>();
    params.localSettingsPath = settings_.clientDir.string();
    // Moved because the parameters hold the settings builder in a unique_ptr and cannot be copied.
    return settings_.configManagerFactory(std::move(params));
  });
  settingsAccessor_ = std::make_unique<FsSettingsAccessor>(configManager_);
}

// Carries options from the process's configuration into the manager's local settings. A separate
// builder supplies the definitions for the given version, so an option that this version does not
// define is ignored.
void FileSystemClient::ApplyProcessSettings(KelsumVersion version) {
  if (settings_.configuration == nullptr) {
    return;
  }
  Config::ClientSettingsBuilder builder;
  builder.RegisterDefinitionsForVersion(version);
  Config::SettingList settings;
  for (const auto& [key, definition] : builder.GetDefinitions()) {
    // The catalogue's keys are lower case; the configuration's are spelled
    // as the definitions spell them.
    const std::string fullName = definition.GetFullName();
    // A setting is taken over when it is editable, may be set locally, is not aimed at the file
    // system's own configuration and is present in the process's configuration. Failing one of the
    // four is enough to skip it.
    if (definition.edit == Config::SettingDefinition::Edit::No ||
        (definition.localityFlags & Config::SettingDefinition::kLocal) == 0 ||
        Config::LegacySettingsHelper::IsFsConfigTarget(definition.target) ||
        !settings_.configuration->hasOption(fullName)) {
      continue;
    }
    // The text is parsed by the definition, which knows the setting's type. The settings are
    // collected first and sent in one call, so an exception for one value means that none of them
    // is applied.
    settings.push_back(definition.CreateSetting(
        definition.ParseInput(settings_.configuration->getString(fullName), "Parsing setting")));
  }
  if (!settings.empty()) {
    CallExternal(0, configManager_, &ConfigManagerBase::SetLocalConfig, settings);
  }
}

// Keeps two places in step: context_, which this client's methods read, and the context that
// GetKelsumContext() returns to other code. Changing one without the other would let them disagree
// on the format.
void FileSystemClient::SetKelsumContext(KelsumVersion version, const std::string& encryptionMode) {
  context_ = KelsumVersionInfo{version, encryptionMode, 0};
  GetKelsumContext() = KelsumContext(version);
}

void FileSystemClient::SetUpMetaStore() {
  // The parent links of the format's entries, by which the file system
  // walks up from an entry to the keys of its share; formats below 4 keep
  // paths instead.
  if (context_.formatVersion < KelsumVersion::V4) {
    return;
  }
  // Created first because the two index builders below dereference it. The result is kept in the
  // client, not in a local variable.
  nodeLayout_ = NodeKvHelper::Create(context_.formatVersion);
  CallExternal(0, host_->GetKeyStore(), &MetaStoreIndexControl::RegisterIndex, MakeParentLinkIndex(*nodeLayout_));
  // The files linked to each data store, which the data-store managers list.
  CallExternal(0, host_->GetKeyStore(), &MetaStoreIndexControl::RegisterIndex, MakeExternalFileIndex(*nodeLayout_));
  // The access entries by principal, through which a deletion finds the
  // entries of a shared directory that its metadata no longer lists.
  CallExternal(0, host_->GetKeyStore(), &MetaStoreIndexControl::RegisterIndex,
               Auth::AuthIndexBuilder::GetBuilderFunc());
}

void FileSystemClient::CreateTelemetryClient() {
  // In modes 1 and 2 the telemetry client is still created, but disabled, so the tear-down and
  // other users find an actor in each mode.
  const bool enabled = mode_.mode != 1 && mode_.mode != 2;
  telemetryClient_ =
      System().CreateActorOf(System().GetDispatcher(), "TelemetryClient",
                             [version = context_.formatVersion, node = NodeIndex(), keyStore = host_->GetKeyStore(),
                              remote = host_->GetRemoteKeyStore(),
                              enabled] { return MakeTelemetryClient(version, node, keyStore, remote, enabled); });
}

void FileSystemClient::CreateFileSystemInitManager() {
  // The old manager is destroyed before the new one is built. The format is fixed at construction,
  // so this must run after SetKelsumContext.
  initManager_.reset();
  initManager_ = std::make_unique<FileSystemInitManager>(&System(), configManager_, settings_.kelsumId,
                                                         context_.formatVersion, settings_.azureDevelopmentStorage);
}

void FileSystemClient::RegisterVersionProvider() {
  Internal::SetVersionProvider(System(), host_->GetRemoteKeyStore(), CurrentKeyStackVersion().load());
}

// Stops the actor that sends before the headers actor it was given. The fetcher, which it also
// uses, is stopped afterwards by TearDownMetadataEnv.
void FileSystemClient::StopTelemetryActors() {
  StopActor(telemetryActor_, true);
  StopActor(webServiceHeaders_, false);
}

// Used for an ordinary stop, for a setup that failed halfway and for the clean-up after an
// initialisation. It refuses to run while started_ is set, so the caller must end the running
// kelsum first.
void FileSystemClient::TearDownMetadataEnv() {
  if (started_) {
    ORVIK_THROW(InvalidStateException("Kelsum is still running."));
  }
  ORVIK_LOG_INFO(*this, "Stopping file metadata service.");
  Progress(Stage::Stopping, "Stopping the metadata services...");
  // The initialisation manager was given configManager_, so it goes before that actor is stopped.
  initManager_.reset();
  StopActor(telemetryClient_, false);
  StopActor(configManager_, false);
  Progress(Stage::Stopping, "Stopping the key stores...");
  // A setup that failed before CreateMetadataServices has no host. Otherwise its actors are
  // stopped before the object is destroyed, and the configuration manager, which reads from its
  // stores, is already gone by then.
  if (host_ != nullptr) {
    host_->StopActors();
    host_.reset();
  }
  StopActor(snapshotManager_, false);
  StopActor(epochProxy_, false);
  StopActor(atomicCounter_, false);
  // The proxies that send through the session are stopped above. The session itself goes before
  // its own two proxies, and the whole group is skipped when the setup ran with a given version
  // and made no session.
  if (serverSession_ != nullptr) {
    StopActor(serverSession_, true);
    StopActor(sessionProxy_, false);
    StopActor(authProxy_, false);
  }
  // Users go before what they use: the identity service holds the web-service client, which in
  // turn holds the fetcher. The fetcher comes last because the telemetry actor was given it too.
  StopActor(idService_, false);
  StopActor(webServiceClient_, false);
  StopTelemetryActors();
  StopActor(webServiceFetcher_, false);
  // Lets the next SetupMetadataEnv build everything again instead of returning early.
  metadataSetUp_ = false;
  ORVIK_LOG_INFO(*this, "File metadata service stopped.");
}
