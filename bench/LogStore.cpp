// A 4 KiB block put and got through the log store against the same bytes put
// and got through the object store alone, in the same run, on the in-memory
// store and on the S3 store against s3rver (127.0.0.1). The log store's put
// is the object's upload plus its layout (descriptors serialised, MD5) and
// two LMDB commits (the replaced block's GC marker, then the root pointer);
// its get walks the root through the descriptor cache, then reads the
// object. Blocks and their bytes are built outside the timed region.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "BenchMain.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/LogStore/Actor/LogStore.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStoreActors.h"
#include "MetaStore/MetaStoreBuilder/MetaStoreActorFactory.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/MetaKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/MemObjectStore/MemObjectStore.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "ObjectStore/S3Store/S3Store.h"
#include "S3rverPeer.h"
#include "TargetSettingsManager.h"
#include "TempDir.h"

namespace {

constexpr size_t kBlockSize = 4096;
constexpr uint32_t kBlocks = 128;
const std::string kBucket = "logbench";

struct Chain {
  ActorRef objects;
  ActorRef log;
  FileId file;
};

struct Runtime {
  Runtime()
      : peer(ORVIK_S3RVER_LAUNCHER, {kBucket}),
        system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(
            DispatcherWorkerCount(std::thread::hardware_concurrency()))) {
    GetKelsumContext() = KelsumContext(KelsumVersion::V11);
    CurrentKeyStackVersion() = MakeKeyStackVersion(KelsumVersion::V11);
    BlockStore::BlockBuffer::SetBlockDataSize(kBlockSize);
    AwsSdkManager::InitApi();
    lmdb = StoreActorsTest::OpenTupleLmdb(directory.Path() / "meta");
    meta = StoreActorsTest::StartHubStore(system, lmdb, "Meta");

    config = system.CreateActorOf(system.GetDispatcher(), "Config",
                                  [] { return new TargetSettingsManager(std::make_shared<TargetSettings>()); });
    memory.objects =
        system.CreateActorOf(system.GetDispatcher(), "Memory", [] { return new MemObjectStore(kBucket); });
    const ObjectStoreProviderConfig provider({{"provider", "aws"},
                                              {"region", "us-east-1"},
                                              {"endpoint", peer.Endpoint()},
                                              {"protocol", "http"},
                                              {"accessKeyId", S3rverPeer::kAccessKeyId},
                                              {"secretKey", S3rverPeer::kSecretKey}});
    s3.objects = system.CreateActorOf(
        system.GetDispatcher(), "S3Store",
        MakeS3StoreBuilder(provider, ObjectStoreConcurrency{16, 16}, StorageClass::Standard, std::nullopt, false));
    memory.file = FileId(1, 3);
    s3.file = FileId(2, 3);
    for (Chain* chain : {&memory, &s3}) {
      MakeFile(chain->file);
      BlockStore::LogStoreParameters parameters;
      parameters.bucketName = kBucket;
      parameters.nodeId = 3;
      parameters.kelsumVersion = KelsumVersion::V11;
      const ActorRef objects = chain->objects;
      chain->log = system.CreateActorOf(
          system.GetDispatcher(), chain == &memory ? "LogMemory" : "LogS3",
          [this, objects, parameters] { return new BlockStore::LogStore(objects, meta, config, parameters); });
    }
  }

  /// The file's node record, as the file system makes it.
  void MakeFile(const FileId& file) {
    const ObjectLayout::LayoutKvHelper helper(NodeKvHelper::Create(KelsumVersion::V11));
    Tuple value;
    value.AppendCompact(TupleElement::Empty())
        .AppendCompact(TupleElement::Empty())
        .AppendCompact(TupleElement(MakeFileMetadataTuple(FileMetadata{})));
    std::shared_ptr<TupleWriteBatch> batch = CallExternal(0, meta, &TupleKeyStore::CreateWriteBatch);
    batch->Put(helper.MakeRootPointerKey(file), value);
    CallExternal(0, meta, &TupleKeyStore::Commit, batch);
  }

  S3rverPeer peer;
  TempDir directory;
  ActorSystem system;
  std::shared_ptr<LMDBStore> lmdb;
  ActorRef meta;
  ActorRef config;
  Chain memory;
  Chain s3;
};

// Made by the first benchmark that needs it and torn down after the last,
// before the process ends: its actors' threads, still running at the exit,
// would meet the process's statics as they are destroyed.
std::unique_ptr<Runtime> runtime;

Runtime& TheRuntime() {
  if (runtime == nullptr) {
    runtime = std::make_unique<Runtime>();
  }
  return *runtime;
}

Chain& ChainOf(const benchmark::State& state) { return state.range(0) == 0 ? TheRuntime().memory : TheRuntime().s3; }

/// The bytes a block object stores for one block: the aux area and data.
std::string StoredBytes() { return std::string(BlockStore::BlockBuffer::kAuxBufferSize + kBlockSize, 'b'); }

std::vector<BlockStore::PutRequest> MakePuts(const FileId& file) {
  std::vector<BlockStore::PutRequest> puts(kBlocks);
  for (uint32_t i = 0; i < kBlocks; ++i) {
    puts[i].id = BlockStore::ExtendedObjectId(file);
    puts[i].blocks.emplace_back(i,
                                BlockStore::BlockBuffer(std::string(kBlockSize, static_cast<char>('a' + i % 26))));
  }
  return puts;
}

void BM_BlockPut_LogStore(benchmark::State& state) {
  Chain& chain = ChainOf(state);
  std::vector<BlockStore::PutRequest> puts = MakePuts(chain.file);
  uint32_t next = 0;
  for (auto _ : state) {
    CallExternal(0, chain.log, &BlockStore::BlockStoreBase::Put, &puts[next]);
    if (++next == kBlocks) {
      state.PauseTiming();
      puts = MakePuts(chain.file);
      next = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockSize));
}

void BM_BlockPut_ObjectStore(benchmark::State& state) {
  Chain& chain = ChainOf(state);
  const std::string bytes = StoredBytes();
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < kBlocks; ++i) {
    keys.push_back("raw-" + std::to_string(i));
  }
  uint32_t next = 0;
  for (auto _ : state) {
    CallExternal(0, chain.objects, &ObjectStore::PutObject, kBucket, keys[next],
                 MemRange(bytes.data(), bytes.size()), ObjectStoreRetryStrategy::RetryWithTimeout);
    next = (next + 1) % kBlocks;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockSize));
}

void BM_BlockGet_LogStore(benchmark::State& state) {
  Chain& chain = ChainOf(state);
  std::vector<BlockStore::PutRequest> puts = MakePuts(chain.file);
  for (BlockStore::PutRequest& put : puts) {
    CallExternal(0, chain.log, &BlockStore::BlockStoreBase::Put, &put);
  }
  uint32_t next = 0;
  for (auto _ : state) {
    BlockStore::GetRequest request;
    request.id = BlockStore::ExtendedObjectId(chain.file);
    request.interval = {next, next + 1};
    const std::vector<BlockStore::Block> blocks =
        CallExternal(0, chain.log, &BlockStore::BlockStoreBase::Get, &request);
    if (blocks.size() != 1 || blocks[0].buffer.Size() != kBlockSize) {
      state.SkipWithError("get failed");
      return;
    }
    next = (next + 1) % kBlocks;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockSize));
}

void BM_BlockGet_ObjectStore(benchmark::State& state) {
  Chain& chain = ChainOf(state);
  const std::string bytes = StoredBytes();
  for (uint32_t i = 0; i < kBlocks; ++i) {
    CallExternal(0, chain.objects, &ObjectStore::PutObject, kBucket, "raw-" + std::to_string(i),
                 MemRange(bytes.data(), bytes.size()), ObjectStoreRetryStrategy::RetryWithTimeout);
  }
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < kBlocks; ++i) {
    keys.push_back("raw-" + std::to_string(i));
  }
  // The same destination the log store reads into: a pooled block buffer.
  uint32_t next = 0;
  for (auto _ : state) {
    BlockStore::BlockBuffer buffer;
    BasicMutableBuffer& raw = buffer.AllocateRawBuffer(bytes.size());
    const MemRange read = CallExternal(0, chain.objects, &ObjectStore::GetObject, kBucket, keys[next], &raw,
                                       uint64_t{0}, GetObjectOptions{});
    if (read.Size() != bytes.size()) {
      state.SkipWithError("get failed");
      return;
    }
    next = (next + 1) % kBlocks;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockSize));
}

/// Argument "s3rver": 0 the in-memory store, 1 the S3 store on s3rver.
void Stores(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("s3rver")->Arg(0)->Arg(1)->UseRealTime();
}

BENCHMARK(BM_BlockPut_ObjectStore)->Apply(Stores);
BENCHMARK(BM_BlockPut_LogStore)->Apply(Stores);
BENCHMARK(BM_BlockGet_ObjectStore)->Apply(Stores);
BENCHMARK(BM_BlockGet_LogStore)->Apply(Stores);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunBenchmarks(argc, argv, [] { runtime.reset(); });
}
