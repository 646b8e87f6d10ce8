#include "FileStoreChain.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "BlockStore/CacheAdapter/CacheAdapter.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/DataCache/DataCacheSettings.h"
#include "BlockStore/LogStore/Actor/LogStore.h"
#include "BlockStore/LogStore/Actor/LogStoreFactory.h"
#include "BlockStore/Pipeline/Compressor/BlockCompressor.h"
#include "BlockStore/Pipeline/Compressor/CompressorSettings.h"
#include "BlockStore/Pipeline/CryptoStore/CryptoStore.h"
#include "BlockStore/Pipeline/CryptoStore/CryptoStoreSettings.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "ConfigManager/Client/ClientConfigManager.h"
#include "ConfigManager/Client/FileSystemActorSettings.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/ConfigSettingsBuilder.h"
#include "Crypto/IVGenerator.h"
#include "FileStore/FileStoreActor.h"
#include "FileStore/FileStoreBase.h"
#include "FileStore/FileStoreSettings.h"
#include "KelsumInit/KelsumSettings.h"
#include "KelsumInit/ObjectStoreBuilder.h"
#include "KeyStore/Common/SnapshotSettings.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "Metadata/FileNodeManager.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "ObjectStore/Interface/RouterStats.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectSchedulerSettings.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "CallableTestSupport.h"
#include "ConfigTestCrypto.h"
#include "MetaStoreActors.h"
#include "S3rverPeer.h"
#include "unit/Metadata/HubClients.h"
#include "TestDeadline.h"

namespace chain_test {

namespace {

// The stages' own periodic work (the scheduler's pings, the router's health
// checks) waits this long: a chain lives far shorter, so none of it runs
// between the calls a test makes.
constexpr uint64_t kIdlePeriodMs = 3600000;
constexpr auto kStopWait = test_support::kDeadline;

/// The settings every stage of the chain reads, with the kelsum's
/// configuration (its bucket), the migration record that the log store's
/// builder reads and the file system's own (its pinned entries among them).
Config::SettingDefinitionList ChainDefinitions() {
  Config::SettingDefinitionList definitions;
  for (const Config::SettingDefinitionList* group :
       {&Config::GetDataCacheSettings(), &Config::GetCompressionSettings(), &Config::GetCryptoStoreSettings(),
        &Config::GetClientObjectStoreSettings(), &Config::GetFileStoreSettings(), &Config::GetKelsumConfigSettings(),
        &Config::GetFsMigrationSettings(), &Config::GetFileSystemActorSettings()}) {
    definitions.insert(definitions.end(), group->begin(), group->end());
  }
  return definitions;
}

/// The client's own dispatcher size: 80 % of the hardware threads, between
/// 4 and 16, so that the chain runs on as many workers as a user's client.
uint32_t ClientWorkerThreads() {
  const uint32_t hardware = std::thread::hardware_concurrency();
  return std::clamp<uint32_t>(hardware * 80 / 100, 4, 16);
}

std::string NewBucketName() {
  static std::atomic<int> next{0};
  return "chain-" + std::to_string(::getpid()) + "-" + std::to_string(++next);
}

}  // namespace

void SetUpChainProcess(uint64_t blockSize) {
  // Before any store exists: a metadata store reads the key-stack version
  // as it starts, and the file store the kelsum's format. Set for every
  // kelsum, not once: a test before may have linked a kelsum of another
  // format in this process (the in-memory one is V10).
  GetKelsumContext() = KelsumContext(KelsumVersion::V11);
  CurrentKeyStackVersion() = MakeKeyStackVersion(KelsumVersion::V11);
  static const bool process = [] {
    AwsSdkManager::InitApi();
    return true;
  }();
  (void)process;
  BlockStore::BlockBuffer::SetBlockDataSize(blockSize);
}

// ---- The peers ------------------------------------------------------------------------------

struct ChainPeers::State {
  State(const std::string& launcher, const std::function<void(TestHub::HubOptions&)>& adjustHub)
      : s3(std::make_unique<S3rverPeer>(launcher.empty() ? ORVIK_S3RVER_LAUNCHER : launcher)),
        hub(std::make_unique<FsProcsTest::HubClients>(adjustHub)) {}
  explicit State(const ExternalPeers& external)
      : hub(std::make_unique<FsProcsTest::HubClients>(external.hubCaPem, external.hubPort, external.storeDirectory)),
        externalEndpoint(external.s3Endpoint),
        bucket(external.bucket),
        bucketMade(external.bucketMade) {}

  /// Null when the S3 server runs elsewhere.
  std::unique_ptr<S3rverPeer> s3;
  std::unique_ptr<FsProcsTest::HubClients> hub;
  std::string externalEndpoint;
  std::string bucket = NewBucketName();
  bool bucketMade = false;
};

ChainPeers::ChainPeers(const std::string& launcher) : state_(std::make_unique<State>(launcher, nullptr)) {}
ChainPeers::ChainPeers(const std::string& launcher, const std::function<void(TestHub::HubOptions&)>& adjustHub)
    : state_(std::make_unique<State>(launcher, adjustHub)) {}
ChainPeers::ChainPeers(const ExternalPeers& external) : state_(std::make_unique<State>(external)) {}
ChainPeers::~ChainPeers() = default;

bool ChainPeers::Ready() const { return state_->s3 == nullptr || state_->s3->Ready(); }
std::string ChainPeers::Endpoint() const {
  return state_->s3 == nullptr ? state_->externalEndpoint : state_->s3->Endpoint();
}
const std::string& ChainPeers::Bucket() const { return state_->bucket; }
ActorRef ChainPeers::AddMetaStore(NodeId node) { return state_->hub->AddClient(node); }
ActorSystem& ChainPeers::HubClientSystem() { return state_->hub->System(); }
ActorRef ChainPeers::HubService(const std::string& service) { return state_->hub->Service(service); }
uint64_t ChainPeers::HubRequestCount() const { return state_->hub->RequestCount(); }
std::vector<Tuple> ChainPeers::HubLiveKeys(const TupleRange& range) const { return state_->hub->HubLiveKeys(range); }
void ChainPeers::StopObjectStore() {
  if (state_->s3 != nullptr) {
    state_->s3->Stop();
  }
}
bool ChainPeers::StartObjectStore() { return state_->s3 != nullptr && state_->s3->Start(); }
bool ChainPeers::ClaimBucketCreation() { return !std::exchange(state_->bucketMade, true); }

// ---- One client's chain -------------------------------------------------------------------------

struct FileStoreChain::State {
  ActorSystem system{
      std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(ClientWorkerThreads())};
  ActorRef meta;
  /// The peers' hub clients' system, or `system` for a store of the chain's own.
  ActorSystem* metaSystem = &system;
  /// The proxy of a store of the chain's own, in the peers' hub clients'
  /// system, which `proxySystem` is: it goes with the chain, so that a
  /// chain made again for the node makes its own.
  ActorRef metaProxy;
  ActorSystem* proxySystem = nullptr;
  ActorRef config;
  ActorRef router;
  ActorRef scheduler;
  ActorRef log;
  ActorRef cache;
  ActorRef crypto;
  ActorRef compressor;
  ActorRef fileStore;
  boost::filesystem::path cacheDirectory;
  std::string bucket;
};

namespace {

SecureString UserKeyOf(const boost::filesystem::path& directory) {
  const boost::filesystem::path path = directory / "userKey";
  if (!boost::filesystem::exists(path)) {
    const SecureString key = config_test::TestUserCrypto::NewKey();
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(key.data(), static_cast<std::streamsize>(key.size()));
    if (!out.good()) {
      ORVIK_THROW(IoException("Cannot write the user key file"), path.string());
    }
    return key;
  }
  std::ifstream in(path.string(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return SecureString(bytes.begin(), bytes.end());
}

ActorRef StartConfigManager(ActorSystem& system, const ChainOptions& options, const ActorRef& metaStore,
                            const char* file, int line) {
  // The local settings live in the settings file of the client directory;
  // an empty one makes the manager read and write them there. A chain
  // started again over the directory finds those of the one before (the
  // data cache's id among them, without which it would reset its files).
  if (!boost::filesystem::exists(options.directory / "localSettings.json")) {
    std::ofstream file((options.directory / "localSettings.json").string(), std::ios::binary | std::ios::trunc);
    file << R"({"_settingsVer" : 1, "settings" : {}})";
    if (!file.good()) {
      ORVIK_THROW(IoException("Cannot write the local settings file"), options.directory.string());
    }
  }
  Config::ConfigManagerParams params;
  params.nodeId = options.node;
  params.kelsumVersion = KelsumVersion::V11;
  params.metaStore = metaStore;
  // The user's key, which the settings of kind Client are stored under: kept
  // in the client directory, so that a chain started again over it reads
  // the settings the one before stored.
  params.userCrypto = std::make_shared<config_test::TestUserCrypto>(UserKeyOf(options.directory));
  Config::SettingDefinitionList definitions = ChainDefinitions();
  definitions.insert(definitions.end(), options.definitions.begin(), options.definitions.end());
  params.settingsBuilder = std::make_unique<Config::ConfigSettingsBuilder>(definitions);
  params.localSettingsPath = options.directory.string();
  auto shared = std::make_shared<Config::ConfigManagerParams>(std::move(params));
  ActorRef manager = system.CreateActorOf(system.GetDispatcher(), "ClientConfigManager",
                                          [shared] { return new Config::ClientConfigManager(std::move(*shared)); });
  // Calls wait until the start has ended; a late start leaves the manager
  // stopped and the chain without one.
  ActorRef started = manager;
  callable_test::FinishRunnerCall(MakeExternalCall(0, manager, &ConfigManagerBase::GetLocalConfig), system, started,
                                  file, line);
  return started;
}

/// The kelsum's object store as the client builds it: the S3 store on the
/// S3 server of the tests behind the router, which reads without a remote
/// cache straight from the store.
ActorRef StartRouter(ActorSystem& system, const ActorRef& config) {
  ObjectStoreBuilderParams params;
  params.actorSystem = &system;
  params.actorName = "ObjectStore";
  params.configManager = config;
  const ObjectStoreBuilder builder(std::move(params));
  return builder.Build({S3rverPeer::kAccessKeyId, S3rverPeer::kSecretKey}, {16, 16}, ObjectStoreAccess::Full,
                       TrevaneAvailability::Available, std::nullopt);
}

}  // namespace

FileStoreChain::FileStoreChain(ChainPeers& peers, const ChainOptions& options, const char* file, int line)
    : state_(std::make_unique<State>()) {
  try {
    Build(peers, options, file, line);
  } catch (...) {
    Stop();
    throw;
  }
}

void FileStoreChain::Build(ChainPeers& peers, const ChainOptions& options, const char* file, int line) {
  const uint64_t blockSize = BlockStore::BlockBuffer::BlockDataSize();
  boost::filesystem::create_directories(options.directory);
  State& s = *state_;
  s.bucket = peers.Bucket();
  if (options.metaStoreName.empty()) {
    s.meta = peers.AddMetaStore(options.node);
    s.metaSystem = &peers.HubClientSystem();
  } else {
    // The proxy sits beside the hub clients' transport; the store in the
    // chain's system, under the client's name.
    const ActorRef service = peers.HubService("KeyStoreService");
    ActorSystem& hub = peers.HubClientSystem();
    const ActorRef proxy = hub.CreateActorOf(
        hub.GetDispatcher(), "RemoteKeystore." + options.metaStoreName + std::to_string(options.node),
        [service] { return CreateMetaStoreProxy(service, nullptr, nullptr); });
    s.metaProxy = proxy;
    s.proxySystem = &hub;
    s.meta = StoreActorsTest::StartClientStore(s.system, options.metaStoreName,
                                               StoreActorsTest::OpenTupleLmdb(options.directory / "meta"),
                                               options.node, proxy);
    callable_test::FinishRunnerCall(MakeExternalCall(0, s.meta, &SynchronizerControl::ResumeSync), s.system, s.meta,
                                    file, line);
  }
  s.config = StartConfigManager(s.system, options, s.meta, file, line);
  // The kelsum's configuration is global and kept apart from the other
  // settings; every client stores the same.
  Config::SettingList global{Config::Setting("KelsumConfig.objectStore", std::string("s3")),
                             Config::Setting("KelsumConfig.bucketName", s.bucket),
                             Config::Setting("KelsumConfig.provider", std::string("aws")),
                             Config::Setting("KelsumConfig.region", std::string("us-east-1")),
                             Config::Setting("KelsumConfig.endpoint", peers.Endpoint()),
                             Config::Setting("KelsumConfig.protocol", std::string("http"))};
  global.insert(global.end(), options.globalSettings.begin(), options.globalSettings.end());
  callable_test::FinishRunnerCall(MakeExternalCall(0, s.config, &ConfigManagerBase::SetGlobalConfig, global),
                                  s.system, s.config, file, line);
  Config::SettingList settings = {
      Config::Setting("DataCache.Enabled", uint32_t{options.cacheEnabled ? 1u : 0u}),
      Config::Setting("DataCache.Size", options.cacheSizeMiB),
      Config::Setting("DataCache.UploadDelay", options.uploadDelayMs),
  };
  settings.insert(settings.end(), options.settings.begin(), options.settings.end());
  callable_test::FinishRunnerCall(MakeExternalCall(0, s.config, &ConfigManagerBase::SetLocalConfig, settings),
                                  s.system, s.config, file, line);

  s.router = StartRouter(s.system, s.config);
  if (peers.ClaimBucketCreation()) {
    callable_test::FinishRunnerCall(
        MakeExternalCall(0, s.router, &ObjectStore::CreateBucket, s.bucket, std::string()), s.system, s.router, file,
        line);
  }
  s.scheduler = s.system.CreateActorOf(s.system.GetDispatcher(), "ObjectScheduler",
                                       [router = s.router, config = s.config, bucket = s.bucket, blockSize] {
                                         return new ObjectStoreScheduler(bucket, "", router, config, nullptr,
                                                                         CreateErrorRetryPolicy("aws"),
                                                                         kIdlePeriodMs, false, blockSize);
                                       });
  BlockStore::LogStoreLinks links;
  links.scheduler = s.scheduler;
  links.objectStore = s.router;
  links.metaStore = s.meta;
  links.configManager = s.config;
  s.log = BlockStore::CreateLogStore(s.system, links, options.node, KelsumVersion::V11, options.snapshotId);
  // Calls that arrive during the log store's start wait for it.
  callable_test::FinishRunnerCall(MakeExternalCall(0, s.log, &BlockStore::LogStoreControl::GetPerformance), s.system,
                                  s.log, file, line);

  const BlockStore::ClientDirectory client{options.directory, "k/" + std::to_string(options.node)};
  s.cache = s.system.CreateActorOf(s.system.GetDispatcher(), "DataCache",
                                   [log = s.log, scheduler = s.scheduler, config = s.config, client] {
                                     return BlockStore::CreateCacheAdapter(log, scheduler, config, client, {},
                                                                           BlockStore::CacheResetPolicy::Keep, false)
                                         .release();
                                   });
  s.crypto = s.system.CreateActorOf(s.system.GetDispatcher(), "CryptoStore", [cache = s.cache] {
    return new BlockStore::CryptoStore(std::make_shared<IVGenerator>(), cache, cache);
  });
  s.compressor = s.system.CreateActorOf(
      s.system.GetDispatcher(), "Compressor",
      [crypto = s.crypto, cache = s.cache] { return new BlockStore::BlockCompressor(crypto, cache); });
  FileStore::FileStoreActor::Params params;
  params.downstream = s.compressor;
  params.metaStore = s.meta;
  params.nodeIndex = options.node;
  params.snapshotId = options.snapshotId;
  // As a client's: the crypto store is below the compressor.
  params.borrowWrittenBytes = true;
  s.fileStore = s.system.CreateActorOf(s.system.GetDispatcher(), "FileStore",
                                       [params] { return new FileStore::FileStoreActor(params); });
  callable_test::FinishRunnerCall(
      MakeExternalCall(0, s.cache, &BlockStore::CacheControl::StartCache, s.fileStore, ActorRefWeak()), s.system,
      s.cache, file, line);
  s.cacheDirectory = options.directory / "k" / std::to_string(options.node) / "cache";
}

FileStoreChain::~FileStoreChain() { Stop(); }

void FileStoreChain::Stop() {
  State& s = *state_;
  // From the top, as the client stops them: each stage's stop may still
  // call the stages below it.
  for (const ActorRef* actor :
       {&s.fileStore, &s.compressor, &s.crypto, &s.cache, &s.log, &s.scheduler, &s.router, &s.config}) {
    if (*actor != nullptr) {
      s.system.StopActor(*actor, kStopWait);
    }
  }
  s.system.Stop(kStopWait);
  if (s.metaProxy != nullptr) {
    s.proxySystem->StopActor(s.metaProxy, kStopWait);
  }
}

ActorSystem& FileStoreChain::System() { return state_->system; }
ActorRef FileStoreChain::FileStore() const { return state_->fileStore; }
ActorRef FileStoreChain::DataCache() const { return state_->cache; }
ActorRef FileStoreChain::LogStore() const { return state_->log; }
ActorRef FileStoreChain::Scheduler() const { return state_->scheduler; }
ActorRef FileStoreChain::Router() const { return state_->router; }
ActorRef FileStoreChain::MetaStore() const { return state_->meta; }
ActorSystem& FileStoreChain::MetaStoreSystem() { return *state_->metaSystem; }
ActorRef FileStoreChain::ConfigManager() const { return state_->config; }
boost::filesystem::path FileStoreChain::CacheDirectory() const { return state_->cacheDirectory; }

void FileStoreChain::Create(const FileId& file, const char* at, int line) {
  State& s = *state_;
  callable_test::FinishRunnerCall(MakeExternalCall(0, s.fileStore, &FileStore::FileNodeManagerBase::Create, file),
                                  s.system, s.fileStore, at, line);
}

void FileStoreChain::Write(const FileId& file, uint64_t offset, const std::string& data, const SecureString& key,
                           const char* at, int line) {
  State& s = *state_;
  callable_test::FinishRunnerCall(
      MakeExternalCall(0, s.fileStore, &FileStore::FileStoreBase::Put, file, MemRange(data.data(), data.size()),
                       offset, key, FileStore::RequestOptions()),
      s.system, s.fileStore, at, line);
}

std::string FileStoreChain::Read(const FileId& file, uint64_t offset, uint64_t length, const SecureString& key,
                                 const char* at, int line) {
  State& s = *state_;
  MutableBuffer storage(length);
  BasicMutableBuffer buffer(storage.Data(), length);
  const MemRange read =
      callable_test::FinishRunnerCall(MakeExternalCall(0, s.fileStore, &FileStore::FileStoreBase::Get, file, &buffer,
                                                       offset, key, FileStore::RequestOptions()),
                                      s.system, s.fileStore, at, line);
  return std::string(read.Data(), read.Size());
}

void FileStoreChain::SetEndOfFile(const FileId& file, uint64_t size, const SecureString& key, const char* at,
                                  int line) {
  State& s = *state_;
  callable_test::FinishRunnerCall(
      MakeExternalCall(0, s.fileStore, &FileStore::FileStoreBase::SetEndOfFile, file, size, key), s.system,
      s.fileStore, at, line);
}

bool FileStoreChain::Metadata(const FileId& file, FileMetadata* out, const char* at, int line) {
  State& s = *state_;
  return callable_test::FinishRunnerCall(
      MakeExternalCall(0, s.fileStore, &FileStore::FileNodeManagerBase::GetFileMetadata, file, out), s.system,
      s.fileStore, at, line);
}

void FileStoreChain::FlushToStorage(const char* file, int line) {
  State& s = *state_;
  const auto writes = [&] {
    return callable_test::FinishRunnerCall(MakeExternalCall(0, s.log, &BlockStore::LogStoreControl::GetPerformance),
                                           s.system, s.log, file, line)
        .writes;
  };
  // A flush writes every dirty page back at the bucket's pace, thousands of
  // objects for a large tree: it is waited for as long as the log store
  // completes writes, and bounded from the first deadline in which it
  // completed none.
  std::future<void> flush = MakeExternalCall(0, s.cache, &BlockStore::CacheControl::FlushCache);
  for (uint64_t written = writes(); flush.wait_for(test_support::kDeadline) != std::future_status::ready;) {
    const uint64_t now = writes();
    if (now == written) {
      break;
    }
    written = now;
  }
  callable_test::FinishRunnerCall(std::move(flush), s.system, s.cache, file, line);
}

void FileStoreChain::Synchronize(const char* file, int line) {
  State& s = *state_;
  callable_test::FinishRunnerCall(MakeExternalCall(0, s.meta, &SynchronizerControl::Synchronize), *s.metaSystem,
                                  s.meta, file, line);
}

void FileStoreChain::AwaitInvalidations(const char* file, int line) {
  State& s = *state_;
  // The metadata store tells the log store of the changes a sync took
  // before the sync answers, and the log store hands them to the data cache
  // before it answers its next call; the cache's wait covers those it took.
  callable_test::FinishRunnerCall(MakeExternalCall(0, s.log, &BlockStore::LogStoreControl::GetPerformance), s.system,
                                  s.log, file, line);
  callable_test::FinishRunnerCall(
      MakeExternalCall(0, s.cache, &BlockStore::CacheInvalidationControl::AwaitInvalidations), s.system, s.cache,
      file, line);
  // The file store writes this node's bytes again over a merge it made.
  callable_test::FinishRunnerCall(
      MakeExternalCall(0, s.fileStore, &FileStore::FileNodeManagerInternal::AwaitAllPendingInvalidates), s.system,
      s.fileStore, file, line);
}

void FileStoreChain::ForgetFiles(const std::vector<FileId>& files, const char* file, int line) {
  State& s = *state_;
  callable_test::FinishRunnerCall(
      MakeExternalCall(0, s.fileStore, &FileStore::FileNodeManagerBase::InvalidateCache, VecINodeIds(files)),
      s.system, s.fileStore, file, line);
}

void FileStoreChain::DiscardUnsentChanges(const std::vector<FileId>& files, const char* file, int line) {
  State& s = *state_;
  callable_test::FinishRunnerCall(
      MakeExternalCall(0, s.cache, &BlockStore::CacheInvalidationControl::DiscardFiles, files), s.system, s.cache,
      file, line);
  callable_test::FinishRunnerCall(
      MakeExternalCall(0, s.fileStore, &FileStore::FileNodeManagerInternal::DiscardLocalChanges, VecINodeIds(files)),
      s.system, s.fileStore, file, line);
}

void FileStoreChain::DropCaches(const std::vector<FileId>& files, const char* file, int line) {
  State& s = *state_;
  ForgetFiles(files, file, line);
  callable_test::FinishRunnerCall(MakeExternalCall(0, s.cache, &BlockStore::CacheControl::DropCache), s.system,
                                  s.cache, file, line);
}

std::vector<FileStoreChain::Object> FileStoreChain::BucketObjects(const char* file, int line) {
  State& s = *state_;
  std::vector<Object> objects;
  ListObjectsContext context;
  do {
    for (const ObjectInfo& info : callable_test::FinishRunnerCall(
             MakeExternalCall(0, s.router, &ObjectStore::ListObjects, s.bucket, std::string(), &context), s.system,
             s.router, file, line)) {
      objects.push_back(Object{info.key, info.size});
    }
  } while (context.truncated);
  return objects;
}

uint64_t FileStoreChain::BytesReadFromBucket(const char* file, int line) {
  State& s = *state_;
  return callable_test::FinishRunnerCall(MakeExternalCall(0, s.router, &RouterStatsProvider::GetRouterStats),
                                         s.system, s.router, file, line)
      .objectStore.directGetTotalBytes;
}

}  // namespace chain_test
