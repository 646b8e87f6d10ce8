#include "BuiltFsClient.h"

#include <chrono>
#include <exception>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "CallableTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "FileStore/FileStoreActor.h"
#include "FileStoreChain.h"
#include "FileSystem/Locking/EmptyFileLockingClient.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystemActorChain.h"
#include "KeyStore/SnapshotService/SnapshotProxy.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/Interface/SnapshotRecords.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/ParentLinkIndex.h"
#include "TempDir.h"

namespace fs_test {

namespace {

constexpr std::chrono::seconds kStopWait{60};

}  // namespace

struct BuiltFsClient::State {
  TempDir dir;
  std::shared_ptr<NodeKvHelper> nodes;
  std::unique_ptr<chain_test::FileStoreChain> chain;
  ActorRef fileLocking;
  ActorRef builder;
  ActorRef actor;
  ::Actor* object = nullptr;
};

BuiltFsClient::BuiltFsClient(FileSystemActorChain& kelsum, const BuiltFsClientOptions& options,
                             FsActorBuilder builder)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  // Past the nodes FileSystemActorChain hands out to its own clients.
  const NodeId node = options.node != 0 ? options.node : 40;
  s.nodes = NodeKvHelper::Create(GetKelsumContext().GetKelsumVersion());
  chain_test::ChainOptions chainOptions;
  chainOptions.node = node;
  chainOptions.directory = s.dir.Path() / "client";
  chainOptions.cacheSizeMiB = 64;
  // A single-snapshot mount reads the snapshot's data, as the kelsum client
  // builds its block path for it.
  if (options.snapshotMode == 1) {
    chainOptions.snapshotId = options.snapshotId;
  }
  s.chain = std::make_unique<chain_test::FileStoreChain>(kelsum.Peers(), chainOptions);
  CallExternal(0, s.chain->MetaStore(), &MetaStoreIndexControl::RegisterIndex, MakeParentLinkIndex(*s.nodes));
  // What the kelsum holds already (its snapshot records among them) is here
  // before the actor starts, as for a client that linked earlier.
  s.chain->Synchronize();
  s.chain->AwaitInvalidations();
  ActorSystem& system = s.chain->System();
  s.fileLocking = system.CreateActorOf(system.GetDispatcher(), "FileLockingClient", [] {
    return new EmptyFileLockingClient(EmptyFileLockingClient::Answer::Refuse);
  });
  s.builder = system.CreateActorOf(system.GetDispatcher(), "FileSystemBuilder",
                                   [] { return new callable_test::RunnerActor(); });
  FileSystemContext context;
  context.metaStore = s.chain->MetaStore();
  context.synchronizer = s.chain->MetaStore();
  context.fileStore = s.chain->FileStore();
  context.hostOS = options.hostOS;
  context.configManager = s.chain->ConfigManager();
  context.dataCache = s.chain->DataCache();
  context.objectStore = s.chain->Router();
  context.fileLocking = s.fileLocking;
  context.snapshotMode = options.snapshotMode;
  context.snapshotId = options.snapshotId;
  context.accessMode = options.accessMode;
  // As the kelsum client has it of a kelsum of the chain's format.
  context.nfdNames = GetKelsumContext().GetKelsumVersion() >= KelsumVersion::V7;
  FileSystemParams params;
  params.name = "kelsum.workspace";
  params.blockSize = static_cast<uint32_t>(kBlockSize);
  params.fileSizeLimit = kBlockSize << 31;
  params.nodeNumber = node;
  const ShareAccessList shares{kelsum.RootShare()};
  // A snapshot's file store reads through the same stages as the live one.
  const FileStoreBuilder fileStores = [meta = s.chain->MetaStore(), compressor = system.GetActorRef("Compressor"),
                                       node](uint32_t snapshotId) {
    FileStore::FileStoreActor::Params store;
    store.downstream = compressor;
    store.metaStore = meta;
    store.nodeIndex = node;
    store.snapshotId = snapshotId;
    return std::make_unique<FileStore::FileStoreActor>(store);
  };
  CallExternal(0, s.builder, &callable_test::Runner::Run, std::function<void()>([&] {
                 s.actor = system.CreateActorOf(system.GetDispatcher(), "FileSystem", [&] {
                   s.object = builder(context, fileStores, params, shares);
                   return s.object;
                 });
               }));
}

BuiltFsClient::~BuiltFsClient() {
  State& s = *state_;
  for (ActorRef* actor : {&s.actor, &s.builder, &s.fileLocking}) {
    if (*actor != nullptr) {
      s.chain->System().StopActor(std::exchange(*actor, nullptr), kStopWait);
    }
  }
  s.chain.reset();
}

ActorRef BuiltFsClient::Actor() const { return state_->actor; }
::Actor* BuiltFsClient::Object() const { return state_->object; }
chain_test::FileStoreChain& BuiltFsClient::Chain() { return *state_->chain; }

void BuiltFsClient::TakeHubChanges() {
  state_->chain->Synchronize();
  state_->chain->AwaitInvalidations();
}

std::string BuiltFsClient::StartFailure() {
  try {
    static_cast<void>(CallExternal(0, Actor(), &FileSystem::GetLimits));
    return {};
  } catch (const std::exception& error) {
    return GetOriginalExceptionMessage(error);
  }
}

// ---- The hub's snapshots --------------------------------------------------------------------------

HubSnapshots::HubSnapshots(chain_test::ChainPeers& peers) : system_(&peers.HubClientSystem()) {
  const ActorRef service = peers.HubService("SnapshotService");
  static int next = 0;
  proxy_ = system_->CreateActorOf(system_->GetDispatcher(), "SnapshotProxyOfTest" + std::to_string(++next),
                                  [service] { return CreateSnapshotProxy(service, nullptr, nullptr); });
}

HubSnapshots::~HubSnapshots() {
  if (proxy_ != nullptr) {
    system_->StopActor(std::exchange(proxy_, nullptr), kStopWait);
  }
}

uint32_t HubSnapshots::Create(const std::string& label) {
  const SnapshotList list = CallExternal(0, proxy_, &SnapshotManagerBase::CreateSnapshot, label);
  if (list.empty()) {
    ORVIK_THROW(InvalidStateException("The hub lists no snapshot after creating one"));
  }
  return list.back().id;
}

void HubSnapshots::Delete(uint32_t id) {
  static_cast<void>(CallExternal(0, proxy_, &SnapshotManagerBase::DeleteSnapshot, id));
}

}  // namespace fs_test
