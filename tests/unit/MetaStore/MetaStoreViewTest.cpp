// The view stage: reads that begin inside a registered view are computed by
// its generator, every other read (and every reverse read) is answered by
// the stages below; views never overlap. Through the store, plain views are
// boxed into the application index.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Common/Exceptions.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreView.h"
#include "ThrownBy.h"
#include "MemoryStage.h"
#include "unit/MetaStore/ProcTestSupport.h"
#include "StoreTestChain.h"

using MetaStoreCommonTest::T;
using MetaStoreTest::AppEntry;
using MetaStoreTest::AppKey;
using MetaStoreTest::KeysOf;
using MetaStoreTest::MemoryStage;

namespace {

// Yields "v<nn>" entries of its numbers and notes each call.
class ScriptedGenerator final : public StageKvGenerator {
 public:
  // The call list is borrowed and must outlive the generator. The numbers are owned, so each read
  // works on its own copy.
  ScriptedGenerator(std::vector<int> numbers, std::vector<std::string>* calls)
      : numbers_(std::move(numbers)), calls_(calls) {}
  // A call with first set starts over from number 0, and any other call goes on. An entry without
  // a key marks the end. The call is noted before that check, so the ending call shows up in the
  // list too.
  BoxedKeyValue Generate(bool first) override {
    calls_->push_back(first ? "first" : "next");
    next_ = first ? 0 : next_;
    if (next_ >= numbers_.size()) {
      return BoxedKeyValue();
    }
    return AppEntry(numbers_[next_++]);
  }
  uint32_t GetTag() override { return 9; }

 private:
  std::vector<int> numbers_;
  size_t next_ = 0;
  std::vector<std::string>* calls_;
};

// Both ends are inclusive: 10..12 covers the keys 10, 11 and 12.
BoxedRange ViewRange(int first, int last) { return BoxedRange(AppKey(first), AppKey(last)); }

StageQuery Query(int first, int last) {
  return StageQuery(ViewRange(first, last), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
}

// The view stage over an in-memory bottom holding k00..k39.
struct ViewChain {
  // Declared first, since the view and the bottom are both constructed with it.
  Logger parent{"MetaStore"};
  MetaStoreView view{parent};
  MemoryStage bottom{parent};
  std::vector<std::string> calls;
  std::vector<std::string> ranges;

  ViewChain() {
    view.SetLinks(nullptr, nullptr, &bottom, nullptr);
    bottom.SetLinks(nullptr, &view, nullptr, nullptr);
    view.ConnectStages();
    for (int number = 0; number < 40; ++number) {
      bottom.entries.insert_or_assign(AppKey(number), AppEntry(number).GetValue());
    }
  }

  // A view whose generator yields the given numbers and records the range
  // of each read.
  void Register(const BoxedRange& range, std::vector<int> numbers) {
    // The callback captures this chain, so the chain must stay in place while the view is
    // registered. It runs once for each read that selects the view, not at registration, so ranges
    // lists just those reads.
    view.RegisterView(range, [this, numbers](TupleKeyStore*, const BoxedRange& read) {
      ranges.push_back(read.ToString());
      return std::make_unique<ScriptedGenerator>(numbers, &calls);
    });
  }
};

// Builds the expected list from unboxed keys, the form in which it is compared with what KeysOf
// returns.
std::vector<std::string> Keys(std::vector<int> numbers) {
  std::vector<std::string> keys;
  for (int number : numbers) {
    keys.push_back(AppKey(number).Unbox().ToString());
  }
  return keys;
}

}  // namespace

// The generator yields 10 and 15 whatever range it is given. Reading 10..12 still returns 15, so
// the stage does not cut the output to the read, and honouring the range is the generator's task.
TEST(MetaStoreViewTest, OnlyTheBeginKeyOfAReadSelectsAView) {
  ViewChain chain;
  chain.Register(ViewRange(10, 19), {10, 15});
  struct Case {
    int first, last;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {10, 12, {10, 15}},                                    // at the view's begin
      {19, 30, {10, 15}},                                    // at its end, reaching past it
      {15, 15, {10, 15}},                                    // inside
      {9, 19, {9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},  // one below: the stages below, without the view
      {20, 21, {20, 21}},                                    // after it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    auto iterator = chain.view.GetIterator(Query(c.first, c.last));
    EXPECT_EQ(KeysOf(iterator.get()), Keys(c.expected));
  }
  // The generator got each read's whole range.
  EXPECT_EQ(chain.ranges, (std::vector<std::string>{ViewRange(10, 12).ToString(), ViewRange(19, 30).ToString(),
                                                    ViewRange(15, 15).ToString()}));
}

// The view yields only 10, so getting 12, 11 and 10 in reverse shows that the entries come from
// the bottom. The empty call list confirms that the generator was not asked.
TEST(MetaStoreViewTest, ReverseReadsAndReadsWithoutViewsPassBelow) {
  ViewChain chain;
  EXPECT_EQ(KeysOf(chain.view.GetIterator(Query(10, 12)).get()), Keys({10, 11, 12}));
  chain.Register(ViewRange(10, 19), {10});
  auto reverse = chain.view.GetReverseIterator(Query(10, 12));
  std::vector<std::string> keys;
  for (reverse->MoveLast(); reverse->IsValid(); reverse->MovePrev()) {
    keys.push_back(reverse->GetKey().Unbox().ToString());
  }
  EXPECT_EQ(keys, Keys({12, 11, 10}));
  EXPECT_TRUE(chain.calls.empty());
}

// Ranges include their ends, so sharing the single key 19 or 10 is already an overlap. 20..25 is
// accepted although 19..25 was refused before, because a refused range reserves nothing.
TEST(MetaStoreViewTest, OverlappingViewsAreRefusedAndTheViewsStayAsTheyWere) {
  ViewChain chain;
  chain.Register(ViewRange(10, 19), {10});
  struct Case {
    int first, last;
    bool overlaps;
  };
  const std::vector<Case> cases = {
      {19, 25, true},  // touches at the end
      {5, 10, true},   // touches at the begin
      {12, 14, true},  // inside
      {0, 30, true},   // around
      {20, 25, false}, {0, 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    // Each view yields its own first number, which later tells which view answered a read.
    auto attempt = [&] { chain.Register(ViewRange(c.first, c.last), {c.first}); };
    if (c.overlaps) {
      EXPECT_EQ(WrappedMessageOf<InternalErrorException>(attempt), "Internal error.");
    } else {
      EXPECT_NO_THROW(attempt());
    }
  }
  // The refused ranges left no view behind: 26..29 is read below, and the
  // registered views answer their own reads.
  EXPECT_EQ(KeysOf(chain.view.GetIterator(Query(26, 27)).get()), Keys({26, 27}));
  // 20 lies outside the range that was read, so it can only come from the generator registered for
  // 20..25.
  EXPECT_EQ(KeysOf(chain.view.GetIterator(Query(21, 22)).get()), Keys({20}));
  EXPECT_EQ(KeysOf(chain.view.GetIterator(Query(3, 4)).get()), Keys({0}));
  EXPECT_EQ(KeysOf(chain.view.GetIterator(Query(19, 19)).get()), Keys({10}));
}

// Creating the iterator already generates the first entry, so a MoveFirst right after it costs no
// call. After MoveNext the generator has moved on, and MoveFirst must start it again, which gives
// the calls first, next, first.
TEST(MetaStoreViewTest, TheIteratorStartsOnTheFirstEntryAndRestartsOnlyAfterMoving) {
  ViewChain chain;
  chain.Register(ViewRange(10, 19), {11, 12});
  auto iterator = chain.view.GetIterator(Query(10, 19));
  EXPECT_EQ(chain.calls, std::vector<std::string>{"first"});
  ASSERT_TRUE(iterator->IsValid());
  EXPECT_EQ(iterator->GetKey(), AppKey(11));
  iterator->MoveFirst();
  EXPECT_EQ(chain.calls, std::vector<std::string>{"first"});
  iterator->MoveNext();
  EXPECT_EQ(iterator->GetKey(), AppKey(12));
  iterator->MoveFirst();
  EXPECT_EQ(iterator->GetKey(), AppKey(11));
  EXPECT_EQ(chain.calls, (std::vector<std::string>{"first", "next", "first"}));
  // The tag is passed through from the generator, which returns 9.
  EXPECT_EQ(iterator->GetTag(), 9u);
  EXPECT_FALSE(iterator->HasMore());
  iterator->SetMarked(true);
  EXPECT_FALSE(iterator->IsOffline());
}

// The first call already returns the end marker, so the iterator is created but never valid. No
// entries from the stages below take its place, although they hold 10..19.
TEST(MetaStoreViewTest, AGeneratorThatEndsAtOnceGivesAnIteratorThatIsNotValid) {
  ViewChain chain;
  chain.Register(ViewRange(10, 19), {});
  auto iterator = chain.view.GetIterator(Query(10, 19));
  EXPECT_FALSE(iterator->IsValid());
}

TEST(MetaStoreViewTest, AGeneratorErrorReachesTheReader) {
  ViewChain chain;
  chain.view.RegisterView(ViewRange(10, 19),
                          [](TupleKeyStore*, const BoxedRange&) -> std::unique_ptr<StageKvGenerator> {
                            throw std::runtime_error("no view today");
                          });
  // The factory runs inside GetIterator, so the error appears there and not on the first move. It
  // arrives with its own type and message, not wrapped.
  EXPECT_EQ(MessageOf<std::runtime_error>([&] { chain.view.GetIterator(Query(12, 13)); }), "no view today");
  // An empty callback is accepted at registration and fails only when a read selects the view.
  chain.view.RegisterView(ViewRange(20, 29), StageViewGenerator());
  EXPECT_THROW(chain.view.GetIterator(Query(20, 21)), std::bad_function_call);
}

namespace {

// Plain entries ("p", n) -> ("value", n) for n below `count`.
class CountingPlainGenerator final : public MetaStoreKvGenerator {
 public:
  explicit CountingPlainGenerator(int count) : count_(count) {}
  // Plain generators signal the end with a pair of empty tuples. As with the boxed kind, first
  // starts the numbering again.
  std::pair<Tuple, Tuple> Generate(bool first) override {
    next_ = first ? 0 : next_;
    if (next_ >= count_) {
      return {Tuple(), Tuple()};
    }
    const uint64_t number = static_cast<uint64_t>(next_++);
    return {T("p", number), T("value", number)};
  }

 private:
  int count_;
  int next_ = 0;
};

}  // namespace

TEST(MetaStoreViewTest, APlainViewRegisteredThroughTheStoreIsReadThroughTheStore) {
  Logger parent("MetaStore");
  auto view = std::make_shared<MetaStoreView>(parent);
  MetaStoreTest::StoreChain chain(false, {view});
  chain.store->Open();
  // Filled in by reference from the callback, so both variables must stay alive until the last
  // read of the view.
  TupleKeyStore* seenStore = nullptr;
  std::string seenRange;
  // The shorter tuple ("p") sorts before ("p", 0), so a read that begins at ("p", 0) lies inside
  // the view.
  const Tuple begin = T("p"), end = T("p", uint64_t{99});
  chain.store->RegisterView(TupleRange(begin.GetRange(), end.GetRange()),
                            [&](TupleKeyStore* store, const TupleRange& range) {
                              seenStore = store;
                              seenRange = range.ToString();
                              return std::make_unique<CountingPlainGenerator>(2);
                            });

  const Tuple from = T("p", uint64_t{0});
  auto iterator =
      chain.store->GetIterator(KeyRangeQuery(TupleRange(from.GetRange(), end.GetRange()), kNoSnapshotId));
  std::vector<std::string> entries;
  // Nothing was written to the store, so the two entries found here can only come from the
  // generator.
  for (iterator->MoveFirst(); iterator->IsValid(); iterator->MoveNext()) {
    entries.push_back(iterator->GetKey().ToString() + "=" + iterator->GetValue().ToString());
  }
  const auto entry = [](uint64_t n) { return T("p", n).ToString() + "=" + T("value", n).ToString(); };
  EXPECT_EQ(entries, (std::vector<std::string>{entry(0), entry(1)}));
  // The callback receives the public store and the plain range of the read. The boxing into the
  // application index is undone before it is called.
  EXPECT_EQ(seenStore, static_cast<TupleKeyStore*>(chain.store.get()));
  EXPECT_EQ(seenRange, TupleRange(from.GetRange(), end.GetRange()).ToString());
}

TEST(MetaStoreViewTest, TheAdaptorBoxesIntoTheApplicationIndexAndCarriesNoTag) {
  StageKvGeneratorAdaptor adaptor(std::make_unique<CountingPlainGenerator>(1));
  // The largest 32-bit value, returned because a plain generator has no tag of its own to pass on.
  EXPECT_EQ(adaptor.GetTag(), 4294967295u);
  const BoxedKeyValue first = adaptor.Generate(true);
  EXPECT_EQ(first.GetKey(), BoxedKey(BoxedIndex::App, T("p", uint64_t{0})));
  EXPECT_EQ(first.GetValue().Unbox().ToString(), T("value", uint64_t{0}).ToString());
  // With a count of 1 the second call gives a pair of empty tuples, which the adaptor must turn
  // into an entry without inner key. Boxing the empty key would look like one more entry.
  EXPECT_FALSE(adaptor.Generate(false).HasInnerKey());
}

TEST(MetaStoreViewTest, WithoutAViewStageRegisteringAViewIsNotImplemented) {
  MetaStoreTest::StoreChain chain;
  chain.store->Open();
  // The default chain has no view stage to take the registration, so the call fails at once and
  // the callback is never run.
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] {
              chain.store->RegisterView(TupleRange(), [](TupleKeyStore*, const TupleRange&) {
                return std::unique_ptr<MetaStoreKvGenerator>();
              });
            }),
            "This operation is not implemented.");
}
