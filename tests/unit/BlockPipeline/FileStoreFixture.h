// The top of a file store's block chain as the file store actor holds it:
// the prefetching stage over the memory-cache stage, both plain objects run
// on one actor, over the bottom stage in place of the stages below.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "BlockStore/Pipeline/MemCache/MemCacheBlockStore.h"
#include "BlockStore/Pipeline/Prefetching/BlockStorePrefetcher.h"
#include "ManualClock.h"
#include "unit/BlockPipeline/PipelineTestSupport.h"
#include "TestDeadline.h"

namespace PipelineTest {

/// What the tests do on the file store actor besides the block calls.
class FileStoreProbe {
 public:
  virtual ~FileStoreProbe() = default;
  virtual void ApplyFileStoreSettings(const Config::SettingList& settings) = 0;
  virtual void SetMaxPrefetchRequests(uint32_t requests) = 0;
  virtual BlockStore::PrefetcherPerformance GetPrefetcherPerformance() = 0;
  virtual void SetPrefetchEnabled(bool enabled) = 0;
  virtual void SetFileSystem(ActorRef fileSystem) = 0;
  virtual void SetCacheAvailable(bool available) = 0;
  virtual BlockStore::PrefetcherInfo GetPrefetcherInfo() = 0;
  /// What the file store does while it stops.
  virtual void StopFetches() = 0;
  /// The file store's two-step read: the cached head, then the rest.
  virtual std::vector<BlockStore::Block> TwoStepGet(BlockStore::GetRequest* request) = 0;
  /// What the file store does when another node's change of files comes in.
  virtual void DropCachedFiles(const VecINodeIds& ids) = 0;
};

/// Stands in for the file store actor: it owns both stages and forwards to
/// them, as the file store does for its own reads and for other actors.
class TestFileStore : public CallableActor<BlockStore::BlockStoreBase, BlockStore::Fetcher,
                                           BlockStore::MemCacheControl, FileStoreProbe> {
 public:
  TestFileStore(ActorRef downstream, TimeSourcePtr time)
      : downstream_(std::move(downstream)), time_(std::move(time)) {}

  void OnStart() override {
    CallableActor::OnStart();
    memCache_ = std::make_unique<BlockStore::MemCacheBlockStore>(downstream_);
    prefetcher_ = std::make_unique<BlockStore::BlockStorePrefetcher>(GetSelf().lock(), memCache_.get(), time_);
  }
  void OnStop() override {
    prefetcher_->AwaitFetchIos();
    memCache_->StopCache();
    CallableActor::OnStop();
  }

  void Put(BlockStore::PutRequest* request) override { prefetcher_->Put(request); }
  std::vector<BlockStore::Block> Get(BlockStore::GetRequest* request) override { return prefetcher_->Get(request); }
  void Truncate(BlockStore::TruncateRequest* request) override { prefetcher_->Truncate(request); }
  void Delete(const FileId& id) override { prefetcher_->Delete(id); }
  void FlushAll() override { prefetcher_->FlushAll(); }
  void Flush(const VecINodeIds& ids) override { prefetcher_->Flush(ids); }

  void Fetch(const BlockStore::GetRequest& request, Callback callback) override {
    prefetcher_->Fetch(request, std::move(callback));
  }
  void FetchAsync(const BlockStore::GetRequest& request, Callback callback) override {
    prefetcher_->FetchAsync(request, std::move(callback));
  }

  BlockStore::MemCachePerformance GetPerformance() override { return memCache_->GetPerformance(); }
  void SetEnabled(bool enable) override { memCache_->SetEnabled(enable); }

  void ApplyFileStoreSettings(const Config::SettingList& settings) override { memCache_->ApplySettings(settings); }
  void SetMaxPrefetchRequests(uint32_t requests) override { prefetcher_->SetMaxPrefetchRequests(requests); }
  BlockStore::PrefetcherPerformance GetPrefetcherPerformance() override { return prefetcher_->GetPerformance(); }
  void SetPrefetchEnabled(bool enabled) override { prefetcher_->SetEnabled(enabled); }
  void SetFileSystem(ActorRef fileSystem) override { prefetcher_->SetFileSystemActor(std::move(fileSystem)); }
  void SetCacheAvailable(bool available) override { prefetcher_->SetCacheAvailable(available); }
  BlockStore::PrefetcherInfo GetPrefetcherInfo() override { return prefetcher_->GetInfo(); }
  void StopFetches() override { prefetcher_->AwaitFetchIos(); }
  void DropCachedFiles(const VecINodeIds& ids) override { memCache_->InvalidateCachedFiles(ids); }
  std::vector<BlockStore::Block> TwoStepGet(BlockStore::GetRequest* request) override {
    BlockStore::CachedResult cached = prefetcher_->GetCached(request);
    std::vector<BlockStore::Block> result;
    for (const BlockStore::Block* block : cached.blocks) {
      result.push_back(*block);
    }
    if (!cached.blocks.empty()) {
      prefetcher_->NotifyCacheHit(*request, cached);
    }
    if (cached.remainder != nullptr) {
      std::vector<BlockStore::Block> fetched = prefetcher_->FetchAndFillCache(cached.remainder.get());
      for (BlockStore::Block& block : fetched) {
        result.push_back(std::move(block));
      }
    }
    return result;
  }

 private:
  ActorRef downstream_;
  TimeSourcePtr time_;
  std::unique_ptr<BlockStore::MemCacheBlockStore> memCache_;
  std::unique_ptr<BlockStore::BlockStorePrefetcher> prefetcher_;
};

class FileStoreFixture : public ::testing::Test {
 protected:
  FileStoreFixture() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4)) {
    BlockStore::BlockBuffer::SetBlockDataSize(kBlockSize);
    bottom_ = system_.CreateActorOf(system_.GetDispatcher(), "DataCache",
                                    [state = bottomState_] { return new BottomStage(state); });
    fileStore_ = system_.CreateActorOf(system_.GetDispatcher(), "FileStore", [bottom = bottom_, clock = clock_] {
      return new TestFileStore(bottom, clock);
    });
  }
  ~FileStoreFixture() override { system_.Stop(test_support::kDeadline); }

  /// Stores blocks [0, count) of the file in the bottom stage.
  void StoreBelow(const FileId& id, uint32_t count, size_t size = 1000) {
    for (uint32_t index = 0; index < count; ++index) {
      bottomState_->Store(id, MakeDataBlock(index, size, true));
    }
  }
  void ApplySettings(const Config::SettingList& settings) {
    CallExternal(0, fileStore_, &FileStoreProbe::ApplyFileStoreSettings, settings);
  }
  std::vector<BlockStore::Block> Read(BlockStore::GetRequest* request) {
    return CallExternal(0, fileStore_, &BlockStore::BlockStoreBase::Get, request);
  }
  BlockStore::MemCachePerformance MemCounters() {
    return CallExternal(0, fileStore_, &BlockStore::MemCacheControl::GetPerformance);
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<BottomState> bottomState_ = std::make_shared<BottomState>();
  ActorSystem system_;
  ActorRef bottom_;
  ActorRef fileStore_;
};

}  // namespace PipelineTest
