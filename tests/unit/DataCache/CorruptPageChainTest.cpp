// Bytes of a cached page changed behind the cache's back where the cache's
// own check cannot see it (the data, not the tag): the crypto store above
// the cache finds its tag failing, has the block invalidated in the cache and
// reads it again, so the reader gets the block as written, fetched again
// from the log store, and never the changed bytes. The engine runs on the actor that
// serves the block calls of the stage above, as the cache actor does.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/CallableActor.h"
#include "BlockStore/Interface/BlockStoreInvalidate.h"
#include "BlockStore/Pipeline/CryptoStore/CryptoStore.h"
#include "Crypto/IVGenerator.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"
#include "UnservedConfigManager.h"
#include "unit/DataCache/DataPathFixture.h"

namespace {

using BlockStore::Block;
using datacache_test::DataPathFixture;
using datacache_test::TextOf;

const FileId kFile(70, 1);

/// The block calls of the stage above, served by the engine on this actor;
/// the fixture's work runs here too, so the engine lives on one actor.
class CacheStage final
    : public CallableActor<callable_test::Runner, BlockStore::BlockStoreBase, BlockStore::BlockStoreInvalidate> {
 public:
  explicit CacheStage(std::shared_ptr<BlockStore::Cache>* cache) : cache_(cache) {}

  void Run(std::function<void()> work) override { work(); }
  void Put(BlockStore::PutRequest* request) override { (*cache_)->Update(request); }
  std::vector<Block> Get(BlockStore::GetRequest* request) override { return (*cache_)->Retrieve(request); }
  void Truncate(BlockStore::TruncateRequest* request) override { (*cache_)->Truncate(request); }
  void Delete(const FileId& /*id*/) override {}
  void FlushAll() override { (*cache_)->FlushAll(); }
  void Flush(const VecINodeIds& ids) override { (*cache_)->Flush(ids); }
  void InvalidateRange(const FileId& id, BlockStore::Interval<unsigned int> interval, bool /*rangeOnly*/) override {
    (*cache_)->InvalidateRange(id, interval, BlockStore::CacheBase::InvalidationStrategy::RemoveAll);
  }

 private:
  std::shared_ptr<BlockStore::Cache>* cache_;
};

/// The crypto store's settings: its concurrency as the default leaves it
/// (0: one per hardware thread).
class DefaultSettings final : public UnservedConfigManager {
 public:
  Config::SettingList RegisterActor(const std::string& name) override {
    return {Config::Setting(name + ".Concurrency", uint32_t{0})};
  }
};

class CorruptPageChainTest : public DataPathFixture {
 protected:
  void SetUp() override {
    runner_ = system_.CreateActorOf(system_.GetDispatcher(), "Cache", [this] { return new CacheStage(&cache_); });
    settings_ =
        system_.CreateActorOf(system_.GetDispatcher(), "ClientConfigManager", [] { return new DefaultSettings(); });
    crypto_ = system_.CreateActorOf(system_.GetDispatcher(), "CryptoStore", [stage = runner_] {
      return new BlockStore::CryptoStore(std::make_shared<IVGenerator>(), stage, stage);
    });
    Options options;
    options.pages = 40;
    OpenOverBackend(options);
    EnsureFile(kFile);
  }

  std::vector<Block> GetThroughCrypto(uint32_t first, uint32_t end, std::vector<uint8_t>* sources = nullptr) {
    BlockStore::GetRequest get;
    get.id = BlockStore::ExtendedObjectId(kFile);
    get.interval = {first, end};
    get.key = key_;
    std::vector<Block> blocks = CallExternal(0, crypto_, &BlockStore::BlockStoreBase::Get, &get);
    if (sources != nullptr) {
      *sources = get.blockSources;
    }
    return blocks;
  }

  ActorRef settings_;
  ActorRef crypto_;
  const SecureString key_ = SecureString(32, 'k');
};

TEST_F(CorruptPageChainTest, ChangedDataFailsTheTagAboveAndIsFetchedAgainFromTheLogStore) {
  BlockStore::PutRequest put;
  put.id = BlockStore::ExtendedObjectId(kFile);
  put.key = key_;
  for (uint32_t i = 0; i < 3; ++i) {
    Block block(i, BlockStore::BlockBuffer("plain text of block " + std::to_string(i)));
    const uint64_t size = (uint64_t{i} + 1) * datacache_test::kBlockDataSize;
    block.SetMetadataAttribute(FileMetadataOperation(1, 2, size, size, TieringData{}));
    put.blocks.push_back(std::move(block));
  }
  CallExternal(0, crypto_, &BlockStore::BlockStoreBase::Put, &put);
  InCache([](BlockStore::Cache& cache) { cache.FlushAll(); });
  ASSERT_EQ(BackendRead(kFile, 3).size(), 3u) << "the blocks are in the log store";

  const BlockStore::PageDescriptor page = PagesOf(kFile, {1, 2}).at(0);
  OverwritePage(page.pageId, BlockStore::BlockBuffer::kAuxBufferSize + 2, "XYZ");
  // The changed bytes never reach the reader: the crypto store has the
  // block dropped from the cache and reads it again, from the log store.
  std::vector<uint8_t> sources;
  const std::vector<Block> first = GetThroughCrypto(0, 3, &sources);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(TextOf(first[1]), "plain text of block 1");
  EXPECT_EQ(TextOf(first[0]), "plain text of block 0");
  EXPECT_EQ(TextOf(first[2]), "plain text of block 2");
  EXPECT_EQ(sources, (std::vector<uint8_t>{1, 0, 1})) << "only the changed block came from the log store";

  const std::vector<Block> again = GetThroughCrypto(0, 3, &sources);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(TextOf(again[1]), "plain text of block 1");
  EXPECT_EQ(sources, (std::vector<uint8_t>{1, 1, 1})) << "the block fetched again is cached again";
}

}  // namespace
