// bench-links: FileSystemActor Metadata MetadataKvHelpers KeyStore Crypto MetaStore
// Creating files through the file-system actor against the same creations
// on the file-system manager directly, in the same run, each over the client
// metadata store (LMDB) of a chain of its own at the hub for tests:
//
//   Create/Actor     kEntries files created and closed in one directory by
//                    FileSystem::Create and FileSystem::Close, called as the
//                    kelsum client's threads call them (CallExternal): the
//                    name and the parent's rights checked, the parent
//                    resolved through the path cache, the manager's create,
//                    the file store told of the new node, the handle closed.
//   Create/Manager   kEntries files created in one directory by
//                    FileSystemManager::Create over the store, the manager
//                    set up as the actor sets it up and called from the
//                    benchmark's thread (each store call blocks until the
//                    store answers, as each of the actor's awaits does),
//                    and the file store told of each new node, as the actor
//                    tells it: the same records written on both sides.
//                    Its empty write batches are made on the benchmark's
//                    thread, as the actor makes them in its own turn.
//
// Items per second are files. Names and the directories are made before the
// timing; each run starts with an empty directory.
//
// The count is --entries=N (10,000 by default, which keeps the brief run of
// ./dev test short); the documented run is the 100,000 creates:
//   build/bench/bench_FileSystemActor --entries=100000
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Crypto/AESCrypto.h"
#include "FileStoreChain.h"
#include "FileSystemActorChain.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "MetaStore/MetaStore/MetaStoreWriteBatch.h"
#include "Metadata/DataStream/DataStreamHandlers.h"
#include "Metadata/DirReaderCommon.h"
#include "Metadata/FileAttributeKvHelperWrapper.h"
#include "Metadata/FileNodeManager.h"
#include "Metadata/FileSystemManager.h"
#include "Metadata/FsCryptoContext.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/RawFileSystemManagerCommon.h"

namespace {

size_t entries = 10000;

std::vector<std::string> Names(const std::string& prefix) {
  std::vector<std::string> names;
  names.reserve(entries);
  for (size_t i = 0; i < entries; ++i) {
    names.push_back(prefix + std::to_string(i) + ".txt");
  }
  return names;
}

/// The manager's store: every call blocks until the store's actor answers,
/// but for the empty write batch, which the actor side makes without asking.
class LocalBatchStore final : public BlockingTupleKeyStore {
 public:
  using BlockingTupleKeyStore::BlockingTupleKeyStore;
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override {
    return std::make_shared<MetaStoreWriteBatch>();
  }
};

/// The chains of both sides: the first client's actor, and the second
/// client's store for the manager (its actor has registered the stored
/// procedures and request builders the manager's lookups use).
struct Chains {
  static Chains& Get() {
    static Chains chains;
    return chains;
  }
  fs_test::FileSystemActorChain fs;
  uint32_t runs = 0;
};

void BM_CreateActor(benchmark::State& state) {
  Chains& chains = Chains::Get();
  if (!chains.fs.Ready()) {
    state.SkipWithError("the S3 server did not start");
    return;
  }
  fs_test::FsClient& client = chains.fs.First();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = "/Archive" + std::to_string(++chains.runs);
    client.Close(client.CreateDir(dir));
    std::vector<std::string> paths = Names(dir + "/Document ");
    // The client's road itself (the chain's helpers wait with the tests'
    // bound instead, on a thread that runs no turn of the actor).
    const ActorRef actor = client.Actor();
    state.ResumeTiming();
    for (const std::string& path : paths) {
      CallExternal(0, actor, &FileSystem::Close,
                   CallExternal(0, actor, &FileSystem::Create, fs_test::Path(path), FileSystem::LockingOptions{}));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries));
}

void BM_CreateManager(benchmark::State& state) {
  Chains& chains = Chains::Get();
  if (!chains.fs.Ready()) {
    state.SkipWithError("the S3 server did not start");
    return;
  }
  fs_test::FsClient& client = chains.fs.Second();
  const KelsumVersion version = GetKelsumContext().GetKelsumVersion();
  LocalBatchStore store(client.Chain().MetaStore(), 0);
  const std::shared_ptr<NodeKvHelper> nodes = NodeKvHelper::Create(version);
  const std::unique_ptr<FileMetadataKvHelperBase> fileMetadata = FileMetadataKvHelper::Create(version);
  RawFileSystemManager raw(store, *nodes);
  FsCryptoContext crypto(ShareAccessList{chains.fs.RootShare()}, std::make_unique<AESCrypto>(),
                         FsCryptoContext::kDefaultCapacity, version);
  crypto.SetRawFileSystemManager(&raw);
  NullDataStreamReader streams;
  FileAttributeKvHelperWrapper attributes(crypto, streams, version);
  FileSystemManagerParams params;
  params.keyStore = &store;
  params.procedureStore = &store;
  params.nodeId = client.Node();
  params.cryptoContext = &crypto;
  params.nodeHelper = nodes.get();
  params.attributes = &attributes;
  DirReaderCommon::Members reader;
  reader.snapshotId = kNoSnapshotId;
  reader.nodeIndex = client.Node();
  reader.crypto = &crypto;
  reader.fileMetadata = fileMetadata.get();
  reader.attributes = &attributes;
  reader.raw = &raw;
  reader.nodeHelper = nodes.get();
  reader.metaStore = client.Chain().MetaStore();
  params.dirReader = CreateDirReader(reader);
  const std::unique_ptr<FileSystemManagerBase> manager = CreateFileSystemManager(version, std::move(params));
  manager->Start(nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    CreateEntryParams dir;
    dir.type = FsEntry::Type::Dir;
    dir.parent = FileId::Root();
    dir.name = "Archive" + std::to_string(++chains.runs);
    const FileId parent(manager->Create(dir).linkId);
    std::vector<std::string> names = Names("Document ");
    state.ResumeTiming();
    for (const std::string& name : names) {
      CreateEntryParams file;
      file.type = FsEntry::Type::File;
      file.parent = parent;
      file.name = name;
      const EntryKey key = manager->Create(file);
      CallExternal(0, client.Chain().FileStore(), &FileStore::FileNodeManagerBase::Create, key.fileId);
    }
  }
  manager->Stop();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries));
}

BENCHMARK(BM_CreateActor)->Name("Create/Actor")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CreateManager)->Name("Create/Manager")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--entries=", 10) == 0) {
      entries = std::strtoull(argv[i] + 10, nullptr, 10);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
