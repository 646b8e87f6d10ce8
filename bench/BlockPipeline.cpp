// bench-links: BlockPipeline
// The block pipeline's stages against the raw work they wrap, in one run:
// the compressor stage against LZ4 called directly, the crypto store against
// EVP with one cipher context reused for every block, both with a
// concurrency of 1 and of all cores (0), and the memory cache's hit path
// against a plain hash-map lookup and memcpy. The raw baselines run on one
// thread: at all cores a stage is compared with one core's raw rate times
// the cores it was given (bytes per second per core).
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../tests/support/UnservedConfigManager.h"
#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "BlockStore/Pipeline/Compressor/BlockCompressor.h"
#include "BlockStore/Pipeline/Compressor/CompressorSettings.h"
#include "BlockStore/Pipeline/CryptoStore/CryptoStore.h"
#include "BlockStore/Pipeline/CryptoStore/CryptoStoreSettings.h"
#include "BlockStore/Pipeline/MemCache/MemCacheBlockStore.h"
#include "Crypto/IVGenerator.h"
#include "Platform/SecureString.h"

namespace {

constexpr size_t kBlockSize = 64 << 10;
constexpr size_t kBlocksPerRequest = 64;
const unsigned kCores = std::max(1u, std::thread::hardware_concurrency());

// Text-like data: words of a small vocabulary in seeded random order.
std::string TextLike(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"file ", "block ", "the ",   "store ", "version ", "key ", "value ",
                                       "node ", "hub ",   "cache ", "\n",     "0x1F ",    "path/"};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    text += kWords[random() % std::size(kWords)];
  }
  text.resize(size);
  return text;
}

const std::vector<std::string>& Plains() {
  static const std::vector<std::string> plains = [] {
    std::vector<std::string> texts;
    for (size_t i = 0; i < kBlocksPerRequest; ++i) {
      texts.push_back(TextLike(kBlockSize, static_cast<uint32_t>(i)));
    }
    return texts;
  }();
  return plains;
}

/// The configuration manager of the stages: their section with the given
/// concurrency, everything else the definitions' defaults.
class BenchConfigManager : public UnservedConfigManager {
 public:
  explicit BenchConfigManager(uint32_t concurrency) : concurrency_(concurrency) {}
  Config::SettingList RegisterActor(const std::string& name) override {
    const Config::SettingDefinitionList& definitions =
        name == "Compressor" ? Config::GetCompressionSettings() : Config::GetCryptoStoreSettings();
    Config::SettingList settings;
    for (const Config::SettingDefinition& definition : definitions) {
      settings.push_back(definition.name == "Concurrency" ? Config::Setting(name + ".Concurrency", concurrency_)
                                                          : Config::MakeDefaultSetting(definition));
    }
    return settings;
  }

 private:
  uint32_t concurrency_;
};

/// The bottom of the chain: takes every write and keeps nothing.
class NullStage : public CallableActor<BlockStore::BlockStoreBase> {
 public:
  void Put(BlockStore::PutRequest*) override {}
  std::vector<BlockStore::Block> Get(BlockStore::GetRequest*) override { return {}; }
  void Truncate(BlockStore::TruncateRequest*) override {}
  void Delete(const FileId&) override {}
  void FlushAll() override {}
  void Flush(const VecINodeIds&) override {}
};

/// One actor system per run, with one worker per core, and the stage under
/// test over the null stage.
class StageRun {
 public:
  StageRun(uint32_t concurrency, bool crypto)
      : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(kCores)) {
    BlockStore::BlockBuffer::SetBlockDataSize(kBlockSize);
    system_.CreateActorOf(system_.GetDispatcher(), "ClientConfigManager",
                          [concurrency] { return new BenchConfigManager(concurrency); });
    const ActorRef bottom = system_.CreateActorOf(system_.GetDispatcher(), "Bottom", [] { return new NullStage(); });
    if (crypto) {
      stage_ = system_.CreateActorOf(system_.GetDispatcher(), "CryptoStore", [bottom] {
        return new BlockStore::CryptoStore(std::make_shared<IVGenerator>(), bottom, nullptr);
      });
    } else {
      stage_ = system_.CreateActorOf(system_.GetDispatcher(), "Compressor",
                                     [bottom] { return new BlockStore::BlockCompressor(bottom, nullptr); });
    }
  }
  ~StageRun() { system_.Stop(std::chrono::seconds(30)); }

  void Put(BlockStore::PutRequest* request) { CallExternal(0, stage_, &BlockStore::BlockStoreBase::Put, request); }

 private:
  ActorSystem system_;
  ActorRef stage_;
};

BlockStore::PutRequest MakeRequest(bool withKey) {
  BlockStore::PutRequest request;
  request.id = BlockStore::ExtendedObjectId(FileId(1, 1));
  if (withKey) {
    request.key = SecureString(32, 'k');
  }
  for (size_t i = 0; i < kBlocksPerRequest; ++i) {
    request.blocks.emplace_back(static_cast<uint32_t>(i), BlockStore::BlockBuffer(Plains()[i]));
  }
  return request;
}

void RunStage(benchmark::State& state, bool crypto) {
  const auto concurrency = static_cast<uint32_t>(state.range(0));
  StageRun run(concurrency, crypto);
  for (auto _ : state) {
    state.PauseTiming();
    BlockStore::PutRequest request = MakeRequest(crypto);
    state.ResumeTiming();
    run.Put(&request);
    benchmark::DoNotOptimize(request.blocks.data());
  }
  const unsigned cores = concurrency == 0 ? kCores : concurrency;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlocksPerRequest * kBlockSize));
  state.counters["cores"] = cores;
}

void CompressorStage(benchmark::State& state) { RunStage(state, false); }
void CryptoStage(benchmark::State& state) { RunStage(state, true); }

// LZ4 on the same blocks into outputs of the blocks' size, one thread.
void RawLz4(benchmark::State& state) {
  std::vector<std::string> outputs(kBlocksPerRequest, std::string(kBlockSize, '\0'));
  for (auto _ : state) {
    for (size_t i = 0; i < kBlocksPerRequest; ++i) {
      const int length = LZ4_compress_fast(Plains()[i].data(), outputs[i].data(), static_cast<int>(kBlockSize),
                                           static_cast<int>(kBlockSize), 1);
      benchmark::DoNotOptimize(length);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlocksPerRequest * kBlockSize));
}

// AES-256-GCM on the same blocks, one context reused for all of them: only
// the vector changes from block to block.
void RawEvp(benchmark::State& state) {
  const std::string key(32, 'k');
  std::vector<std::string> outputs(kBlocksPerRequest, std::string(kBlockSize, '\0'));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  unsigned char iv[12] = {};
  unsigned char tag[16];
  uint64_t counter = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kBlocksPerRequest; ++i) {
      ++counter;
      std::memcpy(iv, &counter, sizeof(counter));
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      int written = 0;
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(outputs[i].data()), &written,
                        reinterpret_cast<const unsigned char*>(Plains()[i].data()), static_cast<int>(kBlockSize));
      int last = 0;
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(outputs[i].data()) + written, &last);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof(tag), tag);
      benchmark::DoNotOptimize(tag);
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlocksPerRequest * kBlockSize));
}

// A read of 16 blocks that the memory cache holds: the copies handed out.
constexpr uint32_t kHitBlocks = 16;

/// The stage below the memory cache for its first read: the blocks asked.
class SourceStage : public NullStage {
 public:
  std::vector<BlockStore::Block> Get(BlockStore::GetRequest* request) override {
    std::vector<BlockStore::Block> blocks;
    for (uint32_t i = request->interval.first; i < request->interval.end; ++i) {
      blocks.emplace_back(i, BlockStore::BlockBuffer(Plains()[i]));
    }
    return blocks;
  }
};

/// Runs the memory-cache stage's reads on an actor, as the file store does.
class CacheOwner : public CallableActor<BlockStore::BlockStoreBase> {
 public:
  explicit CacheOwner(std::shared_ptr<BlockStore::MemCacheBlockStore> store) : store_(std::move(store)) {}
  void Put(BlockStore::PutRequest*) override {}
  std::vector<BlockStore::Block> Get(BlockStore::GetRequest* request) override { return store_->Get(request); }
  void Truncate(BlockStore::TruncateRequest*) override {}
  void Delete(const FileId&) override {}
  void FlushAll() override {}
  void Flush(const VecINodeIds&) override {}

 private:
  std::shared_ptr<BlockStore::MemCacheBlockStore> store_;
};

void MemCacheHit(benchmark::State& state) {
  BlockStore::BlockBuffer::SetBlockDataSize(kBlockSize);
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(1));
  const ActorRef source = system.CreateActorOf(system.GetDispatcher(), "Source", [] { return new SourceStage(); });
  auto store = std::make_shared<BlockStore::MemCacheBlockStore>(source);
  store->ApplySettings({Config::Setting("FileStore.MemCacheSize", uint64_t{64} * kBlockSize)});
  const ActorRef owner =
      system.CreateActorOf(system.GetDispatcher(), "FileStore", [store] { return new CacheOwner(store); });
  const BlockStore::ExtendedObjectId id(FileId(2, 1));
  BlockStore::GetRequest fill;
  fill.id = id;
  fill.interval = {0, kHitBlocks};
  CallExternal(0, owner, &BlockStore::BlockStoreBase::Get, &fill);
  // From here on every read is a hit, which sends nothing below: the owner
  // is idle, and the reads run on this thread.
  for (auto _ : state) {
    BlockStore::GetRequest request;
    request.id = id;
    request.interval = {0, kHitBlocks};
    std::vector<BlockStore::Block> result = store->Get(&request);
    benchmark::DoNotOptimize(result.data());
  }
  if (store->GetPerformance().missBlocks != kHitBlocks) {
    state.SkipWithError("reads went below the memory cache");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHitBlocks * kBlockSize));
  system.Stop(std::chrono::seconds(30));
}

void HashMapAndMemcpy(benchmark::State& state) {
  std::unordered_map<uint64_t, std::string> map;
  for (uint32_t i = 0; i < kHitBlocks; ++i) {
    map.emplace(i, Plains()[i]);
  }
  std::vector<std::string> result(kHitBlocks, std::string(kBlockSize, '\0'));
  for (auto _ : state) {
    for (uint32_t i = 0; i < kHitBlocks; ++i) {
      const std::string& block = map.find(i)->second;
      std::memcpy(result[i].data(), block.data(), block.size());
    }
    benchmark::DoNotOptimize(result.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHitBlocks * kBlockSize));
}

}  // namespace

BENCHMARK(RawLz4)->UseRealTime();
BENCHMARK(CompressorStage)->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(RawEvp)->UseRealTime();
BENCHMARK(CryptoStage)->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(HashMapAndMemcpy)->UseRealTime();
BENCHMARK(MemCacheHit)->UseRealTime();

BENCHMARK_MAIN();
