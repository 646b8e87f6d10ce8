#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BoxedTestSupport.h"
#include "Common/Exceptions.h"
#include "MetaStore/Common/Iterators/IteratorLimiter.h"
#include "MetaStore/Common/Iterators/StageNullIterator.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "ThrownBy.h"

using namespace MetaStoreCommonTest;

namespace {

BoxedKeyValue Entry(const std::string& key, const std::string& value = "v") {
  return BoxedKeyValue::Make(BoxedIndex::App, T(key), T(value), nullptr);
}

std::vector<BoxedKeyValue> Entries(const std::vector<std::string>& keys) {
  std::vector<BoxedKeyValue> entries;
  for (const std::string& key : keys) {
    entries.push_back(Entry(key));
  }
  return entries;
}

// A source iterator of some other stage: serves views of entries it owns,
// with a tag, a mark and a HasMore of its own.
class SourceIterator final : public StageIterator {
 public:
  SourceIterator(std::vector<BoxedKeyValue> entries, bool hasMore, uint32_t tag, bool marked)
      : entries_(std::move(entries)), hasMore_(hasMore), tag_(tag), marked_(marked) {}

  bool IsValid() override { return position_ < entries_.size(); }
  bool HasMore() override { return hasMore_; }
  bool IsOffline() override { return marked_; }
  ConstBoxedKey GetKey() const override { return entries_[position_]; }
  ConstBoxedValue GetValue() const override { return entries_[position_].GetValue(); }
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override { ++position_; }
  uint32_t GetTag() override { return tag_; }
  void SetMarked(bool marked) override { marked_ = marked; }

  size_t position_ = 99;  // positioned by the copy, not before

 private:
  std::vector<BoxedKeyValue> entries_;
  bool hasMore_;
  uint32_t tag_;
  bool marked_;
};

std::vector<std::string> ForwardKeys(StageIterator& it) {
  std::vector<std::string> keys;
  for (it.MoveFirst(); it.IsValid(); it.MoveNext()) {
    keys.push_back(it.GetKey().ToString());
  }
  return keys;
}

std::vector<std::string> BackwardKeys(StageReverseIterator& it) {
  std::vector<std::string> keys;
  for (it.MoveLast(); it.IsValid(); it.MovePrev()) {
    keys.push_back(it.GetKey().ToString());
  }
  return keys;
}

TEST(IteratorLimiter, AtLeastTwoEntriesPassThenTheFirstAfterALimitIsRefused) {
  const uint64_t size = Entry("a").GetSize();
  struct Case {
    std::string name;
    IteratorLimiter::Limits limits;
    uint64_t admitted;
  };
  const std::vector<Case> cases = {
      {"both limits 1", {1, 1}, 2},
      {"both limits 0", {0, 0}, 2},
      {"count 3", {3, UINT64_MAX}, 3},
      {"bytes met exactly by three", {UINT64_MAX, 3 * size}, 3},
      {"bytes passed by the third", {UINT64_MAX, 2 * size + 1}, 3},
      {"no limit", {UINT64_MAX, UINT64_MAX}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IteratorLimiter limiter(c.limits);
    uint64_t admitted = 0;
    for (int i = 0; i < 10 && limiter.Admit(Entry("a")); ++i) {
      ++admitted;
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(limiter.GetCount(), c.admitted);
    EXPECT_EQ(limiter.GetSize(), c.admitted * size);
  }
}

TEST(StagePersistentIterator, CopiesASourceWholeWithItsTagMarkAndHasMore) {
  struct Case {
    bool sourceHasMore;
    uint32_t tag;
    bool marked;
  };
  for (const Case& c : std::vector<Case>{{false, 7, true}, {true, kNoIteratorTag, false}}) {
    SourceIterator source(Entries({"a", "b", "c"}), c.sourceHasMore, c.tag, c.marked);
    StagePersistentIterator copy(&source, std::unique_ptr<IteratorLimiterBase>());
    EXPECT_EQ(ForwardKeys(copy), (std::vector<std::string>{"[App|1](\"a\")", "[App|1](\"b\")", "[App|1](\"c\")"}));
    EXPECT_EQ(copy.GetCount(), 3u);
    EXPECT_EQ(copy.HasMore(), c.sourceHasMore);
    EXPECT_EQ(copy.GetTag(), c.tag);
    EXPECT_EQ(copy.IsOffline(), c.marked);
    EXPECT_FALSE(source.IsValid());
  }
}

TEST(StagePersistentIterator, ALimitCutsTheCopyAndReportsMore) {
  SourceIterator source(Entries({"a", "b", "c", "d"}), false, 1, false);
  StagePersistentIterator copy(&source, IteratorLimiter::Limits{1, 1});
  EXPECT_EQ(copy.GetCount(), 2u);
  EXPECT_TRUE(copy.HasMore());
  // One past the refused third entry.
  EXPECT_EQ(source.position_, 3u);

  SourceIterator exact(Entries({"a", "b"}), false, 1, false);
  StagePersistentIterator all(&exact, IteratorLimiter::Limits{2, UINT64_MAX});
  EXPECT_EQ(all.GetCount(), 2u);
  EXPECT_FALSE(all.HasMore());
}

TEST(StagePersistentIterator, TheCopyOutlivesItsSource) {
  std::unique_ptr<StagePersistentIterator> copy;
  {
    SourceIterator source(Entries({"x", "y"}), false, 1, false);
    copy = std::make_unique<StagePersistentIterator>(&source, std::unique_ptr<IteratorLimiterBase>());
  }
  copy->MoveFirst();
  EXPECT_EQ(copy->GetKey().ToString(), "[App|1](\"x\")");
  EXPECT_EQ(copy->GetValue().ToString(), "((\"v\"), sTime=__not_set__, mTime=__not_set__, __not_set__)");
}

TEST(StagePersistentIterator, AGeneratorEndsAtTheFirstKeyWithoutInnerKey) {
  std::vector<BoxedKeyValue> pairs;
  pairs.push_back(Entry("a"));
  pairs.push_back(BoxedKeyValue::Make(BoxedIndex::App, ConstTuple(), T("v"), nullptr));
  pairs.push_back(Entry("c"));
  size_t next = 0;
  StagePersistentIterator it([&] { return pairs[next++]; }, std::unique_ptr<IteratorLimiterBase>());
  EXPECT_EQ(it.GetCount(), 1u);
  EXPECT_FALSE(it.HasMore());
  EXPECT_EQ(next, 2u);
  EXPECT_EQ(it.GetTag(), kNoIteratorTag);
  EXPECT_FALSE(it.IsOffline());

  size_t calls = 0;
  StagePersistentIterator limited([&] { return Entry(std::to_string(calls++)); },
                                  IteratorLimiter::Limits{3, UINT64_MAX});
  EXPECT_EQ(limited.GetCount(), 3u);
  EXPECT_TRUE(limited.HasMore());
}

TEST(StagePersistentIterator, ABadKeyFailsTheFill) {
  int calls = 0;
  auto generator = [&] {
    ++calls;
    return calls == 1 ? Entry("a") : BoxedKeyValue(T(uint32_t{1}), T(ConstTuple(T("v"))));
  };
  EXPECT_EQ(WrappedMessageOf<BadValueException>(
                [&] { StagePersistentIterator it(generator, std::unique_ptr<IteratorLimiterBase>()); }),
            "Invalid tuple structure!");
}

TEST(StagePersistentIterator, NavigatesBothWaysAndFallsOffTheEnds) {
  StagePersistentIterator it(Entries({"a", "b", "c"}), IteratorLimiter::Limits{1, 1});
  // The limiter of a vector is kept, not applied.
  EXPECT_EQ(it.GetCount(), 3u);
  EXPECT_EQ(it.GetTag(), kNoIteratorTag);
  EXPECT_FALSE(it.IsOffline());
  EXPECT_EQ(BackwardKeys(it), (std::vector<std::string>{"[App|1](\"c\")", "[App|1](\"b\")", "[App|1](\"a\")"}));
  it.MoveFirst();
  it.MovePrev();
  EXPECT_FALSE(it.IsValid());
  it.SetMarked(true);
  EXPECT_TRUE(it.IsOffline());

  StagePersistentIterator empty{std::vector<BoxedKeyValue>(), std::unique_ptr<IteratorLimiterBase>()};
  empty.MoveLast();
  EXPECT_FALSE(empty.IsValid());
  empty.MoveFirst();
  EXPECT_FALSE(empty.IsValid());

  // Served through either interface.
  std::unique_ptr<StageBidirectionalIterator> both =
      std::make_unique<StagePersistentIterator>(Entries({"p", "q"}), std::unique_ptr<IteratorLimiterBase>());
  EXPECT_EQ(ForwardKeys(*both).size(), 2u);
  EXPECT_EQ(BackwardKeys(*both).front(), "[App|1](\"q\")");
}

TEST(StageNullIterator, HoldsNothingAndRefusesReads) {
  std::vector<std::unique_ptr<StageBidirectionalIterator>> iterators;
  iterators.push_back(StageNullIterator::CreateBidirectional());
  std::unique_ptr<StageIterator> forward = StageNullIterator::CreateForward();
  std::unique_ptr<StageReverseIterator> reverse = StageNullIterator::CreateReverse();
  forward->MoveFirst();
  forward->MoveNext();
  EXPECT_FALSE(forward->IsValid());
  reverse->MoveLast();
  reverse->MovePrev();
  EXPECT_FALSE(reverse->IsValid());
  StageBidirectionalIterator& it = *iterators.front();
  it.SetMarked(true);
  EXPECT_FALSE(it.IsOffline());
  EXPECT_FALSE(it.HasMore());
  EXPECT_EQ(it.GetCount(), 0u);
  EXPECT_EQ(it.GetTag(), 0u);
  EXPECT_EQ(MessageOf<InvalidStateException>([&] { it.GetKey(); }),
            "The current state is not valid for this operation.");
  EXPECT_EQ(MessageOf<InvalidStateException>([&] { it.GetValue(); }),
            "The current state is not valid for this operation.");
  EXPECT_EQ(MessageOf<InvalidStateException>([&] { forward->GetKey(); }),
            "The current state is not valid for this operation.");
}

}  // namespace
