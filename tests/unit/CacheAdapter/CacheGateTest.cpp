/*
 * Checks how the cache actor orders a disable or an invalidation against a read that is still
 * running. To keep a read running for as long as a test wants, HoldStage sits between the cache
 * and the log store and parks a chosen number of reads on a semaphore. A test starts a held read,
 * sends the competing call while the read is parked, looks at the state in between, and then opens
 * the gate and collects the results. The sequence depends on the read having arrived at the stage
 * first, which StartHeldRead ensures by polling.
 */
#include <future>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "Actors/Semaphore.h"
#include "BlockStore/CacheAdapter/CacheAdapter.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "ThrownBy.h"
#include "unit/CacheAdapter/AdapterFixture.h"

namespace adapter_test {
namespace {

using BlockStore::CacheControl;

const FileId kFile(17, 1);

/// Lets the test hold reads on their way to the log store.
class HoldControl {
 public:
  virtual ~HoldControl() = default;
  /// The next `count` reads park until Open lets them on.
  virtual void HoldNextReads(int count) = 0;
  virtual void Open(int count) = 0;
  virtual int Parked() = 0;
};

/// A stage between the cache and the log store that passes every call on,
/// and parks the reads the test asks it to hold.
class HoldStage : public CallableActor<BlockStore::BlockStoreBase, BlockStore::BlockStoreAux,
                                       BlockStore::InvalidationSource, HoldControl> {
 public:
  explicit HoldStage(ActorRef below) : below_(std::move(below)) {}

  // Calls the same method on the actor below at the priority of the call being served and waits
  // for its answer. decltype(auto) hands back whatever that method returns, so void calls and
  // reads share this one path.
  template <typename M, typename... Args>
  decltype(auto) Forward(M method, Args&&... args) {
    return AwaitCall(*this, GetCurrentPriority(), below_, method, std::forward<Args>(args)...);
  }

  void Put(BlockStore::PutRequest* request) override { Forward(&BlockStore::BlockStoreBase::Put, request); }
  // With held_ at 1, a read lowers it to 0, raises parked_ to 1 and waits; Open(1) lets it on,
  // parked_ falls back to 0 and the read goes below. parked_ has to be raised before Acquire, or a
  // waiting read could not be seen. While it waits, the actor still answers Parked and Open.
  std::vector<BlockStore::Block> Get(BlockStore::GetRequest* request) override {
    if (held_ > 0) {
      --held_;
      ++parked_;
      gate_.Acquire(1);
      --parked_;
    }
    return Forward(&BlockStore::BlockStoreBase::Get, request);
  }
  void Truncate(BlockStore::TruncateRequest* request) override {
    Forward(&BlockStore::BlockStoreBase::Truncate, request);
  }
  void Delete(const FileId& id) override { Forward(&BlockStore::BlockStoreBase::Delete, id); }
  void FlushAll() override { Forward(&BlockStore::BlockStoreBase::FlushAll); }
  void Flush(const VecINodeIds& ids) override { Forward(&BlockStore::BlockStoreBase::Flush, ids); }
  void GetBlockVersions(BlockStore::BlockVersionRequest* request) override {
    Forward(&BlockStore::BlockStoreAux::GetBlockVersions, request);
  }
  void SetInvalidationObserver(ActorRefWeak observer) override {
    Forward(&BlockStore::InvalidationSource::SetInvalidationObserver, observer);
  }

  // Requests add up: holding one read twice parks the next two.
  void HoldNextReads(int count) override { held_ += count; }
  // The count must not be negative, as the cast would turn it into a huge number of passes.
  void Open(int count) override { gate_.Release(static_cast<uint64_t>(count)); }
  int Parked() override { return parked_; }

 private:
  ActorRef below_;
  // Starts without passes, so a held read waits until Open is called. Reads that are not held do
  // not touch it.
  Semaphore gate_{this, 0};
  int held_ = 0;
  int parked_ = 0;
};

class CacheGateTest : public AdapterFixture {
 protected:
  // Builds the actors itself instead of calling MakeAdapter, because the cache has to be placed on
  // top of the hold stage. hold_ must be created first, since the cache's factory function reads
  // it.
  CacheGateTest() {
    Configure("Size", 1u);
    Configure("PageIndexFlushInterval", 0u);
    Configure("UploadDelay", 3600000u);
    hold_ = system_.CreateActorOf(system_.GetDispatcher(), "Hold", [this] { return new HoldStage(log_); });
    adapter_ = system_.CreateActorOf(system_.GetDispatcher(), "DataCache", [this] {
      return BlockStore::CreateCacheAdapter(hold_, nullptr, manager_, Client(), {},
                                            BlockStore::CacheResetPolicy::Keep, false)
          .release();
    });
    StartWithFileStore();
    CallExternal(0, fileNodes_, &FileStore::FileNodeManagerBase::Create, kFile);
    EnsureFile(kFile);
    BlockStore::PutRequest below = MakePut(kFile, {"zero", "one"});
    for (BlockStore::Block& block : below.blocks) {
      block.RemoveMetadataAttribute();
    }
    // The blocks go straight into the log store, so the cache holds no pages of the file and its
    // first read has to go below, where it can be held.
    PutThrough(log_, &below);
  }
  ~CacheGateTest() override {
    // Whatever a failed test left parked goes on.
    CallExternal(0, hold_, &HoldControl::Open, 16);
  }

  /// A read of the file through the cache that the stage below holds.
  std::future<std::vector<BlockStore::Block>> StartHeldRead(BlockStore::GetRequest* request) {
    // This call returns before the read is sent, so the stage is ready to hold it when it arrives.
    // The request is passed by pointer and must outlive the returned future.
    CallExternal(0, hold_, &HoldControl::HoldNextReads, 1);
    request->id = BlockStore::ExtendedObjectId(kFile);
    request->interval = {0, 2};
    std::future<std::vector<BlockStore::Block>> read =
        MakeExternalCall(0, adapter_, &BlockStore::BlockStoreBase::Get, request);
    // Each question is one round trip to the stage: the loop ends as soon
    // as the read has arrived there.
    while (CallExternal(0, hold_, &HoldControl::Parked) == 0) {
    }
    return read;
  }

  ActorRef hold_;
};

TEST_F(CacheGateTest, ADisableWaitsForARunningReadAndRefusesTheCallsThatArriveMeanwhile) {
  BlockStore::GetRequest request;
  std::future<std::vector<BlockStore::Block>> read = StartHeldRead(&request);
  std::future<void> disable =
      MakeExternalCall(0, adapter_, &CacheControl::DisableCache, CacheControl::FlushPolicy::NoFlush);
  // Delivered after the disable, which has stopped admitting calls and waits
  // for the read inside.
  BlockStore::GetRequest late;
  late.id = BlockStore::ExtendedObjectId(kFile);
  late.interval = {0, 1};
  // The refusal comes back while the first read is still parked: a late call fails at once and
  // does not queue behind the disable.
  const Thrown refused =
      ThrownBy<CacheStoppedException>([&] { CallExternal(0, adapter_, &BlockStore::BlockStoreBase::Get, &late); });
  EXPECT_EQ(refused.message, "Cache stopping.");
  EXPECT_EQ(refused.extras,
            (std::vector<std::string>{"All IO calls will be rejected during cache enable/disable."}));
  // A zero wait merely polls. The disable was delivered before the refused call, so a timeout
  // means that it is waiting, not that it has not begun.
  EXPECT_EQ(disable.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  CallExternal(0, hold_, &HoldControl::Open, 1);
  // The read that was inside before the disable is served in full, with its data, and is not cut
  // off.
  const std::vector<BlockStore::Block> blocks = read.get();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(TextOf(blocks[1]), "one");
  disable.get();
  EXPECT_FALSE(CallExternal(0, adapter_, &CacheControl::GetCacheInfo).enabled);
  // The new gate admits calls again.
  EXPECT_EQ(GetThrough(adapter_, kFile, 2).size(), 2u);
}

TEST_F(CacheGateTest, AnInvalidationThatOvertakesAReadIsQueuedAgainWhenTheReadEnds) {
  LogCapture log("DataCache");
  BlockStore::GetRequest request;
  std::future<std::vector<BlockStore::Block>> read = StartHeldRead(&request);
  // The range covers the whole file and is sent while the read is parked, so the blocks that read
  // brings back may already be out of date when they arrive.
  CallExternal(0, adapter_, &BlockStore::BlockStoreInvalidate::InvalidateRange, kFile,
               BlockStore::Interval<unsigned int>{0, 0xFFFFFFFFu}, false);
  // Nothing is queued yet, because the follow-up belongs to the end of the read and the read is
  // still held.
  EXPECT_EQ(log.Count("Scheduling an invalidation for "), 0);
  CallExternal(0, hold_, &HoldControl::Open, 1);
  ASSERT_EQ(read.get().size(), 2u);
  const std::vector<std::string> lines = log.Matching("Scheduling an invalidation for ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(boost::lexical_cast<std::string>(kFile) + " after Get completion"), std::string::npos)
      << lines[0];
  // A read served from the pages alone queues nothing.
  CallExternal(0, adapter_, &BlockStore::CacheInvalidationControl::AwaitFileInvalidations,
               std::vector<FileId>{kFile});
  // Reads the file once more after the invalidation has been dealt with, so that its pages are in
  // the cache for the read further down.
  ASSERT_EQ(GetThrough(adapter_, kFile, 2).size(), 2u);
  // Drops the line from the first half, which would otherwise spoil the count of 0 at the end.
  log.Clear();
  CallExternal(0, adapter_, &BlockStore::BlockStoreInvalidate::InvalidateRange, kFile,
               BlockStore::Interval<unsigned int>{0, 0xFFFFFFFFu}, false);
  ASSERT_EQ(GetThrough(adapter_, kFile, 2).size(), 2u);
  EXPECT_EQ(log.Count("Scheduling an invalidation for "), 0);
}

}  // namespace
}  // namespace adapter_test
