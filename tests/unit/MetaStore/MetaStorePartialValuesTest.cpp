// The partial-values stage over an in-memory bottom stage: local puts of
// application keys are completed from the stored value before the stages
// below see them; everything else passes unchanged.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/TupleElement.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/MetaStore/MetaStorePartialValues.h"
#include "ThrownBy.h"
#include "MemoryStage.h"
#include "BoxedTestSupport.h"

using MetaStoreCommonTest::Bytes;
using MetaStoreCommonTest::T;
using MetaStoreTest::MemoryStage;

namespace {

const TupleElement kAny = TupleElement::Any();
const TupleElement kSuffix = TupleElement::AnySuffix();
const TupleElement kEmpty = TupleElement::Empty();

BoxedKey App(const std::string& name) { return BoxedKey(BoxedIndex::App, T(name)); }

struct PartialChain {
  Logger parent{"MetaStore"};
  MetaStorePartialValues partial{parent};
  MemoryStage bottom{parent};

  PartialChain() {
    partial.SetLinks(nullptr, nullptr, &bottom, nullptr);
    bottom.SetLinks(nullptr, &partial, nullptr, nullptr);
    partial.ConnectStages();
  }

  void Commit(MetaStoreUpdates& set) {
    partial.PrepareUpdates({&set});
    partial.CommitUpdates({&set});
  }

  // What the bottom stage was handed for the key in the last commit.
  const MetaStoreUpdate& Committed(const BoxedKey& key) {
    const MetaStoreUpdate* update = bottom.committed.back().Find(key);
    EXPECT_NE(update, nullptr);
    return *update;
  }
};

}  // namespace

TEST(MetaStorePartialValues, LocalPutsAreLaidOverTheStoredValue) {
  struct Case {
    const char* name;
    std::optional<Tuple> stored;
    Tuple put;
    Tuple expected;
  };
  const std::vector<Case> cases = {
      {"any keeps its element", T("a", "b", "c"), T("x", kAny, "z"), T("x", "b", "z")},
      {"shorter put drops the rest", T("a", "b", "c"), T("x"), T("x")},
      {"any suffix keeps the rest", T("a", "b", "c"), T("x", kSuffix), T("x", "b", "c")},
      {"any without a stored element", std::nullopt, T("x", kAny), T("x", kEmpty)},
      {"any past the stored elements", T("a", "b", "c"), T(kAny, kAny, kAny, kAny), T("a", "b", "c", kEmpty)},
      {"element after a suffix fills the gap", std::nullopt, T(kSuffix, "y"), T(kEmpty, "y")},
      {"plain put replaces", T("a", "b"), T("p", "q"), T("p", "q")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartialChain chain;
    if (c.stored) {
      chain.bottom.entries.emplace(App("k"), BoxedValue(*c.stored));
    }
    MetaStoreUpdates set;
    set.AddPut(App("k"), BoxedValue(c.put));
    chain.Commit(set);
    EXPECT_EQ(chain.bottom.entries.at(App("k")), BoxedValue(c.expected));
    // The key and the recorded previous value stay as they were.
    const MetaStoreUpdate& committed = chain.Committed(App("k"));
    EXPECT_EQ(committed.GetKey(), App("k"));
    EXPECT_EQ(committed.GetPreviousValue().has_value(), c.stored.has_value());
  }
}

TEST(MetaStorePartialValues, AnEmptyMergeIsADeletionRequest) {
  PartialChain chain;
  chain.bottom.entries.emplace(App("k"), BoxedValue(T("a")));
  MetaStoreUpdates set;
  set.AddPut(App("k"), BoxedValue(T("x")));
  set.Find(App("k"))->GetValue() = BoxedValue::FromTuple(T(T()));  // a stored-form value whose plain value is empty
  chain.Commit(set);
  EXPECT_TRUE(chain.Committed(App("k")).GetValue().IsDeleted());
}

TEST(MetaStorePartialValues, TheMergedValueCarriesNoTimeOrStateElements) {
  PartialChain chain;
  BoxedValue stored(T("a", "b"));
  stored.SetSecondElement(Version(3, 10));
  stored.SetThirdElement(Version(4, 20));
  stored.SetFourthElementByte(0);
  chain.bottom.entries.emplace(App("k"), stored);
  BoxedValue put(T(kAny, "y"));
  put.SetSecondElement(Version(5, 30));
  put.SetFourthElementByte(1);
  MetaStoreUpdates set;
  set.AddPut(App("k"), std::move(put));
  chain.Commit(set);
  const BoxedValue& merged = chain.Committed(App("k")).GetValue();
  EXPECT_EQ(merged, BoxedValue(T("a", "y")));
  EXPECT_FALSE(merged.GetSecondElement().has_value());
  EXPECT_FALSE(merged.GetFourthElementByte().has_value());
  EXPECT_EQ(chain.Committed(App("k")).GetPreviousValue(), std::optional<BoxedValue>(stored));
}

TEST(MetaStorePartialValues, OtherIndicesOtherOriginsAndDeletesPassUnchanged) {
  const BoxedKey verKey(BoxedIndex::VerModTime, T("k"));
  struct Case {
    const char* name;
    MetaStoreUpdates::UpdateOrigin origin;
    BoxedKey key;
  };
  const std::vector<Case> cases = {
      {"index 21", MetaStoreUpdates::UpdateOrigin::Local, verKey},
      {"from the hub", MetaStoreUpdates::UpdateOrigin::RemoteData, App("k")},
      {"remote time", MetaStoreUpdates::UpdateOrigin::RemoteTime, App("k")},
      {"conflict resolution", MetaStoreUpdates::UpdateOrigin::ConflictResolution, App("k")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartialChain chain;
    chain.bottom.entries.emplace(c.key, BoxedValue(T("a", "b")));
    chain.bottom.entries.emplace(App("gone"), BoxedValue(T("a")));
    MetaStoreUpdates set;
    set.SetOrigin(c.origin);
    set.AddPut(BoxedKey(c.key), BoxedValue(T(kAny)));
    set.AddDelete(App("gone"));
    chain.Commit(set);
    EXPECT_EQ(chain.bottom.entries.at(c.key), BoxedValue(T(kAny)));
    EXPECT_TRUE(chain.Committed(App("gone")).IsDelete());
    EXPECT_EQ(chain.bottom.entries.count(App("gone")), 0u);
  }
}

TEST(MetaStorePartialValues, EverySetOfTheListIsMergedByItsOwnOrigin) {
  PartialChain chain;
  chain.bottom.entries.emplace(App("a"), BoxedValue(T("1", "2")));
  chain.bottom.entries.emplace(App("b"), BoxedValue(T("3", "4")));
  MetaStoreUpdates local;
  local.AddPut(App("a"), BoxedValue(T("x", kAny)));
  MetaStoreUpdates remote;
  remote.SetOrigin(MetaStoreUpdates::UpdateOrigin::RemoteData);
  remote.AddPut(App("b"), BoxedValue(T("y", kAny)));
  chain.partial.PrepareUpdates({&local, &remote});
  chain.partial.CommitUpdates({&local, &remote});
  EXPECT_EQ(chain.bottom.entries.at(App("a")), BoxedValue(T("x", "2")));
  EXPECT_EQ(chain.bottom.entries.at(App("b")), BoxedValue(T("y", kAny)));
}

TEST(MetaStorePartialValues, ABadValueStopsTheCommitBeforeTheStagesBelow) {
  struct Case {
    const char* name;
    bool badStored;
  };
  for (const Case& c : {Case{"bad new value", false}, Case{"bad stored value", true}}) {
    SCOPED_TRACE(c.name);
    PartialChain chain;
    const BoxedValue bad = BoxedValue::FromTuple(Bytes(std::string("\x63\x01", 2)));
    ASSERT_TRUE(bad.IsBad());
    chain.bottom.entries.emplace(App("k"), c.badStored ? bad : BoxedValue(T("a")));
    MetaStoreUpdates set;
    set.AddPut(App("k"), c.badStored ? BoxedValue(T("x")) : BoxedValue(bad));
    EXPECT_EQ(MessageOf<BadValueException>([&] { chain.Commit(set); }), "Invalid tuple structure!");
    EXPECT_EQ(chain.bottom.prepareCount, 1);
    EXPECT_EQ(chain.bottom.commitCount, 0);
  }
}

TEST(MetaStorePartialValues, PassesAndFlushReachTheNextUpdater) {
  PartialChain chain;
  MetaStoreUpdates set;
  set.AddPut(App("k"), BoxedValue(T("x")));
  chain.Commit(set);
  chain.partial.Flush();
  EXPECT_EQ(chain.bottom.prepareCount, 1);
  EXPECT_EQ(chain.bottom.commitCount, 1);
  EXPECT_EQ(chain.bottom.flushCount, 1);

  Logger parent("MetaStore");
  MetaStorePartialValues alone(parent);
  alone.ConnectStages();
  MetaStoreUpdates other;
  other.AddPut(App("k"), BoxedValue(T("x", kAny)));
  alone.PrepareUpdates({&other});
  alone.CommitUpdates({&other});
  alone.Flush();
  EXPECT_EQ(other.Find(App("k"))->GetValue(), BoxedValue(T("x", kEmpty)));
}
