// The engine over the real log store (on the in-memory object store and a
// metadata store on LMDB): written blocks reach object storage through the
// write-back, pages whose layout commit failed stay dirty until a later
// flush stores them, and the versions the log store keeps tell the cache
// which of its pages are out of date.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <list>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/DataCache/CacheUpdater.h"
#include "BlockStore/DataCache/InvalidationIntervalsRequest.h"
#include "CacheFixture.h"
#include "LogStoreTestSupport.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"
#include "Telemetry/MakeTelemetryClient.h"
#include "Telemetry/V6/TelemetryClientBase.h"

namespace {

using BlockStore::BlockInterval;
using BlockStore::Cache;
using BlockStore::CacheStatistics;
using datacache_test::DiskCache;

const FileId kFile = FileId(11, logstore_test::kNode);

std::string Text(uint32_t block, char tag) { return std::string(1, tag) + " block " + std::to_string(block); }

class CacheOverLogStoreTest : public datacache_test::CacheFixtureOn<logstore_test::LogStoreFixture> {
 protected:
  void SetUp() override {
    Start();
    backend = log_;
    EnsureFile(kFile);
    Make(DiskCache(64));
    ASSERT_TRUE(Open());
  }

  void Write(const std::vector<uint32_t>& blocks, char tag) {
    InCache([&](Cache& cache) {
      BlockStore::PutRequest put;
      put.id = BlockStore::ExtendedObjectId(kFile);
      for (uint32_t block : blocks) {
        // As the file store writes: each block carries the change to the
        // file's metadata that the write-back applies once it is uploaded.
        BlockStore::Block written = logstore_test::MakeBlock(block, Text(block, tag));
        FileMetadataOperation change;
        change.blockSize = change.fileSize = (block + 1) * logstore_test::kBlockSize;
        written.SetMetadataAttribute(change);
        put.blocks.push_back(std::move(written));
      }
      cache.Update(&put);
    });
  }

  std::vector<std::string> Retrieve(BlockInterval interval) {
    std::vector<std::string> texts;
    InCache([&](Cache& cache) {
      BlockStore::GetRequest get;
      get.id = BlockStore::ExtendedObjectId(kFile);
      get.interval = interval;
      for (const BlockStore::Block& block : cache.Retrieve(&get)) {
        texts.push_back(logstore_test::TextOf(block));
      }
    });
    return texts;
  }
};

TEST_F(CacheOverLogStoreTest, AFlushWritesEveryDirtyBlockBackToTheLogStore) {
  Write({0, 1, 2, 3, 4}, 'a');
  InCache([](Cache& cache) {
    EXPECT_GT(cache.GetMapper().GetDirtyBytes(), 0);
    cache.FlushAll();
    EXPECT_EQ(cache.GetMapper().GetDirtyBytes(), 0);
    EXPECT_EQ(cache.GetStatistics().counters[CacheStatistics::kTotalBackendWrites], 5u);
  });

  const std::map<uint32_t, std::string> stored = Read(kFile, 5);
  ASSERT_EQ(stored.size(), 5u);
  for (const auto& [block, text] : stored) {
    EXPECT_EQ(text, Text(block, 'a'));
  }
  // Written back, the pages are clean and still serve reads.
  EXPECT_EQ(Retrieve({0, 5}),
            (std::vector<std::string>{Text(0, 'a'), Text(1, 'a'), Text(2, 'a'), Text(3, 'a'), Text(4, 'a')}));
}

TEST_F(CacheOverLogStoreTest, AFlushWhileBackendWritesAreDisabledFailsAndKeepsThePagesDirty) {
  Write({0, 1}, 'a');
  InCache([](Cache& cache) {
    cache.DisableBackendWrites();
    const int64_t dirty = cache.GetMapper().GetDirtyBytes();
    EXPECT_THROW(cache.FlushAll(), std::exception);
    EXPECT_EQ(cache.GetMapper().GetDirtyBytes(), dirty);
    cache.EnableBackendWrites(cache.GetSettings());
    cache.FlushAll();
    EXPECT_EQ(cache.GetMapper().GetDirtyBytes(), 0);
  });
  EXPECT_EQ(Read(kFile, 2).size(), 2u);
}

TEST_F(CacheOverLogStoreTest, TheStaleIntervalsAreTheCachedBlocksWhoseVersionChangedBelow) {
  for (uint32_t block : {3U, 4U, 5U, 9U}) {
    Put(kFile, block, Text(block, 'a'));
  }
  // Read through the cache: the pages keep the versions the log store gave.
  EXPECT_EQ(Retrieve({3, 6}), (std::vector<std::string>{Text(3, 'a'), Text(4, 'a'), Text(5, 'a')}));
  EXPECT_EQ(Retrieve({9, 10}), (std::vector<std::string>{Text(9, 'a')}));
  std::list<BlockInterval> stale;
  InCache([&](Cache& cache) { stale = BlockStore::InvalidationIntervalsRequest::AwaitGet(&cache, kFile); });
  EXPECT_TRUE(stale.empty());
  // Another writer changes blocks 4, 5 and 9 below the cache.
  for (uint32_t block : {4U, 5U, 9U}) {
    Put(kFile, block, Text(block, 'b'));
  }
  InCache([&](Cache& cache) { stale = BlockStore::InvalidationIntervalsRequest::AwaitGet(&cache, kFile); });
  EXPECT_EQ(stale, (std::list<BlockInterval>{{4, 6}, {9, 10}}));
  // An object the cache holds nothing of asks nothing.
  InCache([&](Cache& cache) {
    EXPECT_TRUE(
        BlockStore::InvalidationIntervalsRequest::AwaitGet(&cache, FileId(12, logstore_test::kNode)).empty());
  });
}

// The recovery tells the telemetry client that it started and how it ended,
// without waiting for it.
TEST_F(CacheOverLogStoreTest, ARecoveryReportsItsStatusAndDurationToTheTelemetryClient) {
  const ActorRef telemetry = system_.CreateActorOf(system_.GetDispatcher(), "TelemetryClient", [this] {
    return MakeTelemetryClient(KelsumVersion::V11, logstore_test::kNode, meta_, meta_, true);
  });
  Close();
  // What a killed process leaves: the data file marked open.
  BlockStore::CacheFileHeader header = ReadHeader();
  header.closed = BlockStore::CacheFileHeader::kOpenMark;
  const std::string bytes = header.Encode();
  std::fstream(DataFilePath(), std::ios::in | std::ios::out | std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Make(DiskCache(64));
  ASSERT_TRUE(Open());
  const std::vector<V6::TelemetryKey> keys = {{"DataCache.Recovery.Status", logstore_test::kNode},
                                              {"DataCache.Recovery.ElapsedSeconds", logstore_test::kNode}};
  std::vector<V6::TelemetryRecord> records;
  // The records are written by the client's own calls; a bounded number of
  // round trips to it sees them land.
  for (int attempt = 0; attempt < 1000 && records.size() < 2; ++attempt) {
    records = CallExternal(0, telemetry, &V6::TelemetryClientBase::GetRecords, keys);
    if (records.size() == 2 && records[0].value.Get(0).TextAsString() != "Completed") {
      records.clear();
    }
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].value.Get(0).TextAsString(), "Completed");
  EXPECT_EQ(records[1].value.Get(0).TextAsString(), "0");
}

}  // namespace

namespace {

// The pages of one file upload at once; the later ones finish first and
// their writes hand their layouts to the first, whose commit then fails for
// want of room in the metadata store. None of the pages is stored: all stay
// dirty, and the next flush stores them.
class CacheOverFailingCommitTest : public CacheOverLogStoreTest {
 protected:
  void SetUp() override {
    // The log store's directory; the fixture's own is the cache's.
    lmdb_ = StoreActorsTest::OpenTupleLmdb(logstore_test::LogStoreFixture::dir_.Path() / "meta");
    writes_ = std::make_shared<logstore_test::FailingWrites>(lmdb_);
    StartMetaStoreOver(writes_);
    StartMemoryStore();
    gate_ = system_.CreateActorOf(system_.GetDispatcher(), "Gate",
                                  [this] { return new logstore_test::GatedUploadStore(objects_); });
    StartLogStore(gate_);
    backend = log_;
    EnsureFile(kFile);
    Make(DiskCache(64));
    ASSERT_TRUE(Open());
  }

  int Parked() { return CallExternal(0, gate_, &logstore_test::UploadGate::Parked); }
  void Release(int upload) { CallExternal(0, gate_, &logstore_test::UploadGate::Release, upload, false); }

  std::shared_ptr<logstore_test::FailingWrites> writes_;
  ActorRef gate_;
};

TEST_F(CacheOverFailingCommitTest, PagesWhoseLayoutsWentWithAFailedCommitStayDirtyAndTheNextFlushStoresThem) {
  constexpr int kPages = 3;
  Write({0, 1, 2}, 'a');
  int64_t dirty = 0;
  InCache([&](Cache& cache) { dirty = cache.GetMapper().GetDirtyBytes(); });
  ASSERT_GT(dirty, 0);
  std::future<void> flush = std::async(
      std::launch::async, [this] { InCache([](Cache& cache) { EXPECT_THROW(cache.FlushAll(), IoException); }); });
  const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
  while (Parked() < kPages) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the pages' uploads did not start together";
  }
  for (int upload = kPages - 1; upload > 0; --upload) {
    Release(upload);
  }
  while (CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance).pendingCompletionWrites <
         static_cast<uint64_t>(kPages - 1)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the later uploads did not wait for the first";
  }
  writes_->SetFailing(true);
  Release(0);
  flush.get();
  writes_->SetFailing(false);
  InCache([&](Cache& cache) { EXPECT_EQ(cache.GetMapper().GetDirtyBytes(), dirty); });
  EXPECT_TRUE(Read(kFile, kPages).empty());
  // The next flush uploads the pages again (a pass of the write-back's own
  // may have started some already); every upload is let through.
  std::future<void> retry =
      std::async(std::launch::async, [this] { InCache([](Cache& cache) { cache.FlushAll(); }); });
  int released = kPages;
  while (retry.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline + test_support::kDeadline) << "the retry did not end";
    for (const int parked = Parked(); released < parked; ++released) {
      Release(released);
    }
  }
  retry.get();
  InCache([](Cache& cache) { EXPECT_EQ(cache.GetMapper().GetDirtyBytes(), 0); });
  std::map<uint32_t, std::string> expected;
  for (uint32_t block = 0; block < kPages; ++block) {
    expected[block] = Text(block, 'a');
  }
  EXPECT_EQ(Read(kFile, kPages), expected);
}

}  // namespace
