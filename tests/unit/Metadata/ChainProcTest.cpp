// The parent-chain, forward-chain and local-metadata procedures over a real
// LMDB store in the server chain: what a parent fetch answers (the entry's
// parent links, the parent's listing, on request the chain to the root,
// bounded), the breadth-first walk below a named child under its budgets,
// the deletion of one client node's local metadata in batches, and every
// refusal of bad arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Metadata/StoredProcNames.h"
#include "unit/Metadata/ProcTestSupport.h"

using namespace FsProcsTest;

namespace {

// Lists the ranges in answer order, one per data set even when a set has no records, so front() is
// the first range answered and the whole vector can be compared exactly.
std::vector<std::string> Ranges(MetaStoreProcResult& result) {
  std::vector<std::string> ranges;
  for (ProcDataSet& set : result.dataSets) {
    ranges.push_back(set.range.ToString());
  }
  return ranges;
}

// Joins the keys of the data sets in answer order without sorting or removing repeats. The
// forward-chain test depends on that order, and a key delivered in two sets would show up twice.
std::vector<std::string> AllKeys(MetaStoreProcResult& result) {
  std::vector<std::string> keys;
  for (ProcDataSet& set : result.dataSets) {
    for (const std::string& key : Keys(*set.iterator)) {
      keys.push_back(key);
    }
  }
  return keys;
}

bool Holds(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Renders a helper's begin and end pair through the same TupleRange text that Ranges uses, so the
// two can be compared as strings.
std::string RangeText(const MutableBufferPair& range) {
  return TupleRange(range.first.GetRange(), range.second.GetRange()).ToString();
}

// Turns a call into one comparable string: the original exception's message, or "accepted" when
// nothing was thrown. The answer itself is dropped, so this suits checks of refusals, not of
// contents.
std::string Outcome(ProcStore& store, const std::string& name, const Tuple& args) {
  try {
    store.Call(name, args);
  } catch (const std::exception& e) {
    return GetOriginalExceptionMessage(e);
  }
  return "accepted";
}

// Without a chain value the tuple has two elements, otherwise a third uint8 element follows. An
// absent flag and a flag of 0 are therefore different arguments, and the tests cover both.
Tuple ParentDirArgs(const FileId& entry, std::optional<uint8_t> chain) {
  Tuple args = Compact({TupleElement(kNoSnapshotId), Id(entry)});
  if (chain) {
    args.AppendCompact(TupleElement(*chain));
  }
  return args;
}

/// A chain root -> d1 -> d2 -> ... of directories, each named in its parent.
std::vector<Entry> MakeChain(ProcStore& store, size_t depth) {
  // chain[0] is named in the root and chain.back() is the deepest level. Each level is added under
  // the LinkId of the one before, not its FileId, and the hash number i + 1 differs per level.
  std::vector<Entry> chain;
  FileId parent = FileId::Root();
  for (size_t i = 0; i < depth; ++i) {
    chain.push_back(store.Add(parent, 2, NameHash(i + 1, "lvl" + std::to_string(i))));
    parent = chain.back().link;
  }
  return chain;
}

}  // namespace

TEST(ChainProcTest, AParentFetchAnswersTheEntrysParentLinksAndItsParentsListing) {
  ProcStore store;
  // Two levels, so that the file's parent, chain[1], is itself named in a directory other than the
  // root. Its naming record lies in the listing of chain[0], which a plain fetch must not bring.
  const std::vector<Entry> chain = MakeChain(store, 2);
  const Entry file = store.Add(chain[1].link, 1, NameHash(9, "file"));
  MetaStoreProcResult result = store.Call(StoredProcNames::kGetParentDir, ParentDirArgs(file.link, std::nullopt));
  const std::vector<std::string> ranges = Ranges(result);
  // The range the caller's cache asked for arrives with its record.
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front(), RangeText(Helper().MakeParentLinkRange(file.link)));
  EXPECT_EQ(Keys(*result.dataSets.front().iterator), (std::vector<std::string>{file.ParentLinkKey().ToString()}));
  EXPECT_TRUE(Holds(ranges, RangeText(Helper().MakeChildrenRange(chain[1].link))));
  EXPECT_TRUE(Holds(AllKeys(result), file.MetadataKey().ToString()));
  // No chain without the flag: the record naming the parent is not there.
  EXPECT_FALSE(Holds(AllKeys(result), chain[1].Key().ToString()));
  // The second value stays empty, so the data sets carry the whole answer.
  EXPECT_EQ(result.secondValue.DataSize(), 0u);
}

TEST(ChainProcTest, WithTheFlagTheChainUpToTheRootComesAfterTheListing) {
  ProcStore store;
  const std::vector<Entry> chain = MakeChain(store, 3);
  const Entry file = store.Add(chain[2].link, 1, NameHash(9, "file"));
  // A flag of 0 must act like no flag at all. chain[0] is the level to look for because its record
  // is in the root's listing, well above the listing of chain[2] that both calls return.
  for (const std::optional<uint8_t>& flag : {std::optional<uint8_t>(), std::optional<uint8_t>(0)}) {
    MetaStoreProcResult plain = store.Call(StoredProcNames::kGetParentDir, ParentDirArgs(file.link, flag));
    EXPECT_FALSE(Holds(AllKeys(plain), chain[0].Key().ToString()));
  }
  MetaStoreProcResult chained = store.Call(StoredProcNames::kGetParentDir, ParentDirArgs(file.link, 1));
  const std::vector<std::string> keys = AllKeys(chained);
  for (const Entry& level : chain) {
    EXPECT_TRUE(Holds(keys, level.Key().ToString())) << level.Key().ToString();
    // Each ancestor's own records, which live under its FileId.
    EXPECT_TRUE(Holds(keys, level.MetadataKey().ToString())) << level.MetadataKey().ToString();
  }
  EXPECT_TRUE(Holds(Ranges(chained), RangeText(Helper().MakeNodeRange(FileId::Root()))));

  // Directly under the root: the root is listed, and no chain follows.
  MetaStoreProcResult top = store.Call(StoredProcNames::kGetParentDir, ParentDirArgs(chain[0].link, 1));
  // chain[0] has the root as its parent, so the listing fetched for it is already the root's.
  EXPECT_TRUE(Holds(Ranges(top), RangeText(Helper().MakeChildrenRange(FileId::Root()))));
  // The root is its own parent.
  MetaStoreProcResult root = store.Call(StoredProcNames::kGetParentDir, ParentDirArgs(FileId::Root(), 1));
  // Asking for the root lists the root's own children, which is why the record naming chain[0] is
  // in the answer.
  EXPECT_TRUE(Holds(AllKeys(root), chain[0].Key().ToString()));
}

TEST(ChainProcTest, AnEntryWithoutParentLinksRecordsThemEmptyAndItsNodeAsItIs) {
  ProcStore store;
  const FileId lonely(77, 7);
  // Puts one metadata record by hand instead of calling Add, which would also leave a record
  // naming the entry and a parent link.
  store.Put({{Compact({TupleElement(uint8_t{2}), Id(lonely), TupleElement(uint8_t{20})}),
              ProcStore::Metadata(lonely, 0)}});
  MetaStoreProcResult result = store.Call(StoredProcNames::kGetParentDir, ParentDirArgs(lonely, 1));
  // The parent-link range is still answered, with no records in it, and the entry's own node range
  // takes the place of a parent's listing. The single key counted below is the metadata record.
  // The chain flag is set, yet the missing link is no error here, unlike in GetParentChains.
  EXPECT_EQ(Ranges(result), (std::vector<std::string>{RangeText(Helper().MakeParentLinkRange(lonely)),
                                                      RangeText(Helper().MakeNodeRange(lonely))}));
  EXPECT_EQ(AllKeys(result).size(), 1u);
  EXPECT_EQ(result.secondValue.DataSize(), 0u);
}

TEST(ChainProcTest, GetParentChainsWalksAtMostSixteenLevelsAndFailsOnABrokenChain) {
  ProcStore store;
  const std::vector<Entry> chain = MakeChain(store, 20);
  // The id list holds a number after the entry's id, and the call must still succeed. A list that
  // starts with a number is refused, as the argument test shows.
  const Tuple args =
      Compact({TupleElement(kNoSnapshotId), Nested(Compact({Id(chain.back().link), TupleElement(uint32_t{5})}))});
  MetaStoreProcResult result = store.Call(StoredProcNames::kGetParentChains, args);
  const std::vector<std::string> keys = AllKeys(result);
  size_t named = 0;
  // Of 20 levels the 16 nearest the entry are answered: the walk goes up from chain[19] and ends
  // at chain[4], so chain[3] to chain[0] stay out.
  for (const Entry& level : chain) {
    named += Holds(keys, level.Key().ToString()) ? 1 : 0;
  }
  EXPECT_EQ(named, 16u);
  EXPECT_TRUE(Holds(keys, chain.back().Key().ToString()));
  EXPECT_FALSE(Holds(keys, chain[0].Key().ToString()));

  // A directory whose parent link names a parent that has no record of it.
  ProcStore broken;
  // The id 60 has neither a parent link nor a name anywhere and is not the root, so a walk that
  // reaches it cannot go on.
  const Entry orphan = broken.Add(FileId(60, 7), 2, NameHash(1, "o"));
  const Entry child = broken.Add(orphan.link, 1, NameHash(2, "c"));
  auto missing = [&](const Entry& entry) {
    return Outcome(broken, StoredProcNames::kGetParentChains,
                   Compact({TupleElement(kNoSnapshotId), Nested(Compact({Id(entry.link)}))}));
  };
  // The walk climbs from child to orphan and on to 60, where no parent link leads further: the
  // backward key is missing.
  EXPECT_EQ(missing(child), "Invalid key Missing BWD key");
  auto batch = broken.Store().CreateWriteBatch();
  // Removes only the record naming orphan. Its parent link stays, so the walk now fails one step
  // earlier, when it looks for orphan under 60.
  batch->Delete(orphan.Key());
  broken.Store().Commit(batch);
  EXPECT_EQ(missing(child), "Invalid key Missing FWD key");
}

// Each refused row spoils one argument or the argument count and keeps the arguments before it
// valid, so the message shows which check fired.
TEST(ChainProcTest, ArgumentsOfTheChainProceduresAreCheckedInTheirOrder) {
  ProcStore store;
  const TupleElement snap(kNoSnapshotId);
  // Nothing is ever added to this store, yet rows with this id are accepted: an entry with no
  // records at all is not a broken chain. Only a link missing further up is.
  const TupleElement id = Id(FileId(5, 7));
  // The element views the bytes: they must outlive it.
  const std::string nameHash = NameHash(1);
  // The name must be a byte range. The table also passes the same hash as a string element, which
  // is refused as an invalid child argument.
  const TupleElement name(Bytes(nameHash));
  const TupleElement n(uint32_t{10});
  const struct {
    const char* name;
    Tuple args;
    const char* outcome;
  } cases[] = {
      {StoredProcNames::kGetParentDir, Compact({snap}), "Unknown arguments for GetParentDirStoredProc!"},
      {StoredProcNames::kGetParentDir, Compact({snap, id, TupleElement(uint8_t{1}), n}),
       "Unknown arguments for GetParentDirStoredProc!"},
      {StoredProcNames::kGetParentChains, Compact({snap}), "Unknown arguments for GetParentChainStoredProc"},
      {StoredProcNames::kGetParentChains, Compact({TupleElement(uint8_t{1}), Nested(Compact({id}))}),
       "SnapshotId argument is not uint32"},
      {StoredProcNames::kGetParentChains, Compact({snap, id}), "EntryIds argument is not a tuple"},
      {StoredProcNames::kGetParentChains, Compact({snap, Nested(Tuple())}), "EntryIds argument is emtpy"},
      {StoredProcNames::kGetParentChains, Compact({snap, Nested(Compact({n}))}),
       "All EntryIds should be of type FileId"},
      {StoredProcNames::kGetParentChains, Compact({snap, Nested(Compact({id}))}), "accepted"},
      {StoredProcNames::kGetFwdChains, Compact({snap, id, name, n}), "Invalid arguments for GetFwdChains!"},
      {StoredProcNames::kGetFwdChains, Compact({TupleElement(uint8_t{1}), id, name, n, n}),
       "Invalid snapshot id arg!"},
      {StoredProcNames::kGetFwdChains, Compact({snap, n, name, n, n}), "Invalid file id arg!"},
      {StoredProcNames::kGetFwdChains, Compact({snap, id, TupleElement(NameHash(1)), n, n}), "Invalid child arg!"},
      {StoredProcNames::kGetFwdChains, Compact({snap, id, name, TupleElement(uint8_t{1}), n}),
       "Invalid maxNodes arg!"},
      {StoredProcNames::kGetFwdChains, Compact({snap, id, name, TupleElement(uint32_t{0}), n}),
       "maxNodes param must be atleast 1!"},
      {StoredProcNames::kGetFwdChains, Compact({snap, id, name, n, TupleElement(uint8_t{1})}),
       "Invalid maxDirs arg!"},
      {StoredProcNames::kGetFwdChains, Compact({snap, id, name, TupleElement(uint32_t{5000}), n}), "accepted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(store, c.name, c.args), c.outcome) << c.args.ToString();
  }
}

TEST(ChainProcTest, TheForwardChainWalksBreadthFirstBelowTheNamedChildWithinItsBudgets) {
  ProcStore store;
  // The parent gets no record of its own: the walk starts at the named child and needs nothing
  // above it.
  const FileId parent(5, 7);
  const Entry file = store.Add(parent, 1, NameHash(1, "file"));
  const Entry child = store.Add(parent, 2, NameHash(2, "child"));
  std::vector<Entry> subs;
  for (uint64_t i = 0; i < 3; ++i) {
    subs.push_back(store.Add(child.link, 2, NameHash(10 + i, "sub" + std::to_string(i))));
  }
  // Placed below the middle directory so that the order tells the walks apart. Depth first would
  // answer deep before subs[2], breadth first answers it after.
  const Entry deep = store.Add(subs[1].link, 1, NameHash(20, "deep"));
  auto walk = [&](const Entry& named, uint32_t maxNodes, uint32_t maxDirs) {
    MetaStoreProcResult result =
        store.Call(StoredProcNames::kGetFwdChains,
                   Compact({TupleElement(kNoSnapshotId), Id(parent), TupleElement(Bytes(named.nameHash)),
                            TupleElement(maxNodes), TupleElement(maxDirs)}));
    // Both values stay empty even when a budget cuts the walk short, so the caller gets no sign of
    // the cut here.
    EXPECT_EQ(result.secondValue.DataSize(), 0u);
    EXPECT_EQ(result.value.DataSize(), 0u);
    return AllKeys(result);
  };
  EXPECT_EQ(walk(file, 100, 10), (std::vector<std::string>{file.Key().ToString()}));
  // The named child counts against maxNodes, so a budget of 1 leaves no room for its children.
  EXPECT_EQ(walk(child, 1, 10), (std::vector<std::string>{child.Key().ToString()}));
  // With maxDirs at 0 the child is still answered, but it is not opened.
  EXPECT_EQ(walk(child, 100, 0), (std::vector<std::string>{child.Key().ToString()}));
  std::vector<std::string> expected{child.Key().ToString()};
  for (const Entry& sub : subs) {
    expected.push_back(sub.Key().ToString());
  }
  expected.push_back(deep.Key().ToString());
  EXPECT_EQ(walk(child, 100, 10), expected);
  // Built but never added to the store. A name the parent does not have gives an empty answer, not
  // an error.
  const Entry absent{parent, LinkId(), FileId(), 1, NameHash(99, "none")};
  EXPECT_TRUE(walk(absent, 100, 10).empty());
}

TEST(ChainProcTest, LocalMetadataOfOneNodeIsDeletedInBatchesAndCountedOnce) {
  // Zero checks that a node without records answers a count of 0 rather than failing. 2500 gives
  // the deletion enough records to work through.
  for (const uint32_t count : {0u, 2500u}) {
    ProcStore store;
    const NodeKvHelper& helper = *store.Helper();
    std::vector<std::pair<Tuple, Tuple>> records;
    for (uint32_t i = 0; i < count; ++i) {
      const FileId id(i + 1, 7);
      // Every id has metadata for both nodes, so deleting by id instead of by node would also
      // remove the records of node 5.
      for (const uint32_t node : {4u, 5u}) {
        const Tuple key = helper.MakeLocalMetadataKey(node, id);
        const Tuple value = ProcStore::Metadata(id, node);
        records.emplace_back(key, value);
        // The index record is made from the same key and value and stored beside them, giving four
        // records per id, or 10000 for 2500 ids.
        const KeyValue index = helper.CreateLocalMetadataIndex(ConstKeyValue{key, value});
        records.emplace_back(index.key, index.value);
      }
    }
    // Caps one Put at 20000 records. The 10000 made here fit into a single Put, and with no
    // records the loop does not run.
    for (size_t i = 0; i < records.size(); i += 20000) {
      store.Put(std::vector<std::pair<Tuple, Tuple>>(records.begin() + i,
                                                     records.begin() + std::min(records.size(), i + 20000)));
    }
    MetaStoreProcResult result =
        store.Call(StoredProcNames::kDeleteLocalMetadata, Compact({TupleElement(uint32_t{4})}));
    ASSERT_EQ(result.value.Size(), 1u);
    // The count is of ids, not of stored records: a metadata record and its index record count as
    // one, so 2500 and not 5000.
    EXPECT_EQ(result.value.Get(0).GetUInt32(), count);
    auto left = store.Store().GetIterator(KeyRangeQuery(
        TupleRange(helper.MakeAllNodesRange().first.GetRange(), helper.MakeAllNodesRange().second.GetRange()),
        kNoSnapshotId));
    uint32_t mine = 0;
    uint32_t others = 0;
    for (; left->IsValid(); left->MoveNext()) {
      // The conditional picks the counter itself, not a copy, so the increment reaches mine or
      // others. The key's suffix is the node the metadata belongs to.
      ++(helper.GetKind20Suffix(left->GetKey()) == 4 ? mine : others);
    }
    EXPECT_EQ(mine, 0u);
    // Exactly one record per id is left for node 5, so the deletion kept to node 4 and the scanned
    // range holds no index records.
    EXPECT_EQ(others, count);
  }
}
