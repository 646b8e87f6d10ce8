// Plain tuple iterators and stage iterators are adapted to one another, the
// stage iterator beneath wrapping iterators is found again, filtered
// iterators skip what their predicate rejects, and the fetch filter passes
// live data, internal indices and only the newer deletion markers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/MetaStore/FilteredIterator.h"
#include "MetaStore/MetaStore/RawStageIterator.h"
#include "MetaStore/MetaStore/StageFetchIterator.h"
#include "MetaStore/MetaStore/StageIteratorAdapter.h"
#include "AdapterTestSupport.h"

using MetaStoreCommonTest::T;
using MetaStoreTest::AppKey;
using MetaStoreTest::Value;

namespace {

// A plain iterator over a list of entries that counts how often its current
// entry is read and tells when it is destroyed.
class ListIterator final : public PlainTupleIterator {
 public:
  explicit ListIterator(std::vector<std::pair<Tuple, Tuple>> entries, bool* destroyed = nullptr)
      : entries_(std::move(entries)), destroyed_(destroyed) {}
  ~ListIterator() override {
    if (destroyed_ != nullptr) {
      *destroyed_ = true;
    }
  }
  bool IsValid() override { return position_ < entries_.size(); }
  bool HasMore() override { return hasMore; }
  bool IsOffline() override { return offline; }
  ConstTuple GetKey() const override {
    ++keyReads;
    return entries_[position_].first;
  }
  ConstTuple GetValue() const override {
    ++valueReads;
    return entries_[position_].second;
  }
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override { ++position_; }

  bool hasMore = false;
  bool offline = false;
  mutable int keyReads = 0;
  mutable int valueReads = 0;

 private:
  std::vector<std::pair<Tuple, Tuple>> entries_;
  size_t position_ = 0;
  bool* destroyed_;
};

// A plain iterator that only unboxes a stage iterator it owns, as the
// store's plain reads do.
class UnboxingIterator final : public PlainTupleIterator, public WrappedIteratorBase<StageIterator> {
 public:
  explicit UnboxingIterator(std::unique_ptr<StageIterator> stage) : stage_(std::move(stage)) {}
  bool IsValid() override { return stage_->IsValid(); }
  bool HasMore() override { return stage_->HasMore(); }
  bool IsOffline() override { return stage_->IsOffline(); }
  ConstTuple GetKey() const override { return stage_->GetKey().Unbox(); }
  ConstTuple GetValue() const override { return stage_->GetValue().Unbox(); }
  void MoveFirst() override { stage_->MoveFirst(); }
  void MoveNext() override { stage_->MoveNext(); }
  StageIterator* GetWrapped() override { return stage_.get(); }

 private:
  std::unique_ptr<StageIterator> stage_;
};

std::unique_ptr<StageIterator> Entries(std::vector<BoxedKeyValue> entries) {
  return std::make_unique<StagePersistentIterator>(std::move(entries),
                                                   StagePersistentIterator::Limits{UINT64_MAX, UINT64_MAX});
}

std::vector<std::string> Keys(StageIterator& iterator) {
  std::vector<std::string> keys;
  for (; iterator.IsValid(); iterator.MoveNext()) {
    keys.push_back(BoxedKey(iterator.GetKey()).ToString());
  }
  return keys;
}

std::vector<std::string> Texts(const std::vector<BoxedKey>& keys) {
  std::vector<std::string> texts;
  for (const BoxedKey& key : keys) {
    texts.push_back(key.ToString());
  }
  return texts;
}

}  // namespace

TEST(StageIteratorAdapterTest, BoxesThePlainKeyIntoTheAppIndexOncePerPosition) {
  ListIterator source({{T("a"), T("1")}, {T("b"), T("2")}});
  StageIteratorAdapter adapter(&source);
  ASSERT_TRUE(adapter.IsValid());
  const ConstBoxedKey first = adapter.GetKey();
  const ConstBoxedKey again = adapter.GetKey();
  EXPECT_EQ(first.GetIndexId(), BoxedIndex::App);
  EXPECT_EQ(first.Unbox().ToString(), T("a").ToString());
  EXPECT_EQ(first, again);
  EXPECT_EQ(first.GetBoxedTuple().Data(), again.GetBoxedTuple().Data());
  EXPECT_EQ(source.keyReads, 1);
  const ConstBoxedValue value = adapter.GetValue();
  adapter.GetValue();
  EXPECT_EQ(source.valueReads, 1);
  EXPECT_EQ(value.Unbox().ToString(), T("1").ToString());
  EXPECT_FALSE(value.GetSecondElement());
  EXPECT_FALSE(value.GetFourthElementByte());

  adapter.MoveNext();
  EXPECT_EQ(adapter.GetKey(), AppKey("b"));
  EXPECT_EQ(adapter.GetValue().Unbox().ToString(), T("2").ToString());
  adapter.MoveFirst();
  EXPECT_EQ(adapter.GetKey(), AppKey("a"));
  adapter.MoveNext();
  adapter.MoveNext();
  EXPECT_FALSE(adapter.IsValid());
}

TEST(StageIteratorAdapterTest, AnEmptyPlainValueIsADeletionRequestAndTheSourceAnswersTheFlags) {
  ListIterator source({{T("a"), Tuple()}});
  source.hasMore = true;
  source.offline = true;
  StageIteratorAdapter adapter(&source);
  EXPECT_TRUE(adapter.GetValue().IsDeleted());
  EXPECT_TRUE(adapter.HasMore());
  EXPECT_TRUE(adapter.IsOffline());
  adapter.SetMarked(false);
  EXPECT_TRUE(adapter.IsOffline());
  EXPECT_EQ(adapter.GetTag(), kNoIteratorTag);
}

TEST(StageIteratorAdapterTest, AnOwningAdapterDestroysItsSourceAndAnUnwrapperItsAdapter) {
  bool destroyed = false;
  auto owned = std::make_unique<ListIterator>(std::vector<std::pair<Tuple, Tuple>>{{T("a"), T("1")}}, &destroyed);
  PlainTupleIterator* source = owned.get();
  {
    auto unwrapper =
        std::make_unique<StageIteratorUnwrapper>(std::make_unique<StageIteratorAdapter>(source, std::move(owned)));
    EXPECT_EQ(unwrapper->GetKey(), AppKey("a"));
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
  bool kept = false;
  ListIterator callers({{T("a"), T("1")}}, &kept);
  { StageIteratorAdapter adapter(&callers); }
  EXPECT_FALSE(kept);
}

TEST(StageIteratorAdapterTest, TheUnwrapperForwardsEveryCallToItsTarget) {
  auto target = Entries({BoxedKeyValue(AppKey("a"), Value("1")), BoxedKeyValue(AppKey("b"), Value("2"))});
  StageIteratorUnwrapper unwrapper(target.get());
  EXPECT_EQ(Keys(unwrapper), Texts({AppKey("a"), AppKey("b")}));
  EXPECT_FALSE(target->IsValid());
  unwrapper.MoveFirst();
  EXPECT_EQ(target->GetKey(), AppKey("a"));
  EXPECT_EQ(unwrapper.GetValue(), Value("1"));
  unwrapper.SetMarked(true);
  EXPECT_TRUE(target->IsOffline());
  EXPECT_TRUE(unwrapper.IsOffline());
  EXPECT_EQ(unwrapper.GetTag(), target->GetTag());
  EXPECT_EQ(unwrapper.HasMore(), target->HasMore());
}

class UnwrapStageIteratorTest : public ::testing::Test, protected MetaStoreTest::LmdbStoreFixture {};

TEST_F(UnwrapStageIteratorTest, FindsTheInnermostStageIteratorBeneathWrappersOrNothing) {
  Store(AppKey("a"), Value("1"));
  auto rawOwned = std::make_unique<RawStageIterator>(lmdb->GetIterator(KeyRange(), nullptr));
  RawStageIterator* raw = rawOwned.get();
  // A filter that rejects everything: the walk bypasses it.
  auto filtered =
      std::make_unique<FilteredIterator<StageIterator>>(std::move(rawOwned), [](StageIterator*) { return false; });
  UnboxingIterator overFilter(std::move(filtered));
  EXPECT_EQ(UnwrapStageIterator(&overFilter), raw);

  UnboxingIterator overStage(Entries({}));
  EXPECT_EQ(UnwrapStageIterator(&overStage), overStage.GetWrapped());

  ListIterator plain({});
  EXPECT_EQ(UnwrapStageIterator(&plain), nullptr);
  EXPECT_EQ(UnwrapStageIterator(nullptr), nullptr);
  UnboxingIterator overNothing(nullptr);
  EXPECT_EQ(UnwrapStageIterator(&overNothing), nullptr);
  // A wrapping link that wraps nothing.
  class NullLink final : public StageIterator, public WrappedIteratorBase<StageIterator> {
   public:
    bool IsValid() override { return false; }
    bool HasMore() override { return false; }
    bool IsOffline() override { return false; }
    ConstBoxedKey GetKey() const override { return {}; }
    ConstBoxedValue GetValue() const override { return {}; }
    void MoveFirst() override {}
    void MoveNext() override {}
    void SetMarked(bool) override {}
    uint32_t GetTag() override { return 0; }
    StageIterator* GetWrapped() override { return nullptr; }
  };
  UnboxingIterator overBrokenChain(std::make_unique<NullLink>());
  EXPECT_EQ(UnwrapStageIterator(&overBrokenChain), nullptr);
}

TEST(FilteredIteratorTest, ShowsOnlyAcceptedEntriesFromConstructionOnAndStartsOverOnMoveFirst) {
  std::vector<BoxedKeyValue> entries;
  for (const char* key : {"a", "b", "c", "d", "e"}) {
    entries.emplace_back(AppKey(key), Value(key));
  }
  int calls = 0;
  auto skipVowels = [&calls](StageIterator* iterator) {
    ++calls;
    const BoxedKey key(iterator->GetKey());
    return key != AppKey("a") && key != AppKey("e");
  };
  FilteredIterator<StageIterator> filtered(Entries(entries), skipVowels);
  ASSERT_TRUE(filtered.IsValid());
  EXPECT_EQ(filtered.GetKey(), AppKey("b"));
  EXPECT_EQ(Keys(filtered), Texts({AppKey("b"), AppKey("c"), AppKey("d")}));
  filtered.MoveFirst();
  EXPECT_EQ(filtered.GetKey(), AppKey("b"));
  EXPECT_EQ(filtered.GetValue(), Value("b"));
  EXPECT_EQ(filtered.GetWrapped()->GetKey(), AppKey("b"));
  filtered.SetMarked(true);
  EXPECT_TRUE(filtered.GetWrapped()->IsOffline());
  EXPECT_EQ(filtered.GetTag(), kNoIteratorTag);
  EXPECT_GT(calls, 0);

  FilteredIterator<StageIterator> none(Entries(entries), [](StageIterator*) { return false; });
  EXPECT_FALSE(none.IsValid());
}

TEST(FilteredIteratorTest, AFilterWithoutPredicateFailsOnItsFirstMove) {
  EXPECT_THROW(FilteredIterator<StageIterator>(Entries({BoxedKeyValue(AppKey("a"), Value("1"))}), nullptr),
               std::bad_function_call);
  FilteredIterator<StageIterator> overNothing(Entries({}), nullptr);
  EXPECT_FALSE(overNothing.IsValid());
}

TEST(FilteredIteratorTest, DestroysThePredicateBeforeTheWrappedIterator) {
  std::vector<std::string> order;
  struct Recorder {
    std::vector<std::string>* order;
    std::string name;
    ~Recorder() { order->push_back(name); }
  };
  class RecordingIterator final : public StageIterator {
   public:
    explicit RecordingIterator(std::vector<std::string>* order) : recorder_{order, "wrapped"} {}
    bool IsValid() override { return false; }
    bool HasMore() override { return false; }
    bool IsOffline() override { return false; }
    ConstBoxedKey GetKey() const override { return {}; }
    ConstBoxedValue GetValue() const override { return {}; }
    void MoveFirst() override {}
    void MoveNext() override {}
    void SetMarked(bool) override {}
    uint32_t GetTag() override { return 0; }

   private:
    Recorder recorder_;
  };
  {
    auto recorder = std::make_shared<Recorder>(Recorder{&order, "predicate"});
    FilteredIterator<StageIterator> filtered(std::make_unique<RecordingIterator>(&order),
                                             [recorder](StageIterator*) { return true; });
    recorder.reset();
    order.clear();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"predicate", "wrapped"}));
}

TEST(StageFetchIteratorTest, PassesLiveAndInternalEntriesAndOnlyNewerDeletionMarkers) {
  struct Case {
    const char* name;
    BoxedKeyValue entry;
    Version since;
    bool passes;
  };
  const BoxedKey internal(BoxedIndex::VerModTime, T("i"));
  const BoxedKey lastAppIndex(20, T("x"));
  const std::vector<Case> cases = {
      {"live, no state", BoxedKeyValue(AppKey("a"), Value("v", Version(1, 50))), Version(1, 10), true},
      {"live, state 0", BoxedKeyValue(AppKey("a"), Value("v", Version(1, 5), 0)), Version(1, 10), true},
      {"marker older", BoxedKeyValue(AppKey("a"), Value("", Version(1, 9), 1)), Version(1, 10), false},
      {"marker at since", BoxedKeyValue(AppKey("a"), Value("", Version(1, 10), 1)), Version(1, 10), false},
      {"marker newer", BoxedKeyValue(AppKey("a"), Value("", Version(1, 11), 1)), Version(1, 10), true},
      {"marker of a higher node", BoxedKeyValue(AppKey("a"), Value("", Version(2, 5), 1)), Version(1, 9), true},
      {"marker of a lower node", BoxedKeyValue(AppKey("a"), Value("", Version(1, 50), 1)), Version(2, 9), false},
      {"marker without sTime", BoxedKeyValue(AppKey("a"), Value("", std::nullopt, 1)), Version(), false},
      {"other state, newer", BoxedKeyValue(AppKey("a"), Value("", Version(1, 11), 5)), Version(1, 10), true},
      {"internal old marker", BoxedKeyValue(internal, Value("", Version(1, 1), 1)), Version(1, 10), true},
      {"index 20 old marker", BoxedKeyValue(lastAppIndex, Value("", Version(1, 1), 1)), Version(1, 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VersionSpace::StageFetchIterator fetch(Entries({c.entry}), c.since);
    EXPECT_EQ(fetch.IsValid(), c.passes);
  }
}

TEST(StageFetchIteratorTest, YieldsTheAcceptedEntriesOfAMixedRangeInOrder) {
  const BoxedKey internal(BoxedIndex::VerModTime, T("i"));
  VersionSpace::StageFetchIterator fetch(
      Entries({BoxedKeyValue(AppKey("a"), Value("live")), BoxedKeyValue(AppKey("b"), Value("", Version(1, 9), 1)),
               BoxedKeyValue(AppKey("c"), Value("", Version(1, 11), 1)),
               BoxedKeyValue(internal, Value("", Version(1, 1), 1))}),
      Version(1, 10));
  EXPECT_EQ(Keys(fetch), Texts({AppKey("a"), AppKey("c"), internal}));
  fetch.MoveFirst();
  EXPECT_EQ(fetch.GetKey(), AppKey("a"));
}
