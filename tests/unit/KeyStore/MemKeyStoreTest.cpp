#include "KeyStore/MemKeyStore/MemKeyStore.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "KeyStore/Common/DefaultKeyComparator.h"
#include "KeyStoreTestSupport.h"

namespace {

using keystore_test::Bytes;
using keystore_test::ForwardKeys;
using keystore_test::GetText;
using keystore_test::Text;
using Strings = std::vector<std::string>;

class MemKeyStoreTest : public ::testing::Test {
 protected:
  MemKeyStore store_{std::make_shared<DefaultKeyComparator>()};
};

TEST_F(MemKeyStoreTest, ReadsReportMissingAndEmptyKeysAlike) {
  MutableBuffer buffer;
  EXPECT_EQ(MessageOf<std::out_of_range>([&] { store_.Get(Bytes("a"), &buffer, nullptr); }), "Key not found.");
  EXPECT_EQ(MessageOf<std::out_of_range>([&] { store_.Get(MemRange(), &buffer, nullptr); }), "Key not found.");
  EXPECT_FALSE(store_.Exists(MemRange(), nullptr));
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { store_.Put(MemRange(), Bytes("v")); }), "Key cannot be empty.");
  const KeyStoreStats stats = store_.GetCounters();
  EXPECT_EQ(stats.puts, 0u);
  EXPECT_EQ(stats.commits, 0u);
}

TEST_F(MemKeyStoreTest, CountersFollowPutsDeletesAndBatches) {
  store_.Put(Bytes("x"), Bytes("1"));
  store_.Delete(Bytes("never-stored"));
  std::shared_ptr<WriteBatch> batch = store_.CreateWriteBatch();
  batch->Put(Bytes("a"), Bytes("1"));
  batch->Put(Bytes("b"), Bytes("2"));
  batch->Delete(Bytes("a"));
  EXPECT_EQ(batch->GetSize(), 2u);
  store_.CommitWrites(batch);

  EXPECT_FALSE(store_.Exists(Bytes("a"), nullptr));
  EXPECT_TRUE(store_.Exists(Bytes("b"), nullptr));
  const KeyStoreStats stats = store_.GetCounters();
  EXPECT_EQ(stats.puts, 1u + 2u);
  EXPECT_EQ(stats.deletes, 1u + 1u);
  EXPECT_EQ(stats.commits, 1u + 1u + 1u);
  EXPECT_FALSE(stats.lmdbStats.has_value());
  EXPECT_EQ(store_.GetStats(), KeyStoreSummaryStats{});
}

TEST_F(MemKeyStoreTest, CommittedBatchKeepsEntriesAndAppliesThemAgain) {
  std::shared_ptr<WriteBatch> batch = store_.CreateWriteBatch();
  batch->Put(Bytes("a"), Bytes("1"));
  store_.CommitWrites(batch);
  store_.Delete(Bytes("a"));
  EXPECT_EQ(batch->GetSize(), 1u);
  store_.CommitWrites(batch);
  EXPECT_EQ(GetText(store_, "a"), "1");
}

TEST_F(MemKeyStoreTest, BatchWithEmptyKeyChangesNothing) {
  store_.Put(Bytes("keep"), Bytes("1"));
  std::shared_ptr<WriteBatch> batch = store_.CreateWriteBatch();
  batch->Delete(Bytes("keep"));
  batch->Put(MemRange(), Bytes("bad"));
  batch->Put(Bytes("z"), Bytes("2"));
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { store_.CommitWrites(batch); }), "Key cannot be empty.");
  EXPECT_EQ(ForwardKeys(store_, "", ""), Strings{"keep"});
  EXPECT_EQ(store_.GetCounters().commits, 1u);
}

TEST_F(MemKeyStoreTest, OpenSnapshotsAreCounted) {
  auto first = store_.CreateSnapshot();
  auto second = store_.CreateSnapshot();
  EXPECT_EQ(store_.GetCounters().openSnapshots, 2u);
  store_.ReleaseSnapshot(std::move(first));
  second.reset();
  EXPECT_EQ(store_.GetCounters().openSnapshots, 0u);
}

TEST_F(MemKeyStoreTest, DeleteAllCountsLiveKeysAndSparesSnapshots) {
  store_.Put(Bytes("a"), Bytes("1"));
  store_.Put(Bytes("b"), Bytes("2"));
  store_.Put(Bytes("c"), Bytes("3"));
  auto snapshot = store_.CreateSnapshot();
  auto iterator = store_.GetIterator(KeyRange(), nullptr);
  const uint64_t deletesBefore = store_.GetCounters().deletes;
  store_.DeleteAll();

  EXPECT_EQ(store_.GetCounters().deletes, deletesBefore + 3);
  EXPECT_EQ(ForwardKeys(store_, "", ""), Strings{});
  EXPECT_EQ(ForwardKeys(store_, "", "", snapshot.get()), (Strings{"a", "b", "c"}));
  EXPECT_EQ(keystore_test::Keys(*iterator), (Strings{"a", "b", "c"}));
}

TEST_F(MemKeyStoreTest, ReleasedViewsFoldBackIntoTheLiveLayer) {
  store_.Put(Bytes("a"), Bytes("1"));
  {
    auto snapshot = store_.CreateSnapshot();
    auto iterator = store_.GetIterator(KeyRange(), snapshot.get());
    store_.Put(Bytes("b"), Bytes("2"));
    auto later = store_.GetReverseIterator(KeyRange(), nullptr);
    EXPECT_NE(store_.GetLiveMapForTest()->GetParent(), nullptr);
  }
  EXPECT_EQ(store_.GetLiveMapForTest()->GetParent(), nullptr);
  EXPECT_EQ(ForwardKeys(store_, "", ""), (Strings{"a", "b"}));
}

TEST_F(MemKeyStoreTest, BackupIsNotOffered) {
  EXPECT_EQ(MessageOf<NotImplementedException>([&] { store_.Backup(boost::filesystem::path("/tmp/none")); }),
            "This operation is not implemented.");
}

// Readers on several threads take snapshots and iterators while writers
// commit batches that keep two keys equal. Every view must show them equal,
// and once every view is released the frozen layers must all have been
// folded away, even though the views were released concurrently.
TEST_F(MemKeyStoreTest, ConcurrentViewsSeeWholeBatchesAndAllFoldBack) {
  constexpr int kReaders = 4;
  constexpr int kWrites = 3000;
  store_.Put(Bytes("left"), Bytes("0"));
  store_.Put(Bytes("right"), Bytes("0"));
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        if (r % 2 == 0) {
          auto snapshot = store_.CreateSnapshot();
          if (GetText(store_, "left", snapshot.get()) != GetText(store_, "right", snapshot.get())) {
            ++mismatches;
          }
        } else {
          auto iterator = store_.GetIterator(KeyRange(), nullptr);
          const auto entries = keystore_test::Entries(*iterator);
          if (entries.size() != 2 || entries[0].second != entries[1].second) {
            ++mismatches;
          }
        }
      }
    });
  }
  std::thread writer([&] {
    for (int i = 1; i <= kWrites; ++i) {
      auto batch = store_.CreateWriteBatch();
      const std::string value = std::to_string(i);
      batch->Put(Bytes("left"), Bytes(value));
      batch->Put(Bytes("right"), Bytes(value));
      store_.CommitWrites(batch);
    }
    done.store(true);
  });
  writer.join();
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(store_.GetLiveMapForTest()->GetParent(), nullptr);
  EXPECT_EQ(GetText(store_, "left"), std::to_string(kWrites));
  EXPECT_EQ(store_.GetCounters().openSnapshots, 0u);
}

}  // namespace
