// The cache line over the Floating and SoftPin indices that the index stage
// derives on a real LMDB file: batches, the cache-time bound, changes
// between batches and restarts.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/MetaStoreCache/CacheLineIterator.h"
#include "unit/MetaStoreCache/CacheTestSupport.h"

using CacheTest::AppRange;
using CacheTest::LmdbCacheChain;

namespace {

// Counts the reads the line makes of the stages below.
class CountingAccessor final : public StageAccessor {
 public:
  // Follows the chain's accessor across reopenings.
  explicit CountingAccessor(LmdbCacheChain* chain) : chain_(chain) {}
  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override {
    ++reads;
    lastOptions = query.fromKeyRangeQuery;
    return chain_->Accessor()->GetIterator(query);
  }
  std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& query) override {
    return chain_->Accessor()->GetReverseIterator(query);
  }
  int reads = 0;
  uint64_t lastOptions = 0;

 private:
  LmdbCacheChain* chain_;
};

std::string Name(uint64_t i) {
  char text[16];
  std::snprintf(text, sizeof text, "k%03llu", static_cast<unsigned long long>(i));
  return text;
}

class CacheLineIteratorTest : public ::testing::Test {
 protected:
  /// One single-key range per cache time, registered in the given state.
  void AddRanges(uint64_t from, uint64_t to, CacheRangeState state) {
    MetaStoreUpdates set;
    for (uint64_t t = from; t <= to; ++t) {
      set.AddPut(CacheIndexKeys::CacheRangeRecord(AppRange(Name(t), Name(t)), t, state));
    }
    chain.Commit(set);
  }
  void RemoveRange(uint64_t t) {
    MetaStoreUpdates set;
    set.AddDelete(CacheIndexKeys::CacheRangeKey(AppRange(Name(t), Name(t))));
    chain.Commit(set);
  }

  std::unique_ptr<CacheLineIterator> Line(bool floating, uint64_t upTo, uint32_t batchSize = 10,
                                          const BoxedKey& start = BoxedKey()) {
    return std::make_unique<CacheLineIterator>(&counting, floating, start, upTo, batchSize);
  }

  /// The cache times the line yields from its current position on.
  static std::vector<uint64_t> Drain(CacheLineIterator& line) {
    std::vector<uint64_t> times;
    for (; line.IsValid(); line.MoveNext()) {
      times.push_back(CacheIndexKeys::CacheTimeOfKey(line.GetKey()));
    }
    return times;
  }

  static std::vector<uint64_t> Times(uint64_t from, uint64_t to) {
    std::vector<uint64_t> times;
    for (uint64_t t = from; t <= to; ++t) {
      times.push_back(t);
    }
    return times;
  }

  LmdbCacheChain chain;
  CountingAccessor counting{&chain};
};

TEST_F(CacheLineIteratorTest, ReadsInBatchesUpToTheCacheTime) {
  struct Case {
    const char* name;
    uint64_t entries;
    uint64_t upTo;
    int reads;
  };
  const std::vector<Case> cases = {
      {"none", 0, 100, 1},
      {"25 in batches of 10", 25, 100, 3},
      {"exactly one batch", 10, 100, 1},
      {"bounded by the cache time", 25, 12, 2},
      {"bounded at a batch end", 25, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetaStoreUpdates wipe;
    for (uint64_t t = 1; t <= 25; ++t) {
      wipe.AddDelete(CacheIndexKeys::CacheRangeKey(AppRange(Name(t), Name(t))));
    }
    chain.Commit(wipe);
    if (c.entries > 0) {
      AddRanges(1, c.entries, CacheRangeState::Floating);
    }
    counting.reads = 0;

    auto line = Line(true, c.upTo);
    EXPECT_EQ(line->GetIndex(), BoxedIndex::Floating);
    EXPECT_EQ(Drain(*line), Times(1, std::min(c.entries, c.upTo)));
    EXPECT_EQ(counting.reads, c.reads);
    EXPECT_EQ(counting.lastOptions, 1u);
    line->MoveNext();  // past the end changes nothing
    EXPECT_FALSE(line->IsValid());
    EXPECT_EQ(counting.reads, c.reads);
  }
}

TEST_F(CacheLineIteratorTest, EachIndexHasItsOwnLine) {
  AddRanges(1, 3, CacheRangeState::Floating);
  AddRanges(4, 6, CacheRangeState::SoftPin);
  AddRanges(7, 8, CacheRangeState::HardPin);
  auto floating = Line(true, UINT64_MAX);
  EXPECT_EQ(Drain(*floating), Times(1, 3));
  auto soft = Line(false, UINT64_MAX);
  EXPECT_EQ(soft->GetIndex(), BoxedIndex::SoftPin);
  EXPECT_EQ(Drain(*soft), Times(4, 6));
  EXPECT_FALSE(soft->HasMore());
  EXPECT_FALSE(soft->IsOffline());
  EXPECT_EQ(soft->GetTag(), kNoIteratorTag);
}

TEST_F(CacheLineIteratorTest, StartsAtTheGivenKey) {
  AddRanges(1, 15, CacheRangeState::Floating);
  const BoxedKey start =
      CacheIndexKeys::FloatingRecord(CacheIndexKeys::CacheRangeKey(AppRange(Name(7), Name(7))), 7).GetKey();
  auto line = Line(true, 12, 3, start);
  EXPECT_EQ(Drain(*line), Times(7, 12));
  line->MoveFirst();
  EXPECT_EQ(Drain(*line), Times(7, 12));
}

TEST_F(CacheLineIteratorTest, LaterBatchesSeeChangesMadeBetweenSteps) {
  AddRanges(1, 5, CacheRangeState::Floating);
  AddRanges(8, 9, CacheRangeState::Floating);
  auto line = Line(true, 10, 3);
  std::vector<uint64_t> seen;
  for (; line->IsValid(); line->MoveNext()) {
    const uint64_t t = CacheIndexKeys::CacheTimeOfKey(line->GetKey());
    seen.push_back(t);
    if (t == 1) {
      // Entry 4 begins the next read; entry 2 is in the current batch.
      RemoveRange(4);
      RemoveRange(2);
      AddRanges(6, 6, CacheRangeState::Floating);
      AddRanges(11, 11, CacheRangeState::Floating);  // past upTo
    }
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 5, 6, 8, 9}));
  // Exhausted; a reset walks the index as it is now.
  EXPECT_FALSE(line->IsValid());
  line->MoveFirst();
  EXPECT_EQ(Drain(*line), (std::vector<uint64_t>{1, 3, 5, 6, 8, 9}));
}

TEST_F(CacheLineIteratorTest, TheLineSurvivesARestartOfTheStore) {
  AddRanges(1, 4, CacheRangeState::SoftPin);
  chain.Reopen();
  counting.reads = 0;
  CacheLineIterator line(&counting, false, BoxedKey(), 3, 0);  // batch size 0 counts as 1
  EXPECT_EQ(Drain(line), Times(1, 3));
  EXPECT_EQ(counting.reads, 3);
}

}  // namespace
