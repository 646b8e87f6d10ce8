// The index stage over an in-memory bottom stage: every commit derives the
// index entries its records gain, change and lose, merges them into the
// same set, and refuses index keys claimed twice before anything is written;
// the last tests put it under the partial-values stage on a real LMDB file.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"
#include "Common/Utils/Settings.h"
#include "LogCapture.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStore/MetaStorePartialValues.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "AdapterTestSupport.h"
#include "MemoryStage.h"
#include "BoxedTestSupport.h"

using MetaStoreCommonTest::T;
using MetaStoreTest::MemoryStage;

namespace {

// Records are ("rec", name) -> (owner, size); the index "byOwner" maps each
// record with an owner to ("byOwner", owner) -> (name, size).
BoxedKey Rec(const std::string& name) { return BoxedKey(BoxedIndex::App, T("rec", name)); }
BoxedKey Idx(const std::string& owner) { return BoxedKey(BoxedIndex::App, T("byOwner", owner)); }
BoxedValue RecValue(const std::string& owner, uint64_t size) { return BoxedValue(T(owner, size)); }

StageIndexBuilder ByOwner() {
  StageIndexBuilder builder;
  builder.keyFilter = [](const ConstBoxedKey& key) {
    return key.GetIndexId() == BoxedIndex::App && key.HasInnerKey() &&
           key.Unbox().Get(0).TextAsString() == "byOwner";
  };
  builder.entryBuilder = [](const ConstBoxedKey& key, const ConstBoxedValue& value) {
    const ConstTuple plainKey = key.Unbox();
    const ConstTuple plainValue = value.Unbox();
    if (plainKey.Size() != 2 || plainKey.Get(0).TextAsString() != "rec" || plainValue.Size() != 2 ||
        plainValue.Get(0).TextAsString().empty()) {
      return BoxedKeyValue();
    }
    return BoxedKeyValue(Idx(plainValue.Get(0).TextAsString()),
                         BoxedValue(T(plainKey.Get(1).TextAsString(), plainValue.Get(1).GetUInt64())));
  };
  return builder;
}

BoxedValue IdxValue(const std::string& name, uint64_t size) { return BoxedValue(T(name, size)); }

struct IndexChain {
  Logger parent{"MetaStore"};
  BasicSettings settings;
  MetaStoreIndex index{parent};
  MemoryStage bottom{parent};

  explicit IndexChain(bool extraChecks = false, bool withBottom = true) {
    settings.Set("keyStore.ExtraChecks", extraChecks);
    index.SetLinks(nullptr, nullptr, withBottom ? &bottom : nullptr, &settings);
    bottom.SetLinks(nullptr, &index, nullptr, &settings);
    index.ConnectStages();
    index.RegisterIndex(ByOwner());
  }

  void Store(const BoxedKey& key, const BoxedValue& value) { bottom.entries.insert_or_assign(key, value); }

  // Both passes, as the store's commit pipeline runs them.
  void Commit(MetaStoreUpdates& set) {
    index.PrepareUpdates({&set});
    index.CommitUpdates({&set});
  }

  // "key -> value" of every stored entry, in key order.
  std::vector<std::string> Stored() const {
    std::vector<std::string> texts;
    for (const auto& [key, value] : bottom.entries) {
      texts.push_back(key.ToString() + " -> " + value.ToString());
    }
    return texts;
  }
};

// The text of every entry of the set, in key order.
std::vector<std::string> Texts(const MetaStoreUpdates& set) {
  std::vector<std::string> texts;
  for (const MetaStoreUpdate& update : set) {
    std::ostringstream text;
    text << update;
    texts.push_back(text.str());
  }
  return texts;
}

std::string PutText(const BoxedKey& key, const BoxedValue& value, const BoxedValue* previous) {
  std::ostringstream text;
  text << MetaStoreUpdate::Put(BoxedKey(key), BoxedValue(value),
                               previous ? std::optional<BoxedValue>(*previous) : std::nullopt);
  return text.str();
}

std::string DeleteText(const BoxedKey& key, const BoxedValue& previous) {
  std::ostringstream text;
  text << MetaStoreUpdate::Delete(BoxedKey(key), BoxedValue(), std::optional<BoxedValue>(previous));
  return text.str();
}

}  // namespace

TEST(MetaStoreIndex, APutOfANewRecordAddsOneIndexPutAndLeavesTheRecordAlone) {
  IndexChain chain;
  MetaStoreUpdates set;
  set.AddPut(Rec("a"), RecValue("ann", 5));
  chain.Commit(set);

  const BoxedValue recValue = RecValue("ann", 5);
  const BoxedValue idxValue = IdxValue("a", 5);
  EXPECT_EQ(Texts(set), (std::vector<std::string>{PutText(Idx("ann"), idxValue, nullptr),
                                                  PutText(Rec("a"), recValue, nullptr)}));
  EXPECT_EQ(chain.Stored(), (std::vector<std::string>{Idx("ann").ToString() + " -> " + idxValue.ToString(),
                                                      Rec("a").ToString() + " -> " + recValue.ToString()}));
}

TEST(MetaStoreIndex, EachChangeOfAStoredRecordDerivesTheMatchingIndexUpdates) {
  const BoxedValue oldIdx = IdxValue("a", 5);
  struct Case {
    const char* name;
    std::function<void(MetaStoreUpdates&)> change;
    std::vector<std::string> expectedIndexUpdates;
    std::vector<std::string> expectedIndexEntries;
  };
  const std::vector<Case> cases = {
      {"index key changes",
       [](MetaStoreUpdates& set) { set.AddPut(Rec("a"), RecValue("bob", 5)); },
       {DeleteText(Idx("ann"), oldIdx), PutText(Idx("bob"), IdxValue("a", 5), nullptr)},
       {Idx("bob").ToString() + " -> " + IdxValue("a", 5).ToString()}},
      {"only the index value changes",
       [](MetaStoreUpdates& set) { set.AddPut(Rec("a"), RecValue("ann", 7)); },
       {PutText(Idx("ann"), IdxValue("a", 7), &oldIdx)},
       {Idx("ann").ToString() + " -> " + IdxValue("a", 7).ToString()}},
      {"record leaves the index",
       [](MetaStoreUpdates& set) { set.AddPut(Rec("a"), RecValue("", 5)); },
       {DeleteText(Idx("ann"), oldIdx)},
       {}},
      {"record deleted",
       [](MetaStoreUpdates& set) { set.AddDelete(Rec("a")); },
       {DeleteText(Idx("ann"), oldIdx)},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexChain chain;
    chain.Store(Rec("a"), RecValue("ann", 5));
    chain.Store(Idx("ann"), oldIdx);
    MetaStoreUpdates set;
    c.change(set);
    chain.Commit(set);

    std::vector<std::string> indexUpdates;
    for (const std::string& text : Texts(set)) {
      if (text.find("byOwner") != std::string::npos) {
        indexUpdates.push_back(text);
      }
    }
    EXPECT_EQ(indexUpdates, c.expectedIndexUpdates);
    std::vector<std::string> indexEntries;
    for (const std::string& text : chain.Stored()) {
      if (text.find("byOwner") != std::string::npos) {
        indexEntries.push_back(text);
      }
    }
    EXPECT_EQ(indexEntries, c.expectedIndexEntries);
  }
}

TEST(MetaStoreIndex, ADeleteWithoutAPreviousValueDerivesNothing) {
  IndexChain chain;
  MetaStoreUpdates set;
  set.AddDelete(Rec("gone"));
  chain.index.SetUpIndices(set);
  EXPECT_EQ(set.GetCount(), 1u);
}

TEST(MetaStoreIndex, ReplacingAnIndexValueIsTracedWithBothValues) {
  ScopedRootLevel level(static_cast<int>(LogLevel::kTrace));
  LogCapture capture("MetaStore.Index");
  IndexChain chain;
  chain.Store(Rec("a"), RecValue("ann", 5));
  MetaStoreUpdates set;
  set.AddPut(Rec("a"), RecValue("ann", 7));
  chain.Commit(set);
  EXPECT_EQ(capture.Count("Replace existing index: " + Idx("ann").ToString() + " -> " + IdxValue("a", 7).ToString() +
                          " / " + IdxValue("a", 5).ToString()),
            1)
      << capture.Joined();
  EXPECT_EQ(capture.Count("SetUpIndices entered"), 1);
  EXPECT_EQ(capture.Count("SetUpIndices exited"), 1);
}

TEST(MetaStoreIndex, TwoRecordsClaimingOneIndexKeyAreRefusedAndNothingIsWritten) {
  IndexChain chain;
  chain.Store(Rec("x"), RecValue("zed", 1));
  const std::vector<std::string> before = chain.Stored();
  MetaStoreUpdates set;
  set.AddPut(Rec("a"), RecValue("ann", 5));
  set.AddPut(Rec("b"), RecValue("ann", 6));
  const Thrown thrown = ThrownBy<IndexKeyCollision>([&] { chain.Commit(set); });
  EXPECT_TRUE(thrown.wrapped);
  EXPECT_EQ(thrown.message, "Index key not unique!");
  EXPECT_EQ(thrown.extras, (std::vector<std::string>{Idx("ann").ToString() + " -> " + IdxValue("b", 6).ToString()}));
  EXPECT_EQ(chain.bottom.commitCount, 0);
  EXPECT_EQ(chain.Stored(), before);
  // The derived updates were not merged into the refused set.
  EXPECT_EQ(set.GetCount(), 2u);
}

TEST(MetaStoreIndex, AKeyOneRecordLeavesAndAnotherTakesBecomesOnePutThatKeepsTheOldValue) {
  // Record "leaver" leaves index key ("byOwner", "x"); record "taker" takes
  // it. Both key orders: the delete comes first in one, the put in the other.
  for (const auto& [leaver, taker] : std::vector<std::pair<std::string, std::string>>{{"a", "b"}, {"b", "a"}}) {
    SCOPED_TRACE(leaver + " leaves, " + taker + " takes");
    ScopedRootLevel level(static_cast<int>(LogLevel::kTrace));
    LogCapture capture("MetaStore.Index");
    IndexChain chain;
    chain.Store(Rec(leaver), RecValue("x", 1));
    chain.Store(Idx("x"), IdxValue(leaver, 1));
    chain.Store(Rec(taker), RecValue("y", 2));
    chain.Store(Idx("y"), IdxValue(taker, 2));
    MetaStoreUpdates set;
    set.AddPut(Rec(leaver), RecValue("", 1));
    set.AddPut(Rec(taker), RecValue("x", 2));
    chain.Commit(set);

    const BoxedValue oldX = IdxValue(leaver, 1);
    const BoxedValue oldY = IdxValue(taker, 2);
    std::vector<std::string> indexUpdates;
    for (const std::string& text : Texts(set)) {
      if (text.find("byOwner") != std::string::npos) {
        indexUpdates.push_back(text);
      }
    }
    EXPECT_EQ(indexUpdates,
              (std::vector<std::string>{PutText(Idx("x"), IdxValue(taker, 2), &oldX), DeleteText(Idx("y"), oldY)}));
    EXPECT_EQ(chain.bottom.entries.at(Idx("x")), IdxValue(taker, 2));
    EXPECT_EQ(chain.bottom.entries.count(Idx("y")), 0u);
    EXPECT_EQ(capture.Count("Overwrite previous index deletion with a put: "), leaver < taker ? 1 : 0)
        << capture.Joined();
  }
}

TEST(MetaStoreIndex, TheIndexSetRefusesConflictingSequences) {
  // Direct calls on one index set: 'U' records a new entry, 'D' an old one.
  struct Step {
    char operation;
    std::string name;
  };
  struct Case {
    std::vector<Step> steps;
    bool collides;
  };
  const std::vector<Case> cases = {
      {{{'U', "a"}, {'U', "b"}}, true},              // two puts of one key
      {{{'D', "a"}, {'D', "b"}}, true},              // two deletes of one key
      {{{'U', "a"}, {'D', "b"}, {'D', "c"}}, true},  // the put already replaces a value
      {{{'D', "a"}, {'U', "b"}, {'U', "c"}}, true},  // the deletion already became a put
      {{{'U', "a"}, {'D', "b"}}, false},
      {{{'D', "a"}, {'U', "b"}}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    IndexChain chain;
    MetaStoreUpdates indexSet;
    bool threw = false;
    try {
      for (const Step& step : cases[i].steps) {
        BoxedKeyValue entry(Idx("k"), IdxValue(step.name, 0));
        if (step.operation == 'U') {
          chain.index.UpdateIndexKey(std::move(entry), &indexSet);
        } else {
          chain.index.DeleteIndexKey(std::move(entry), &indexSet);
        }
      }
    } catch (const IndexKeyCollision& collision) {
      threw = true;
      EXPECT_STREQ(GetOriginalExceptionMessage(collision), "Index key not unique!");
    }
    EXPECT_EQ(threw, cases[i].collides);
    EXPECT_EQ(indexSet.GetCount(), 1u);
  }
}

TEST(MetaStoreIndex, ADirectUpdateOfAnIndexKeyWinsOverTheDerivedOne) {
  IndexChain chain;
  MetaStoreUpdates set;
  set.AddPut(Rec("a"), RecValue("ann", 5));
  set.AddPut(Idx("ann"), BoxedValue(T("direct")));
  chain.index.SetUpIndices(set);
  ASSERT_EQ(set.GetCount(), 2u);
  EXPECT_EQ(set.Find(Idx("ann"))->GetValue(), BoxedValue(T("direct")));
}

TEST(MetaStoreIndex, IsIndexRangeNeedsOneBuilderCoveringBothEnds) {
  IndexChain chain;
  StageIndexBuilder other;
  other.keyFilter = [](const ConstBoxedKey& key) {
    return key.HasInnerKey() && key.Unbox().Get(0).TextAsString() == "byName";
  };
  other.entryBuilder = [](const ConstBoxedKey&, const ConstBoxedValue&) { return BoxedKeyValue(); };
  chain.index.RegisterIndex(other);
  const BoxedKey byName(BoxedIndex::App, T("byName", "z"));
  struct Case {
    BoxedKey begin, end;
    bool expected;
  };
  const std::vector<Case> cases = {
      {Idx("a"), Idx("z"), true},
      {byName, byName, true},
      {Idx("a"), byName, false},  // each end covered, but by different builders
      {Rec("a"), Rec("z"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chain.index.IsIndexRange(BoxedRange(BoxedKey(c.begin), BoxedKey(c.end))), c.expected)
        << c.begin << " .. " << c.end;
  }
  IndexChain empty;
  MetaStoreIndex bare(empty.parent);
  EXPECT_FALSE(bare.IsIndexRange(BoxedRange(Idx("a"), Idx("z"))));
}

TEST(MetaStoreIndex, ExtraChecksRefuseANewIndexKeyStoredWithAnotherValue) {
  struct Case {
    bool extraChecks;
    BoxedValue stored;
    bool collides;
  };
  const std::vector<Case> cases = {
      {true, IdxValue("other", 9), true},
      {true, IdxValue("a", 5), false},
      {false, IdxValue("other", 9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extraChecks);
    IndexChain chain(c.extraChecks);
    chain.Store(Idx("ann"), c.stored);
    MetaStoreUpdates set;
    set.AddPut(Rec("a"), RecValue("ann", 5));
    if (c.collides) {
      const Thrown thrown = ThrownBy<IndexKeyCollision>([&] { chain.Commit(set); });
      EXPECT_EQ(thrown.message, "Index key not unique!");
      EXPECT_EQ(thrown.extras,
                (std::vector<std::string>{Idx("ann").ToString() + " -> " + IdxValue("a", 5).ToString(),
                                          c.stored.ToString()}));
      EXPECT_EQ(chain.bottom.commitCount, 0);
      EXPECT_EQ(chain.bottom.entries.at(Idx("ann")), c.stored);
    } else {
      chain.Commit(set);
      EXPECT_EQ(chain.bottom.entries.at(Idx("ann")), IdxValue("a", 5));
    }
  }
}

// The hub sends index entries of records the store has not seen (the parent
// links of a walk up a tree); the record arriving later must not make its
// index entry look new to the stages below, which fold previous values into
// the store's checksum.
TEST(MetaStoreIndex, ANewRecordsIndexKeyThatIsStoredAlreadyCarriesTheStoredValueAsItsPrevious) {
  struct Case {
    const char* what;
    BoxedValue stored;
  };
  const std::vector<Case> cases = {
      {"the same value", IdxValue("a", 5)},
      {"another value", IdxValue("a", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IndexChain chain;
    chain.Store(Idx("ann"), c.stored);
    MetaStoreUpdates set;
    set.AddPut(Rec("a"), RecValue("ann", 5));
    chain.Commit(set);
    EXPECT_EQ(Texts(set), (std::vector<std::string>{PutText(Idx("ann"), IdxValue("a", 5), &c.stored),
                                                    PutText(Rec("a"), RecValue("ann", 5), nullptr)}));
    EXPECT_EQ(chain.bottom.entries.at(Idx("ann")), IdxValue("a", 5));
  }
}

TEST(MetaStoreIndex, AFailingBuilderStopsTheCommitBeforeAnythingIsWritten) {
  IndexChain chain;
  StageIndexBuilder failing = ByOwner();
  failing.entryBuilder = [](const ConstBoxedKey&, const ConstBoxedValue&) -> BoxedKeyValue {
    throw std::runtime_error("builder failed");
  };
  chain.index.RegisterIndex(failing);
  MetaStoreUpdates set;
  set.AddPut(Rec("a"), RecValue("ann", 5));
  EXPECT_THROW(chain.Commit(set), std::runtime_error);
  EXPECT_EQ(chain.bottom.prepareCount, 1);
  EXPECT_EQ(chain.bottom.commitCount, 0);
  EXPECT_TRUE(chain.bottom.entries.empty());
}

TEST(MetaStoreIndex, PassesAndFlushReachTheNextUpdaterAndEndHereWithoutOne) {
  IndexChain chain;
  MetaStoreUpdates set;
  set.AddPut(Rec("a"), RecValue("ann", 5));
  chain.Commit(set);
  chain.index.Flush();
  EXPECT_EQ(chain.bottom.prepareCount, 1);
  EXPECT_EQ(chain.bottom.commitCount, 1);
  EXPECT_EQ(chain.bottom.flushCount, 1);

  IndexChain alone(false, false);
  MetaStoreUpdates other;
  other.AddPut(Rec("a"), RecValue("ann", 5));
  alone.Commit(other);
  alone.index.Flush();
  EXPECT_EQ(other.GetCount(), 2u);  // merged, then nothing below to write it
  EXPECT_EQ(alone.bottom.commitCount, 0);
}

TEST(MetaStoreIndex, DropKeysDeletesTheRangeInOneCommitAndDoesNothingForAnEmptyOne) {
  ScopedRootLevel level(static_cast<int>(LogLevel::kInfo));
  LogCapture capture("MetaStore.Index");
  IndexChain chain;
  chain.Store(Rec("a"), RecValue("ann", 5));
  chain.Store(Idx("ann"), IdxValue("a", 5));
  chain.Store(BoxedKey(BoxedIndex::VerModTime, T("v")), BoxedValue(T("keep")));

  const BoxedRange empty(BoxedKey(BoxedIndex::App, T("none", "a")), BoxedKey(BoxedIndex::App, T("none", "z")));
  chain.index.DropKeys(StageQuery(BoxedRange(empty), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  EXPECT_EQ(chain.bottom.prepareCount, 0);
  EXPECT_EQ(chain.bottom.commitCount, 0);
  EXPECT_EQ(capture.Count("Dropping keys in range"), 0);

  const BoxedRange app = BoxedRange::WholeIndex(BoxedIndex::App);
  chain.index.DropKeys(StageQuery(BoxedRange(app), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  EXPECT_EQ(chain.bottom.commitCount, 1);
  ASSERT_EQ(chain.bottom.committed.size(), 1u);
  EXPECT_EQ(chain.bottom.committed[0].GetCount(), 2u);
  ASSERT_EQ(chain.bottom.entries.size(), 1u);
  EXPECT_EQ(chain.bottom.entries.begin()->first.GetIndexId(), BoxedIndex::VerModTime);
  std::ostringstream rangeText;
  rangeText << app;
  EXPECT_EQ(capture.Count(static_cast<int>(LogLevel::kInfo), "Dropping keys in range: " + rangeText.str()), 1)
      << capture.Joined();
}

namespace {

// The top of the built chains over the index stage and the persistent
// adapter, on a real LMDB file.
struct LmdbChain {
  TempDir dir;
  Logger parent{"MetaStore"};
  MetaStorePartialValues partial{parent};
  MetaStoreIndex index{parent};
  std::shared_ptr<LMDBStore> lmdb;
  std::unique_ptr<MetaStoreAdapter> bottom;

  LmdbChain() {
    Reopen();
    index.RegisterIndex(ByOwner());
  }

  /// Closes the file and opens it again under a new adapter, as a restarted
  /// process would.
  void Reopen() {
    bottom.reset();
    lmdb.reset();
    lmdb = MetaStoreTest::OpenLmdb(dir.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    bottom = std::make_unique<MetaStoreAdapter>(parent, lmdb, 0);
    partial.SetLinks(nullptr, nullptr, &index, nullptr);
    index.SetLinks(nullptr, &partial, bottom.get(), nullptr);
    bottom->SetLinks(nullptr, &index, nullptr, nullptr);
    partial.ConnectStages();
  }

  void Commit(MetaStoreUpdates& set) {
    partial.PrepareUpdates({&set});
    partial.CommitUpdates({&set});
    partial.Flush();
  }

  /// The stored value of a key, or a bad value when the key is absent.
  BoxedValue Stored(const ConstBoxedKey& key) {
    const MetaStoreTest::KeySpace space = MetaStoreTest::ReadKeySpace(*lmdb);
    const auto found = space.find(MetaStoreTest::BytesOf(key.GetBoxedTuple()));
    if (found == space.end()) {
      return BoxedValue::FromTuple(ConstTuple());
    }
    return BoxedValue::FromTuple(ConstTuple(MemRange(found->second.data(), found->second.size())));
  }
};

}  // namespace

TEST(MetaStoreIndexOnLmdb, APartialPutLandsCompletedWithItsIndexEntryAndSurvivesAReopen) {
  LmdbChain chain;
  MetaStoreUpdates first;
  first.AddPut(Rec("a"), RecValue("ann", 5));
  chain.Commit(first);
  MetaStoreUpdates change;
  change.AddPut(Rec("a"), BoxedValue(T(TupleElement::Any(), uint64_t{7})));
  chain.Commit(change);

  chain.Reopen();
  EXPECT_EQ(chain.Stored(Rec("a")), RecValue("ann", 7));
  EXPECT_EQ(chain.Stored(Idx("ann")), IdxValue("a", 7));
  EXPECT_EQ(MetaStoreTest::ReadKeySpace(*chain.lmdb).size(), 2u);
}

TEST(MetaStoreIndexOnLmdb, ACollisionLeavesTheWholeKeySpaceAsItWas) {
  LmdbChain chain;
  MetaStoreUpdates first;
  first.AddPut(Rec("a"), RecValue("ann", 5));
  first.AddPut(Rec("b"), RecValue("bob", 6));
  chain.Commit(first);
  const auto before = MetaStoreTest::ReadKeySpace(*chain.lmdb);
  ASSERT_EQ(before.size(), 4u);

  MetaStoreUpdates clash;
  clash.AddPut(Rec("a"), BoxedValue(T(TupleElement::Any(), uint64_t{50})));
  clash.AddDelete(Rec("b"));
  clash.AddPut(Rec("c"), RecValue("zed", 1));
  clash.AddPut(Rec("d"), RecValue("zed", 2));
  EXPECT_THROW(chain.Commit(clash), IndexKeyCollision);

  EXPECT_EQ(MetaStoreTest::ReadKeySpace(*chain.lmdb), before);
  chain.Reopen();
  EXPECT_EQ(MetaStoreTest::ReadKeySpace(*chain.lmdb), before);
}
