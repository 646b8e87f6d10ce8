#include "SnapshotsView.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "FileStore/FileStoreActor.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Locking/EmptyFileLockingClient.h"
#include "FileSystem/Snapshots/SnapshotsFileSystemActor.h"
#include "FileSystemActorChain.h"
#include "KeyStore/SnapshotService/SnapshotProxy.h"
#include "MetaStore/Interface/SnapshotManager.h"

namespace snapshots_test {

namespace {

constexpr std::chrono::seconds kStopWait{60};

}  // namespace

Config::SettingList MountSettings() {
  return {Config::Setting("FileSystem.IoTimeout", uint32_t{30}),
          Config::Setting("FileSystem.WindowsPermissions", uint32_t{0}),
          Config::Setting("FileSystem.FileLocking", uint32_t{1}),
          Config::Setting("FileSystem.MountPointLinux", std::string("/mnt/snapshots")),
          Config::Setting("FileSystem.DefaultMountPointScheme", std::string("GenericVolume")),
          Config::Setting("FileSystem.RootPoint", std::string("")),
          Config::Setting("FileSystem.FuseAllowOtherLinux", uint32_t{1})};
}

/// The ids the builder was called for; the builder runs on the actor's
/// thread, the test reads them from its own.
struct BuilderCalls {
  mutable std::mutex mutex;
  std::vector<uint32_t> ids;
};

struct SnapshotsView::State {
  fs_test::FsClient* client = nullptr;
  std::shared_ptr<BuilderCalls> builds = std::make_shared<BuilderCalls>();
  ActorRef fileLocking;
  ActorRef actor;
};

SnapshotsView::SnapshotsView(fs_test::FsClient& client, std::shared_ptr<HostOS> host,
                             const Config::SettingList& settings, const ActorRef& keyStore,
                             const ActorRef& synchronizer)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.client = &client;
  chain_test::FileStoreChain& chain = client.Chain();
  ActorSystem& system = chain.System();
  s.fileLocking = system.CreateActorOf(system.GetDispatcher(), "SnapshotsFileLocking",
                                       [] { return new EmptyFileLockingClient(); });
  FileSystemContext context;
  context.metaStore = keyStore != nullptr ? keyStore : chain.MetaStore();
  context.synchronizer = synchronizer != nullptr ? synchronizer : context.metaStore;
  context.configManager = chain.ConfigManager();
  context.dataCache = chain.DataCache();
  context.objectStore = chain.Router();
  context.fileLocking = s.fileLocking;
  context.hostOS = std::move(host);
  context.snapshotMode = 2;
  FileSystemParams params;
  params.name = "kelsum.workspace";
  params.blockSize = static_cast<uint32_t>(fs_test::kBlockSize);
  params.fileSizeLimit = fs_test::kBlockSize << 31;
  params.nodeNumber = client.Node();
  // Each snapshot's file store reads through the same stages as the live
  // one: the compressor over the crypto store and the data cache.
  const ActorRef compressor = system.GetActorRef("Compressor");
  FileStoreBuilder builder = [meta = chain.MetaStore(), compressor, node = client.Node(),
                              builds = s.builds](uint32_t snapshotId) {
    {
      std::lock_guard<std::mutex> guard(builds->mutex);
      builds->ids.push_back(snapshotId);
    }
    FileStore::FileStoreActor::Params store;
    store.downstream = compressor;
    store.metaStore = meta;
    store.nodeIndex = node;
    store.snapshotId = snapshotId;
    return std::make_unique<FileStore::FileStoreActor>(store);
  };
  s.actor = system.CreateActorOf(system.GetDispatcher(), "AllSnapshotsFileSystem",
                                 [context, params, builder, shares = client.Shares(), settings] {
                                   return new SnapshotsFileSystemActor(context, params, builder, shares, settings);
                                 });
  Probe();
}

SnapshotsView::~SnapshotsView() {
  ActorSystem& system = state_->client->Chain().System();
  for (const ActorRef& actor : {state_->actor, state_->fileLocking}) {
    if (actor != nullptr) {
      system.StopActor(actor, kStopWait);
    }
  }
}

ActorRef SnapshotsView::Actor() const { return state_->actor; }
fs_test::FsClient& SnapshotsView::Client() { return *state_->client; }

std::vector<uint32_t> SnapshotsView::BuiltFileStores() const {
  std::lock_guard<std::mutex> guard(state_->builds->mutex);
  return state_->builds->ids;
}

std::vector<FsEntry> SnapshotsView::ReadDir(const Path& path) {
  return CallExternal(0, Actor(), &FileSystem::ReadDir, path);
}

std::vector<std::string> SnapshotsView::Names(const Path& path) {
  std::vector<std::string> names;
  for (const FsEntry& entry : ReadDir(path)) {
    names.push_back(entry.name);
  }
  return names;
}

std::string SnapshotsView::ReadFile(const Path& path) {
  const FileHandle handle =
      CallExternal(0, Actor(), &FileSystem::Open, path, DesiredAccess::kRead, FileSystem::LockingOptions{}, false);
  const FileContext context{handle.linkId, handle.fileId, handle.snapshotId};
  std::string bytes;
  constexpr uint64_t kChunk = 4 * fs_test::kBlockSize;
  for (;;) {
    std::string chunk(kChunk, '\0');
    BasicMutableBuffer buffer(chunk.data(), chunk.size());
    const size_t read = CallExternal(0, Actor(), &FileSystem::Read, context, &buffer, uint64_t{bytes.size()});
    bytes.append(chunk.data(), read);
    if (read < kChunk) {
      break;
    }
  }
  CallExternal(0, Actor(), &FileSystem::Close, handle);
  return bytes;
}

void SnapshotsView::Probe() {
  // The lowest priority goes last; the host flag is the actor's own state.
  static_cast<void>(CallExternal(-5, Actor(), &FileSystemControl::GetHostFlag));
}

void SnapshotsView::SyncAndProbe() {
  // The snapshot notices are told to the actor while the client applies the
  // hub's records, before its synchronisation answers.
  state_->client->Chain().Synchronize();
  Probe();
}

HubSnapshots::HubSnapshots(chain_test::ChainPeers& peers) : peers_(peers) {
  ActorSystem& system = peers.HubClientSystem();
  const ActorRef service = peers.HubService("SnapshotService");
  proxy_ = system.CreateActorOf(system.GetDispatcher(), "SnapshotsTestProxy",
                                [service] { return CreateSnapshotProxy(service, nullptr, nullptr); });
}

HubSnapshots::~HubSnapshots() { peers_.HubClientSystem().StopActor(proxy_, kStopWait); }

SnapshotInfo HubSnapshots::Create(const std::string& name) {
  const SnapshotList list = CallExternal(0, proxy_, &SnapshotManagerBase::CreateSnapshot, name);
  if (list.empty()) {
    ORVIK_THROW(InvalidStateException("The hub listed no snapshot after creating one"));
  }
  // The list comes in the store's order, the newest last.
  return list.back();
}

void HubSnapshots::Delete(uint32_t id) {
  static_cast<void>(CallExternal(0, proxy_, &SnapshotManagerBase::DeleteSnapshot, id));
}

SnapshotList HubSnapshots::List() { return CallExternal(0, proxy_, &SnapshotManagerBase::ListSnapshots); }

}  // namespace snapshots_test
