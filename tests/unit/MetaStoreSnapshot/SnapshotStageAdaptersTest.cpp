// The translation between live keys and snapshot view keys: iterators in
// both directions, procedure results added for a snapshot through a real
// procedure context, the refilling of fetch results and the prefetch
// requests of snapshots.
#include "MetaStore/MetaStoreSnapshot/SnapshotStageAdapters.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Common/Exceptions.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "unit/MetaStoreSnapshot/SnapshotTestSupport.h"

namespace SnapshotTest {
namespace {

BoxedKey App(const std::string& key) { return BoxedKey(BoxedIndex::App, S(key)); }
BoxedValue Val(const std::string& value) { return BoxedValue(S(value)); }

/// Entries of its own with a given tag, the snapshot id the data belongs to.
class TaggedEntries final : public StageIterator {
 public:
  TaggedEntries(std::vector<BoxedKeyValue> entries, uint32_t tag) : entries_(std::move(entries)), tag_(tag) {}
  bool IsValid() override { return position_ < entries_.size(); }
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  ConstBoxedKey GetKey() const override { return entries_[position_].GetKey(); }
  ConstBoxedValue GetValue() const override { return entries_[position_].GetValue(); }
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override { ++position_; }
  uint32_t GetTag() override { return tag_; }
  void SetMarked(bool) override {}

 private:
  std::vector<BoxedKeyValue> entries_;
  uint32_t tag_;
  size_t position_ = 0;
};

std::vector<BoxedKeyValue> Entries(const std::vector<std::pair<BoxedKey, std::string>>& entries) {
  std::vector<BoxedKeyValue> result;
  for (const auto& [key, value] : entries) {
    result.emplace_back(BoxedKey(key), Val(value));
  }
  return result;
}

std::vector<std::string> Keys(StageIterator& iterator) {
  std::vector<std::string> keys;
  for (; iterator.IsValid(); iterator.MoveNext()) {
    keys.push_back(iterator.GetKey().ToString());
  }
  return keys;
}

TEST(SnapshotIteratorAdapter, ShowsViewEntriesUnderTheirLiveKeys) {
  auto view = std::make_unique<TaggedEntries>(
      Entries({{MakeSnapshotViewKey(7, App("a")), "va"}, {MakeSnapshotViewKey(7, App("b")), "vb"}}), 7);
  view->MoveNext();  // the adapter starts from the first entry whatever
  SnapshotIteratorAdapter adapter(std::move(view));
  ASSERT_TRUE(adapter.IsValid());
  EXPECT_EQ(adapter.GetKey(), App("a"));
  EXPECT_EQ(adapter.GetValue(), Val("va"));
  EXPECT_EQ(adapter.GetTag(), 7u);
  adapter.MoveNext();
  EXPECT_EQ(adapter.GetKey(), App("b"));
  adapter.MoveNext();
  EXPECT_FALSE(adapter.IsValid());
  adapter.MoveFirst();
  EXPECT_EQ(Keys(adapter), (std::vector<std::string>{App("a").ToString(), App("b").ToString()}));
}

TEST(SnapshotProcIterator, ShowsASnapshotsEntriesAsViewKeysUntilTheEnd) {
  TaggedEntries procedure(Entries({{App("a"), "va"}, {App("b"), "vb"}}), 7);
  SnapshotProcIterator view(&procedure);
  EXPECT_FALSE(view.GetKey().HasInnerKey());  // nothing before MoveFirst
  view.MoveFirst();
  EXPECT_EQ(view.GetKey(), MakeSnapshotViewKey(7, App("a")));
  EXPECT_EQ(view.GetValue(), Val("va"));
  view.MoveNext();
  EXPECT_EQ(view.GetKey(), MakeSnapshotViewKey(7, App("b")));
  view.MoveNext();
  EXPECT_FALSE(view.IsValid());
  EXPECT_FALSE(view.GetKey().HasInnerKey());
  EXPECT_EQ(view.GetTag(), 7u);
}

class SnapshotProcContextTest : public ::testing::Test {
 protected:
  /// A real context of the procedure stage with a key budget.
  explicit SnapshotProcContextTest() : host_(parent_, StageProcHost::Limits(2, UINT64_MAX), 60000) {}

  Logger parent_{"MetaStore"};
  StageProcHost host_;
  SnapshotProcContext context_{&host_};
};

TEST_F(SnapshotProcContextTest, LiveDataReachesTheContextAsGiven) {
  TaggedEntries live(Entries({{App("a"), "va"}}), kNoSnapshotId);
  const BoxedRange range(App("a"), App("c"));
  const AddResultOutcome outcome = context_.AddFetchResult(range, App("a"), live, true, false);
  EXPECT_FALSE(outcome.isTruncated);
  StageProcResult result = host_.TakeResult();
  ASSERT_EQ(result.results.size(), 1u);
  EXPECT_EQ(result.results[0].GetRange(), range);
  EXPECT_EQ(Keys(*result.results[0].GetIterator()), std::vector<std::string>{App("a").ToString()});
}

TEST_F(SnapshotProcContextTest, ASnapshotsDataLandsInViewKeysAndTheResumeKeyComesBackLive) {
  TaggedEntries snapshot(Entries({{App("a"), "va"}, {App("b"), "vb"}, {App("bb"), "vbb"}}), 7);
  const BoxedRange range(App("a"), App("c"));
  // The budget of two keys cuts the data after "b".
  const AddResultOutcome outcome = context_.AddFetchResult(range, App("a"), snapshot, true, false);
  EXPECT_TRUE(outcome.isTruncated);
  EXPECT_EQ(outcome.resumeKey, App("b"));
  StageProcResult result = host_.TakeResult();
  ASSERT_EQ(result.results.size(), 1u);
  const FetchResult& added = result.results[0];
  EXPECT_EQ(added.GetRequestedRange(),
            BoxedRange(MakeSnapshotViewKey(7, App("a")), MakeSnapshotViewKey(7, App("c"))));
  EXPECT_EQ(added.GetRange(), BoxedRange(MakeSnapshotViewKey(7, App("a")), MakeSnapshotViewKey(7, App("b"))));
  EXPECT_EQ(Keys(*added.GetIterator()), (std::vector<std::string>{MakeSnapshotViewKey(7, App("a")).ToString(),
                                                                  MakeSnapshotViewKey(7, App("b")).ToString()}));
  // A spent budget truncates before anything is taken: the start comes back.
  TaggedEntries more(Entries({{App("x"), "vx"}}), 7);
  const AddResultOutcome refused = context_.AddFetchResult(range, App("x"), more, true, false);
  EXPECT_TRUE(refused.isTruncated);
  EXPECT_EQ(refused.resumeKey, App("x"));
}

TEST(SnapshotUnwrappingSource, YieldsLiveKeysAndRefusesCopyKeysMovingOnEitherWay) {
  TaggedEntries fetched(Entries({{MakeSnapshotViewKey(7, App("a")), "va"},
                                 {MakeSnapshotPhysicalKey(7, App("b")), "vb"},
                                 {MakeSnapshotViewKey(7, App("c")), "vc"}}),
                        kNoSnapshotId);
  const StagePersistentIterator::Generator source = MakeUnwrappingSource(&fetched);
  const BoxedKeyValue first = source();
  EXPECT_EQ(first.GetKey(), App("a"));
  EXPECT_EQ(first.GetValue(), Val("va"));
  try {
    source();
    ADD_FAILURE() << "a copy key was accepted";
  } catch (const AssertionFailedException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Client doesn't support physical snapshot keys");
  }
  EXPECT_EQ(source().GetKey(), App("c"));
  EXPECT_FALSE(source().HasInnerKey());
}

TEST(SnapshotUnwrappingSource, FillsAPersistentIteratorThatOutlivesTheSource) {
  std::unique_ptr<StagePersistentIterator> filled;
  {
    TaggedEntries fetched(
        Entries({{MakeSnapshotViewKey(3, App("a")), "va"}, {MakeSnapshotViewKey(3, App("b")), "vb"}}),
        kNoSnapshotId);
    fetched.MoveNext();  // from the current position on
    filled = std::make_unique<StagePersistentIterator>(MakeUnwrappingSource(&fetched),
                                                       StagePersistentIterator::Limits{UINT64_MAX, UINT64_MAX});
  }
  EXPECT_EQ(Keys(*filled), std::vector<std::string>{App("b").ToString()});
}

/// Records what the stage below is asked.
class RecordingContext final : public StagePrefetcherContext {
 public:
  bool IsRangeCached(const BoxedRange& range, uint32_t snapshotId) override {
    asked.push_back(range);
    askedId = snapshotId;
    return true;
  }
  std::unique_ptr<StageIterator> GetIterator(const StageQuery&) override { return nullptr; }
  void Prefetch(std::vector<BoxedRange>& ranges, uint32_t snapshotId, PrefetchContext context) override {
    prefetched = ranges;
    prefetchedId = snapshotId;
    contexts.push_back(std::move(context));
  }

  std::vector<BoxedRange> asked;
  uint32_t askedId = 0;
  std::vector<BoxedRange> prefetched;
  uint32_t prefetchedId = 0;
  std::vector<PrefetchContext> contexts;
};

struct Marker final : PrefetchContextData {
  explicit Marker(int value) : value(value) {}
  std::unique_ptr<PrefetchContextData> Clone() const override { return std::make_unique<Marker>(value); }
  int value;
};

TEST(SnapshotStageRequestContext, SnapshotRequestsReachTheCacheAsViewRanges) {
  auto owned = std::make_unique<RecordingContext>();
  RecordingContext& below = *owned;
  SnapshotStageRequestContext context(std::move(owned));
  const BoxedRange first(App("a"), App("b"));
  const BoxedRange second(App("k"), App("m"));

  std::vector<BoxedRange> ranges{first, second};
  context.Prefetch(ranges, 3, PrefetchContext(std::make_unique<Marker>(5)));
  EXPECT_EQ(below.prefetched,
            (std::vector<BoxedRange>{MakeSnapshotViewRange(3, first), MakeSnapshotViewRange(3, second)}));
  EXPECT_EQ(below.prefetchedId, 3u);
  ASSERT_EQ(below.contexts.size(), 1u);
  EXPECT_EQ(static_cast<Marker*>(below.contexts[0].Get())->value, 5);

  std::vector<BoxedRange> live{first, second};
  context.Prefetch(live, kNoSnapshotId, PrefetchContext());
  EXPECT_EQ(below.prefetched, (std::vector<BoxedRange>{first, second}));
  EXPECT_EQ(below.prefetchedId, kNoSnapshotId);

  EXPECT_TRUE(context.IsRangeCached(first, 5));
  EXPECT_TRUE(context.IsRangeCached(first, kNoSnapshotId));
  EXPECT_EQ(below.asked, (std::vector<BoxedRange>{MakeSnapshotViewRange(5, first), first}));
}

}  // namespace
}  // namespace SnapshotTest
