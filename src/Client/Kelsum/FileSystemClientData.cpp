// The data side of a kelsum client: the user session, the block pipeline
// from the object store up to the file store (each stage over the nearest
// stage below it), time synchronisation, file locking, the file-system actor
// with its auditor and facade, the preloader, the data cache's start inside
// a critical section of the start-up guard, and metadata synchronisation.
#include <exception>
#include <iterator>
#include <memory>
#include <utility>

#include <Poco/Util/LayeredConfiguration.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Audit/Actors/Auditor.h"
#include "Audit/Actors/AuditorPipeline.h"
#include "BlockStore/CacheAdapter/CacheAdapter.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "BlockStore/CacheAdapter/CacheFactory.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/LogStore/Actor/LogStoreFactory.h"
#include "BlockStore/Pipeline/Compressor/BlockCompressor.h"
#include "BlockStore/Pipeline/CryptoStore/CryptoStore.h"
#include "Client/Kelsum/FileSystemClient.h"
#include "Client/Kelsum/FileSystemSetUp.h"
#include "Client/Kelsum/NullHostOS.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Utils/Settings.h"
#include "Common/Utils/TextUtils.h"
#include "Common/Utils/Utf8.h"
#include "ConfigManager/Client/ClientConfigManagerBase.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Configurable.h"
#include "ConfigManager/FileSystemAccessMode.h"
#include "ConfigManager/FsSettingsAccessor.h"
#include "Crypto/IVGenerator.h"
#include "FileStore/FileStoreActor.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Client/KelsumStartupGuard.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Locking/FileLocking.h"
#include "FileSystem/Locking/FileLockingClient.h"
#include "FileSystem/Locking/V3/FileLockingClient.h"
#include "FileSystem/MetadataHost/MetadataServicesHost.h"
#include "FileSystem/Preloader/PreloadManager.h"
#include "KelsumInit/ObjectStoreBuilder.h"
#include "KeyRangeLocking/KeyRangeLockingProxy.h"
#include "Metadata/FileSystemPrefetcherConfig.h"
#include "Node/Node.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectSchedulerSettings.h"
#include "Client/Kelsum/Internal/SchedulerCalls.h"
#include "Client/Kelsum/Internal/SessionShares.h"
#include "ObjectStore/RemoteCache/RemoteCacheActor.h"
#include "Service/TimeSyncService/TimeSyncActor.h"
#include "Service/TimeSyncService/TimeSyncProxy.h"

namespace {

// The stages' own periodic ping of the object store.
constexpr uint64_t kSchedulerPingMs = 5000;
// One hour; CreateTimeSyncActor hands it to the time-sync actor as its period.
constexpr uint64_t kTimeSyncPeriodSeconds = 3600;

}  // namespace

// Builds the data side bottom up, because each factory copies references to actors made before it:
// a step moved ahead of one it depends on would capture a null reference instead of failing. A
// second call on a started client returns at once, and started_ is set only after the last step
// has succeeded.
void FileSystemClient::StartFileSystem(const Auth::UserCredentials& credentials) {
  if (started_) {
    return;
  }
  // Checked outside the try block, so a refusal here leaves by exception without running
  // StopFileSystem: nothing of the data side exists yet, and settingsAccessor_, node_ and host_,
  // which the steps below dereference, belong to the metadata side.
  if (!metadataSetUp_) {
    ORVIK_THROW(InvalidStateException("The file metadata service is not started."));
  }
  ORVIK_LOG_INFO(*this, "Starting kelsum...");
  Progress(Stage::Starting, "Starting the data services...");
  try {
    if (!IsInitialized()) {
      ORVIK_THROW(InvalidStateException("The kelsum is not initialized!"));
    }
    const auto blockSize = static_cast<uint32_t>(settingsAccessor_->GetBlockSize());
    context_.blockSize = blockSize;
    // The flag outlives a stop, so a client started again does not take a second hold. It is set
    // only after the call has returned: if that throws, the destructor has nothing to give back.
    if (!holdsBlockSize_) {
      BlockStore::BlockBuffer::HoldBlockDataSize(blockSize);
      holdsBlockSize_ = true;
    }
    // 2^31 blocks of the kelsum's block size. The widening to 64 bits comes before the shift, as a
    // 32-bit shift would lose the high bits: with blocks of 1 MiB (2^20) the limit is 2^51 bytes,
    // 2 PiB.
    fileSizeLimit_ = uint64_t{blockSize} << 31;
    ORVIK_LOG_INFO(*this, "Running with FileSizeLimit=" << FormatSizeWithUnit(fileSizeLimit_));
    // Null from format 7 on. The same object goes to the user session and to the configuration
    // manager, so both work with one server crypto configuration.
    const std::shared_ptr<ServerCryptoConfig> serverCrypto =
        context_.formatVersion < KelsumVersion::V7 ? CreateServerCryptoConfig() : nullptr;
    CreateUserSessionActor(serverCrypto);
    LoginUser(credentials);
    CreateKeyRangeLockingProxy();
    AttachConfigManager(serverCrypto);
    // Before the data actors read their settings; values of the client's
    // own crypto need the configuration manager attached.
    ApplyProcessSettings(context_.formatVersion);
    CreateRemoteCacheActor();
    std::unique_ptr<ProxyResolverBase> resolver = CreateProxyResolver();
    CreateObjectStore(GetObjectStoreProxyConfig(resolver.get()));
    CreateObjectStoreScheduler(std::move(resolver));
    CreateLogStore();
    CreateCache();
    CreateCryptoStore();
    CreateCompressor();
    // The host OS starts as a null object. It has to be in place before the file-system actor is
    // created, since CreateFileSystemActor copies hostOS_ into the context it passes on.
    hostOSActor_.reset();
    hostOS_ = std::make_shared<NullHostOS>();
    CreateTimeSyncActor();
    CreateFileStoreActor();
    CreateFileLockingClient();
    // fileSystem_ must be set once this returns: the preloader, the cache's start and the
    // initialisation of the file locks below are all given it.
    SetUpFileSystem();
    CreatePreloadManager();
    Progress(Stage::Starting,
             "Performing a data cache integrity check (do not shut down Orvik during this step)...");
    guard_->RunCriticalPath([this] { InitializeCache(); }, "cache recovery", CurrentKeyStackVersion().load());
    // Once the cache is open, before its write-back's first pass and before
    // the metadata's synchronisation starts: what a former run wrote under
    // its locks and never sent is dropped before those locks go.
    CallExternal(0, fileLocking_, &FileLockingControl::Initialize, fileSystem_);
    // Both snapshot modes go without pinning and pre-hydration. The preloader was itself created
    // with a strong reference to the file system, so it is passed back as a weak one, which keeps
    // the two actors from holding each other alive.
    if (mode_.mode != 1 && mode_.mode != 2) {
      CallExternal(0, fileSystem_, &FileSystemControl::InitPinningManager, ActorRefWeak(preloader_));
      CallExternal(0, fileSystem_, &FileSystemControl::InitPreHydrationManager, ActorRefWeak(preloader_));
    }
    SubscribeUserState();
    Progress(Stage::Starting, "Starting the metadata synchronization...");
    // Last on purpose: from here on the synchronisation can bring in changes from the hub, and by
    // now the cache is open, the locks are initialised and the user's state is observed.
    host_->StartServices(configManager_);
  } catch (const std::exception& error) {
    ORVIK_LOG_DEBUG(*this, error.what());
    // Can run after any of the steps above, even before the first actor was created, and with
    // started_ still false. StopFileSystem must therefore accept members that are null and must
    // not rely on started_. The rethrow keeps the original exception type for the caller.
    StopFileSystem();
    throw;
  }
  started_ = true;
  ORVIK_LOG_INFO(*this, "kelsum started.");
}

// Walks down from the stage just below the given one and skips those that are null. For FileStore
// (6) it tries the compressor (5), then the crypto store (4), and so on; for ObjectStore (0) the
// loop does not run and the result is null. The answer depends on the moment of the call, so a
// lower stage has to be created before the one above asks.
ActorRef FileSystemClient::GetDownstream(PipelineStage stage) const {
  // In the order of PipelineStage.
  const ActorRef* stages[] = {&objectStore_, &objectScheduler_, &logStore_, &dataCache_,
                              &cryptoStore_, &compressor_,      &fileStore_};
  // Catches a stage added to the end of the enum but not to the array. It compares the counts
  // only: the order of the two lists has to be kept equal by hand.
  static_assert(std::size(stages) == static_cast<size_t>(PipelineStage::FileStore) + 1);
  for (int i = static_cast<int>(stage) - 1; i >= 0; --i) {
    if (*stages[i] != nullptr) {
      return *stages[i];
    }
  }
  return nullptr;
}

// The proxy speaks to the hub's locking service over the server session. AttachConfigManager needs
// it right afterwards, and for formats below 4 the file locks are built on it as well.
void FileSystemClient::CreateKeyRangeLockingProxy() {
  const ActorRef service = System().GetActorRef(MakeServiceAddress("KeyRangeLockingService"));
  keyRangeLocking_ = System().CreateActorOf(
      System().GetDispatcher(), "KeyRangeLockingProxy",
      [service, session = serverSession_] { return KeyRangeLocking::CreateKeyRangeLockingProxy(service, session); });
}

// Has to follow the login and the locking proxy, as it passes on what both have set up. The cast
// in the first call only selects the overload of Unlock that takes a node id, which releases by
// node and not by single key range.
void FileSystemClient::AttachConfigManager(const std::shared_ptr<ServerCryptoConfig>& serverCrypto) {
  // Ahead of what waits at the proxy: locks a former run of this node left
  // behind must not hold up this one.
  CallExternal(5, keyRangeLocking_,
               static_cast<void (KeyRangeLocking::KeyRangeLockingBase::*)(NodeId)>(
                   &KeyRangeLocking::KeyRangeLockingBase::Unlock),
               NodeIndex());
  CallExternal(0, configManager_, &ClientConfigManagerBase::Initialize, keyRangeLocking_, userCrypto_, serverCrypto);
  // Below format 7 the session checks passwords itself: it takes the
  // kelsum's rules now and every change of them later.
  if (context_.formatVersion < KelsumVersion::V7) {
    // One call does both things: it registers the session, by its actor name, for later changes of
    // this setting and returns the value in force now, which the next call applies.
    const Config::SettingList rules =
        CallExternal(0, configManager_, &ConfigManagerBase::RegisterActorForTargets, std::string("UserSessionActor"),
                     std::vector<std::string>{"PasswordComplexity"});
    CallExternal(0, userSession_, &Config::Configurable::ApplySettings, rules);
  }
}

// An actor already registered under this name is taken over as it is, and the administrator flag
// is then not asked for. For a new actor the flag is read once, here, and copied into the factory,
// so the user has to be logged in before.
void FileSystemClient::CreateRemoteCacheActor() {
  remoteCache_ = System().GetActorRef("RemoteCacheActor");
  if (remoteCache_ != nullptr) {
    return;
  }
  const bool admin = IsAdmin();
  remoteCache_ =
      System().CreateActorOf(System().GetDispatcher(), "RemoteCacheActor",
                             [config = configManager_, admin] { return new RemoteCacheActor(config, admin); });
}

std::unique_ptr<ProxyResolverBase> FileSystemClient::CreateProxyResolver() const {
  std::string proxy;
  if (settings_.basicSettings != nullptr) {
    proxy = settings_.basicSettings->Get("proxy", std::string()).toString();
  }
  if (!proxy.empty()) {
    // The leading :: calls the free function; without it the name would find this member, which
    // takes no arguments.
    return ::CreateProxyResolver("scheduler", proxy);
  }
  Config::Setting setting;
  std::string type;
  if (settingsAccessor_->TryGet("KelsumConfig", "objectStore", &setting)) {
    type = setting.GetStringValue();
  }
  // The comparison is exact: only "s3" yields the empty text that stands for the system's proxies.
  // A kelsum without the setting leaves the type empty and so gets "DIRECT".
  return ::CreateProxyResolver("scheduler", type == "s3" ? std::string() : std::string("DIRECT"));
}

// Without a pinned proxy the result has an empty host, which CreateObjectStore reads as no proxy
// at all. The resolver is only borrowed here; StartFileSystem moves it into the scheduler
// afterwards.
TcpProxyConfig FileSystemClient::GetObjectStoreProxyConfig(ProxyResolverBase* resolver) const {
  if (resolver == nullptr || !resolver->HasOverride()) {
    return TcpProxyConfig(std::string(), std::string());
  }
  Config::Setting setting;
  std::string protocol;
  std::string endpoint;
  if (settingsAccessor_->TryGet("KelsumConfig", "protocol", &setting)) {
    protocol = setting.GetStringValue();
  }
  if (settingsAccessor_->TryGet("KelsumConfig", "endpoint", &setting)) {
    endpoint = setting.GetStringValue();
  }
  // "DIRECT" pins no proxy: its next one is the direct way.
  const std::string address = protocol + "://" + endpoint;
  // Resolve first, then take the next proxy, both with the identical address text: the second call
  // picks from what the first one found for that address.
  resolver->ResolveProxies(address);
  return resolver->NextProxy(address);
}

void FileSystemClient::CreateObjectStore(const TcpProxyConfig& proxy) {
  // Read only to be checked, and before the lookup of an existing actor, so an empty bucket name
  // stops the start even when an object store is already running.
  const std::string bucket = settingsAccessor_->GetRequired("KelsumConfig", "bucketName").GetStringValue();
  if (bucket.empty()) {
    ORVIK_THROW(AssertionFailedException());
  }
  // With an actor found by name no builder is made: objectStoreBuilder_ stays as it was, and the
  // proxy passed in has no effect.
  objectStore_ = System().GetActorRef("ObjectStore");
  if (objectStore_ != nullptr) {
    return;
  }
  const ObjectStoreConcurrency concurrency = GetObjectStoreConcurrency(configManager_);
  // Only the configured mode ReadOnly opens the store read-only; every other mode gets full
  // access. A mount forced read-only through mode_.readonly is not considered here but in
  // CreateFileSystemActor, where it sets the file system's own access mode.
  const FileSystemAccessMode access =
      ToFileSystemAccessMode(CallExternal(0, configManager_, &ConfigManagerBase::GetTargetSetting,
                                          std::string("FileSystem"), std::string("FileSystemAccessMode")));
  ObjectStoreBuilderParams params;
  params.actorSystem = &System();
  params.actorName = "ObjectStore";
  params.configManager = configManager_;
  params.azureDevelopmentStorage = settings_.azureDevelopmentStorage;
  if (!proxy.host.empty()) {
    params.proxy = std::make_shared<const TcpProxyConfig>(proxy);
  }
  objectStoreBuilder_ = std::make_unique<ObjectStoreBuilder>(std::move(params));
  // Needs the remote cache actor, which is why that one is created before the object store. The
  // optional is passed on as received, empty or not.
  const std::optional<RemoteCacheConfiguration> remote =
      CallExternal(0, remoteCache_, &RemoteCacheBase::GetConfiguration);
  objectStore_ = objectStoreBuilder_->BuildWithClientCredentials(
      concurrency, access == FileSystemAccessMode::ReadOnly ? ObjectStoreAccess::ReadOnly : ObjectStoreAccess::Full,
      remote);
}

void FileSystemClient::CreateObjectStoreScheduler(std::unique_ptr<ProxyResolverBase> resolver) {
  const std::string bucket = settingsAccessor_->GetRequired("KelsumConfig", "bucketName").GetStringValue();
  Config::Setting setting;
  std::string prefix;
  // The prefix and the provider may be missing and are then empty texts, whereas the bucket name
  // is required. The provider is lowered so that its spelling in the settings does not matter to
  // the scheduler.
  if (settingsAccessor_->TryGet("KelsumConfig", "objectPrefix", &setting)) {
    prefix = setting.GetStringValue();
  }
  std::string provider;
  if (settingsAccessor_->TryGet("KelsumConfig", "provider", &setting)) {
    provider = Utf8ToLower(setting.GetStringValue());
  }
  // The factory is copied; the resolver goes to the one scheduler it makes.
  auto held = std::make_shared<std::unique_ptr<ProxyResolverBase>>(std::move(resolver));
  objectScheduler_ =
      System().CreateActorOf(System().GetDispatcher(), "ObjectScheduler",
                             [bucket, prefix, provider, downstream = GetDownstream(PipelineStage::ObjectScheduler),
                              config = configManager_, blockSize = context_.blockSize, held] {
                               return Internal::MakeScheduler(bucket, prefix, downstream, config, std::move(*held),
                                                              provider, kSchedulerPingMs, blockSize);
                             });
}

// Linked to the scheduler and also directly to the object store below it, so both must exist. The
// snapshot id is the one of the mount; a live mount normally carries kNoSnapshot.
void FileSystemClient::CreateLogStore() {
  BlockStore::LogStoreLinks links;
  links.scheduler = objectScheduler_;
  links.objectStore = objectStore_;
  links.metaStore = host_->GetKeyStore();
  links.configManager = configManager_;
  logStore_ = BlockStore::CreateLogStore(System(), links, NodeIndex(), context_.formatVersion, mode_.snapshotId);
}

void FileSystemClient::CreateCache() {
  bool inMemory = false;
  if (settings_.basicSettings != nullptr) {
    inMemory = settings_.basicSettings->Get("cache.inmemory", false).convert<bool>();
  }
  bool requireDir = false;
  // The flag is looked at only for a cache on disk. It is removed from the configuration once it
  // was found true, so it holds for a single creation: the next one reads the default, false.
  if (!inMemory && settings_.configuration != nullptr) {
    requireDir = settings_.configuration->getBool("requireCacheDirExists", false);
    if (requireDir) {
      settings_.configuration->remove("requireCacheDirExists");
    }
  }
  // The stronger request wins. If a cache reset was requested and the client is non-persistent
  // too, the policy is ResetLocation; Reset applies only without such a request, and Keep when
  // nothing asks for a reset.
  BlockStore::CacheResetPolicy policy = BlockStore::CacheResetPolicy::Keep;
  if (guard_->IsCacheResetRequested()) {
    policy = BlockStore::CacheResetPolicy::ResetLocation;
  } else if (settings_.nonPersistent == 1 || guard_->IsLocalStateReset()) {
    policy = BlockStore::CacheResetPolicy::Reset;
  }
  // Each node index has its own directory: node 12 uses "k/12". The memory cache ignores the
  // directory, the policy and the flag for an existing directory.
  const BlockStore::ClientDirectory directory{settings_.clientDir, "k/" + std::to_string(NodeIndex())};
  // The data cache repairs its own damage (it drops pages, recovers or
  // resets itself, naming the dirty pages it lost) and holds nothing of the
  // local file index: its damage is no reason to reset the kelsum or refuse
  // its next link, as the corruption handler of the metadata would.
  const Logger cacheLogger("DataCache");
  const KeyStoreFatalErrorHandler fatal = [cacheLogger](const std::string& text) {
    ORVIK_LOG_ERROR(cacheLogger, "The data cache met damage: " << text);
  };
  dataCache_ = System().CreateActorOf(
      System().GetDispatcher(), "DataCache",
      [downstream = GetDownstream(PipelineStage::DataCache), scheduler = objectScheduler_, config = configManager_,
       directory, fatal, policy, requireDir, inMemory] {
        if (inMemory) {
          return BlockStore::CreateMemoryCacheAdapter(downstream, scheduler, config).release();
        }
        return BlockStore::CreateCacheAdapter(downstream, scheduler, config, directory, fatal, policy, requireDir)
            .release();
      });
}

// The stage below is the data cache, so with a cache present both references name the same actor:
// one as the next stage, one as the cache itself.
void FileSystemClient::CreateCryptoStore() {
  cryptoStore_ = System().CreateActorOf(
      System().GetDispatcher(), "CryptoStore",
      [downstream = GetDownstream(PipelineStage::CryptoStore), cache = dataCache_] {
        return new BlockStore::CryptoStore(std::make_shared<IVGenerator>(), downstream, cache);
      });
}

// Here the two references differ: the next stage is the crypto store, while the cache is reached
// directly, past the encryption.
void FileSystemClient::CreateCompressor() {
  compressor_ = System().CreateActorOf(System().GetDispatcher(), "Compressor",
                                       [downstream = GetDownstream(PipelineStage::Compressor), cache = dataCache_] {
                                         return new BlockStore::BlockCompressor(downstream, cache);
                                       });
}

void FileSystemClient::CreateTimeSyncActor() {
  if (!settings_.timeSyncProxyFactory) {
    // Without a way to reach the hub's clock the file store keeps the local
    // one.
    return;
  }
  const ActorRef service = System().GetActorRef(MakeServiceAddress("TimeSyncService"));
  timeSyncProxy_ =
      System().CreateActorOf(System().GetDispatcher(), "TimeSyncProxy",
                             [factory = settings_.timeSyncProxyFactory, service, session = serverSession_,
                              node = NodeIndex()] { return factory(service, session, session, node).release(); });
  timeSync_ = System().CreateActorOf(System().GetDispatcher(), "TimeSyncActor", [proxy = timeSyncProxy_] {
    return new TimeSyncActor(proxy, kTimeSyncPeriodSeconds);
  });
}

// This factory captures the client itself and reads the members when it runs, so the compressor
// and the time-sync actor have to be in place by then. timeSync_ may be null, which leaves the
// file store on the local clock.
void FileSystemClient::CreateFileStoreActor() {
  fileStore_ = System().CreateActorOf(System().GetDispatcher(), "FileStore", [this] {
    FileStore::FileStoreActor::Params params;
    params.downstream = GetDownstream(PipelineStage::FileStore);
    params.metaStore = host_->GetKeyStore();
    params.nodeIndex = NodeIndex();
    params.snapshotId = mode_.snapshotId;
    params.clockFactory = settings_.clockFactory;
    params.timeSync = timeSync_;
    // Every block of a write passes the crypto store, below the compressor
    // that is the file store's next stage, and none leaves it borrowed.
    params.borrowWrittenBytes = cryptoStore_ != nullptr;
    return new FileStore::FileStoreActor(params);
  });
}

void FileSystemClient::CreateFileLockingClient() {
  // Format 4 itself already takes the second way. StartFileSystem later calls
  // FileLockingControl::Initialize on whichever actor was made, so both classes have to offer that
  // interface.
  if (context_.formatVersion < KelsumVersion::V4) {
    // Key stack 1 has no locking procedures: the locks are key ranges the
    // hub's key-range locking service holds for this node.
    fileLocking_ = System().CreateActorOf(
        System().GetDispatcher(), "FileLockingClient",
        [locking = keyRangeLocking_, keyStore = host_->GetKeyStore(), config = configManager_, node = NodeIndex()] {
          return new V3::FileLockingClient(locking, keyStore, config, node);
        });
    return;
  }
  // The locks live at the hub: its procedures run through the remote store.
  fileLocking_ =
      System().CreateActorOf(System().GetDispatcher(), "FileLockingClient",
                             [keyStore = host_->GetKeyStore(), remote = host_->GetRemoteKeyStore(),
                              node = NodeIndex()] { return new FileLockingClient(keyStore, remote, node); });
}

void FileSystemClient::CreateFileSystemActor() {
  ShareAccessList shares = GetShares();
  if (context_.formatVersion < KelsumVersion::V7) {
    shares = Internal::NameShareHolder(
        std::move(shares), CallExternal(0, userSession_, &Auth::SessionInfoProvider::GetCurrentPrincipal));
  }
  // From format 7 on, a user without any share is refused and the start fails. Below it an empty
  // list is accepted and passed on to the file system.
  if (context_.formatVersion >= KelsumVersion::V7 && shares.empty()) {
    ORVIK_THROW(NoKelsumPermissionsException(
        "You don't have access to this kelsum. Contact your administrator to request permission."));
  }
  const FileSystemAccessMode access =
      ToFileSystemAccessMode(CallExternal(0, configManager_, &ConfigManagerBase::GetTargetSetting,
                                          std::string("FileSystem"), std::string("FileSystemAccessMode")));
  FileSystemContext context;
  context.metaStore = host_->GetKeyStore();
  context.synchronizer = host_->GetClientMetaStore();
  // A mount of all snapshots has no single file store to offer; the fileStores factory below makes
  // one for a given snapshot id instead.
  if (mode_.mode != 2) {
    context.fileStore = fileStore_;
  }
  context.hostOS = hostOS_;
  // The scheduler, not the bare object store, so that the file system's requests take the same way
  // as those of the pipeline.
  context.objectStore = objectScheduler_;
  context.fileLocking = fileLocking_;
  context.configManager = configManager_;
  context.dataCache = dataCache_;
  // The lock audit names the holders of locks through the telemetry client.
  context.auditor = telemetryClient_;
  context.userSession = userSession_;
  context.idService = idService_;
  context.snapshotMode = mode_.mode;
  context.snapshotId = mode_.snapshotId;
  // The mount's wish for read-only overrides whatever the configuration says; otherwise the
  // configured mode stands.
  context.accessMode = mode_.readonly ? FileSystemAccessMode::ForceReadOnly : access;
  context.nfdNames = IsForcePathsNfdForm();
  if (settings_.configuration != nullptr) {
    context.prefetcher = FileSystemPrefetcherConfig::Load(*settings_.configuration);
  }
  FileSystemParams params;
  params.name = settings_.fileSystemName;
  params.kelsumId = settings_.kelsumId;
  params.blockSize = context_.blockSize;
  params.fileSizeLimit = fileSizeLimit_;
  params.nodeNumber = NodeIndex();
  // Only a live mount with a client directory keeps this record; in the other cases the path stays
  // unset.
  if (mode_.mode == FileSystemModeParam::kLive && !settings_.clientDir.empty()) {
    params.lockedWritesRecord = (settings_.clientDir / "locked-writes").string();
  }
  // The snapshot id comes from the caller and not from mode_, so one mount can read several
  // snapshots over the same pipeline. The lambda holds the client's pointer and is copied into the
  // file-system actor's factory: the client must outlive every use of it.
  const FileStoreFactory fileStores = [this](uint32_t snapshotId) {
    FileStore::FileStoreActor::Params store;
    store.downstream = GetDownstream(PipelineStage::FileStore);
    store.metaStore = host_->GetKeyStore();
    store.nodeIndex = NodeIndex();
    store.snapshotId = snapshotId;
    store.clockFactory = settings_.clockFactory;
    store.timeSync = timeSync_;
    return std::make_unique<FileStore::FileStoreActor>(store);
  };
  fileSystem_ = System().CreateActorOf(System().GetDispatcher(), "FileSystem",
                                       [builder = settings_.fileSystemActorBuilder, context, fileStores, params,
                                        shares] { return builder(context, fileStores, params, shares); });
}

void FileSystemClient::CreateAuditor() {
  const NodeInfo node = node_->GetNodeInfo();
  AuditorInputs inputs;
  inputs.actorSystem = &System();
  inputs.configManager = configManager_;
  inputs.fileSystem = fileSystem_;
  inputs.telemetryClient = telemetryClient_;
  inputs.nodeIndex = node.nodeIndex;
  inputs.hostName = node.hostName;
  inputs.blockSize = context_.blockSize;
  inputs.mode = mode_.mode;
  inputs.settings = settings_.basicSettings;
  // Without a logged-in user the id and name keep their defaults, and the auditor is built all the
  // same.
  if (const std::shared_ptr<Auth::LoggedInUser> user = GetLoggedInUser()) {
    inputs.userId = user->id;
    inputs.userName = user->name;
  }
  inputs.kelsumName = settings_.fileSystemName;
  inputs.kelsumId = settings_.kelsumId;
  // A hook that was not set is replaced by one that does nothing, so BuildAuditor receives
  // something callable in both cases.
  inputs.auditorHook = settings_.auditorHook ? settings_.auditorHook : [](AuditorParams*) {};
  inputs.pipelineHook =
      settings_.auditorPipelineHook ? settings_.auditorPipelineHook : [](AuditorPipelineBuilderParams*) {};
  auditor_ = System().CreateActorOf(System().GetDispatcher(), "Auditor", [inputs] { return BuildAuditor(inputs); });
}

void FileSystemClient::CreatePreloadManager() {
  // The preloader works on the cache, so a wrong order of the steps is reported here by an
  // exception, which makes StartFileSystem take the data side down again, and not later by a call
  // on a null reference.
  if (dataCache_ == nullptr) {
    ORVIK_THROW(AssertionFailedException("Cache must be available at the point of PreloadManager creation"));
  }
  preloader_ =
      System().CreateActorOf(System().GetDispatcher(), "Preloader",
                             [fileSystem = fileSystem_, cache = dataCache_, keyStore = host_->GetKeyStore()] {
                               return new PreloadManager(fileSystem, cache, keyStore);
                             });
}

// CreateCache only makes the actor; this opens the cache. It needs the file store and the file
// system, which are built on top of the cache and therefore did not exist when it was created. The
// file system is passed as a weak reference, as its context already holds the cache.
void FileSystemClient::InitializeCache() {
  CallExternal(0, dataCache_, &BlockStore::CacheControl::StartCache, fileStore_, ActorRefWeak(fileSystem_));
}

// Only the presence of the setting counts, its value is not looked at. The settings accessor
// belongs to the metadata side, so that side must be up before the question is asked.
bool FileSystemClient::IsInitialized() {
  Config::Setting setting;
  return settingsAccessor_->TryGet("KelsumConfig", "objectStore", &setting);
}
