// The page procedures and the recursive listings over a real LMDB store in
// the server chain: the two phases of a GetDir page and their cursors under
// the context's key budget, the descent into sub-directories under their
// LinkId within the node and directory budgets, the entry-by-entry pages of
// "GetDirPartialRecursive", every refusal of bad arguments and cursors, and
// "GetEntryInfo".
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Metadata/FileSystemProcArgs.h"
#include "Metadata/StoredProcNames.h"
#include "unit/Metadata/ProcTestSupport.h"

using namespace FsProcsTest;

namespace {

const FileId kDir = FileId(5, 7);

/// One data set of an answer: the range it covers and its keys.
struct Set {
  // Ranges and keys are held as text, so expected and actual sets compare by value and no iterator
  // has to stay alive.
  std::string range;
  std::vector<std::string> keys;
  friend bool operator==(const Set&, const Set&) = default;
  // The test framework picks this operator up when a comparison fails and prints the range and
  // keys instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& stream, const Set& set) {
    stream << set.range << " [";
    for (const std::string& key : set.keys) {
      stream << key << " ";
    }
    return stream << "]";
  }
};

// The result is taken by non-const reference because reading the keys moves its iterators. Sets
// and keys keep the order of the answer, and the tests compare that order too.
std::vector<Set> Sets(MetaStoreProcResult& result) {
  std::vector<Set> sets;
  for (ProcDataSet& set : result.dataSets) {
    sets.push_back({set.range.ToString(), Keys(*set.iterator)});
  }
  return sets;
}

// Both overloads format through TupleRange, as the sets of an answer do, so the texts can be
// compared directly. The second one serves ranges cut at an entry's key, where one bound is a
// tuple and the other a buffer.
std::string RangeText(const MutableBufferPair& range) {
  return TupleRange(range.first.GetRange(), range.second.GetRange()).ToString();
}
std::string RangeText(const Tuple& first, const MutableBuffer& last) {
  return TupleRange(first.GetRange(), last.GetRange()).ToString();
}

// The range spans everything kept for the node, but the metadata key is the one record expected in
// it, so a further record under the node would fail the comparison.
Set NodeSet(const Entry& entry) {
  return {RangeText(Helper().MakeNodeRange(entry.file)), {entry.MetadataKey().ToString()}};
}

// The entries have to be passed in key order, because the key lists are compared position by
// position. An empty list stands for a range that is answered but holds nothing.
Set EntrySet(const MutableBufferPair& range, const std::vector<Entry>& entries) {
  Set set{RangeText(range), {}};
  for (const Entry& entry : entries) {
    set.keys.push_back(entry.Key().ToString());
  }
  return set;
}

// This two-element form is what GetDir takes. The recursive procedures need more elements, so the
// refusal table also uses it as an argument list that is too short.
Tuple DirArgs(const FileId& directory) { return Compact({TupleElement(kNoSnapshotId), Id(directory)}); }

// The node budget comes before the directory budget and both have the same type, so swapping them
// would still compile and merely test something else.
Tuple RecursiveArgs(const FileId& directory, uint32_t maxNodes, uint32_t maxDirs) {
  return Compact({TupleElement(kNoSnapshotId), Id(directory), TupleElement(maxNodes), TupleElement(maxDirs)});
}

// Turning the outcome into text lets one table hold refusals and successes alike. The specific
// handler comes first, and an exception of another type gets the prefix "other: ", so it cannot
// pass for an expected refusal.
std::string Refusal(ProcStore& store, const std::string& name, const Tuple& args, const Tuple& cursor = Tuple()) {
  try {
    store.Call(name, args, cursor);
  } catch (const InvalidArgumentException& e) {
    return GetOriginalExceptionMessage(e);
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "accepted";
}

/// Every directory-entry key an answer holds.
std::vector<std::string> EntryKeys(MetaStoreProcResult& result) {
  std::vector<std::string> keys;
  for (ProcDataSet& set : result.dataSets) {
    auto& it = *set.iterator;
    for (it.MoveFirst(); it.IsValid(); it.MoveNext()) {
      // An answer mixes node metadata with directory entries. Without this filter the counts in
      // the recursive tests would include the node records as well.
      if (KvKeyIsKind40(it.GetKey())) {
        keys.push_back(it.GetKey().ToString());
      }
    }
  }
  return keys;
}

class DirPagesProcTest : public ::testing::Test {
 protected:
  DirPagesProcTest() {
    // The rising first argument of NameHash, 0 to 2 for the names a to c, puts the keys in the
    // order of the vector. Tests that use entries_ as an expected listing rely on that.
    for (uint64_t i = 0; i < 3; ++i) {
      entries_.push_back(store_.Add(kDir, 1, NameHash(i, std::string(1, 'a' + i))));
    }
  }

  // The fixture is built anew for each test, so entries that one test adds are not in the listings
  // another test counts.
  ProcStore store_;
  std::vector<Entry> entries_;
};

}  // namespace

// With no cursor and enough budget both phases fit in one answer: three node ranges, then one
// range with the three entry records. The empty second value says that nothing is left to fetch.
TEST_F(DirPagesProcTest, AFreshGetDirAddsEachChildsNodeThenTheEntryRecords) {
  MetaStoreProcResult result = store_.Call(StoredProcNames::kGetDir, DirArgs(kDir));
  const MutableBufferPair children = Helper().MakeChildrenRange(kDir);
  EXPECT_EQ(Sets(result), (std::vector<Set>{NodeSet(entries_[0]), NodeSet(entries_[1]), NodeSet(entries_[2]),
                                            EntrySet(children, entries_)}));
  EXPECT_EQ(result.secondValue.DataSize(), 0u);
}

// Each child's node record costs one key, so a budget of 2 covers a and b. The cursor then names
// c, the first child not handled yet, whereas the cursor of the entry phase names the last record
// delivered.
TEST_F(DirPagesProcTest, ABudgetSpentInTheNodePhaseResumesThereAndThenListsTheEntriesFromTheFirst) {
  MetaStoreProcResult first = store_.Call(StoredProcNames::kGetDir, DirArgs(kDir), Tuple(), 2);
  EXPECT_EQ(Sets(first), (std::vector<Set>{NodeSet(entries_[0]), NodeSet(entries_[1])}));
  ASSERT_EQ(first.secondValue.ToString(), FileSystemProcArgs::MakeNodePhaseCursor(entries_[2].Key()).ToString());

  // The second page owes only the node of c, but its entry listing starts at a, because the first
  // page stopped before it delivered any entry record.
  MetaStoreProcResult second = store_.Call(StoredProcNames::kGetDir, DirArgs(kDir), first.secondValue);
  EXPECT_EQ(Sets(second),
            (std::vector<Set>{NodeSet(entries_[2]), EntrySet(Helper().MakeChildrenRange(kDir), entries_)}));
  EXPECT_EQ(second.secondValue.DataSize(), 0u);
}

// Three node records leave one key of the budget of 4 for the entry phase. The test does not pin
// that number: it only asks for at least one entry and fewer than all three, and derives the rest
// from what was taken.
TEST_F(DirPagesProcTest, ATruncatedEntryPhaseResumesAtItsMarkerWithoutNodeRanges) {
  MetaStoreProcResult first = store_.Call(StoredProcNames::kGetDir, DirArgs(kDir), Tuple(), 4);
  const MutableBufferPair children = Helper().MakeChildrenRange(kDir);
  const std::vector<Set> firstSets = Sets(first);
  ASSERT_EQ(firstSets.size(), 4u);
  // The entry phase takes what the budget leaves, and stops before the end.
  const std::vector<std::string>& taken = firstSets[3].keys;
  ASSERT_FALSE(taken.empty());
  ASSERT_LT(taken.size(), entries_.size());
  // The marker is the last entry delivered: with one key taken it is index 0, the entry a.
  const Entry& marker = entries_[taken.size() - 1];
  // The range has to end at the marker and not at the end of the directory, or the caller would
  // take the entries behind it for absent. The keys are copied from the answer itself, so this
  // line checks the range alone.
  EXPECT_EQ(firstSets[3], (Set{RangeText(Tuple(ConstTuple(children.first.GetRange())), marker.Key().GetBuffer()),
                               std::vector<std::string>(taken)}));
  ASSERT_EQ(first.secondValue.ToString(), FileSystemProcArgs::MakeEntryPhaseCursor(marker.Key()).ToString());

  MetaStoreProcResult second = store_.Call(StoredProcNames::kGetDir, DirArgs(kDir), first.secondValue);
  // No node ranges; the marker's record is in both pages.
  std::vector<std::string> rest;
  // Counting starts at the marker itself. With one key taken, i begins at 0 and the second page
  // has to list a, b and c.
  for (size_t i = taken.size() - 1; i < entries_.size(); ++i) {
    rest.push_back(entries_[i].Key().ToString());
  }
  EXPECT_EQ(Sets(second), (std::vector<Set>{{RangeText(marker.Key(), children.second), rest}}));
  EXPECT_EQ(second.secondValue.DataSize(), 0u);
}

TEST_F(DirPagesProcTest, TheRootListsItsOwnNodeFirstAndOtherDirectoriesDoNot) {
  const Entry inRoot = store_.Add(FileId::Root(), 1, NameHash(9, "r"));
  // The node record of the root is put by hand, since Add writes records for a new child and the
  // root is not added as one.
  store_.Put({{Compact({TupleElement(uint8_t{2}), Id(FileId::Root()), TupleElement(uint8_t{20})}),
               ProcStore::Metadata(FileId::Root(), 0)}});
  MetaStoreProcResult root = store_.Call(StoredProcNames::kGetDir, DirArgs(FileId::Root()));
  const std::vector<Set> sets = Sets(root);
  // The three sets are the root's own node, the node of its child and the entry listing. The check
  // on the count is fatal because the lines below index into the vector.
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].range, RangeText(Helper().MakeNodeRange(FileId::Root())));
  EXPECT_EQ(sets[1], NodeSet(inRoot));

  // A directory without records is not an error here. It answers with its children range and no
  // keys, and with no node range for itself.
  MetaStoreProcResult empty = store_.Call(StoredProcNames::kGetDir, DirArgs(FileId(77, 7)));
  EXPECT_EQ(Sets(empty), (std::vector<Set>{EntrySet(Helper().MakeChildrenRange(FileId(77, 7)), {})}));
}

TEST_F(DirPagesProcTest, TheRecursiveListingDescendsIntoSubDirectoriesUnderTheirLinkId) {
  const Entry sub = store_.Add(kDir, 2, NameHash(5, "s"));
  // This guards the test's own premise: if link id and file id were equal, a descent under the
  // wrong one would go unnoticed.
  ASSERT_NE(static_cast<const FileId&>(sub.link), sub.file);
  // Children are stored under the link id of their directory, so a search under sub.file would
  // find none of them.
  const Entry inSub = store_.Add(sub.link, 1, NameHash(6, "t"));
  const Entry subSub = store_.Add(sub.link, 2, NameHash(7, "u"));
  const Entry deepest = store_.Add(subSub.link, 1, NameHash(8, "v"));

  MetaStoreProcResult all = store_.Call(StoredProcNames::kGetDirRecursive, RecursiveArgs(kDir, 1000, 100));
  const std::vector<std::string> keys = EntryKeys(all);
  // Only presence is checked, one entry from each level below kDir, so the order of the answer is
  // left open here.
  for (const Entry& entry : {inSub, subSub, deepest}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), entry.Key().ToString()), keys.end()) << entry.Key().ToString();
  }

  // A directory budget of 1: the directory alone.
  MetaStoreProcResult alone = store_.Call(StoredProcNames::kGetDirRecursive, RecursiveArgs(kDir, 1000, 1));
  // The four are a, b, c and the entry of the sub-directory s, which belongs to the listing of its
  // parent even when s itself is not opened.
  EXPECT_EQ(EntryKeys(alone).size(), 4u);
  // A node budget of 0 still lists the directory, and descends no further.
  MetaStoreProcResult noNodes = store_.Call(StoredProcNames::kGetDirRecursive, RecursiveArgs(kDir, 0, 100));
  EXPECT_EQ(EntryKeys(noNodes).size(), 4u);
  // Two directories: the sub-directory, not its own sub-directory.
  MetaStoreProcResult two = store_.Call(StoredProcNames::kGetDirRecursive, RecursiveArgs(kDir, 1000, 2));
  // Opening s adds t and u to the first four. The entry v lies below u and would need a third
  // directory.
  EXPECT_EQ(EntryKeys(two).size(), 6u);
}

TEST_F(DirPagesProcTest, GetDirsRecursiveListsTheDirectoriesInOrderDepthFirstWithinItsBudget) {
  const Entry a = store_.Add(FileId(40, 7), 2, NameHash(1, "a"));
  const Entry inA = store_.Add(a.link, 1, NameHash(2, "b"));
  const Entry b = store_.Add(FileId(41, 7), 1, NameHash(3, "c"));
  const Entry c = store_.Add(FileId(42, 7), 1, NameHash(4, "d"));
  const Tuple ids = Compact({Id(FileId(40, 7)), Id(FileId(41, 7)), Id(FileId(42, 7))});
  // The ids are nested as a single element, so the number of arguments stays at four however many
  // directories are requested.
  auto args = [&](uint32_t maxDirs) {
    return Compact({TupleElement(kNoSnapshotId), Nested(ids), TupleElement(uint32_t{1000}), TupleElement(maxDirs)});
  };
  // Three ids need a budget of at least 3, so 2 is refused outright and not answered with a
  // partial listing.
  EXPECT_EQ(Refusal(store_, StoredProcNames::kGetDirsRecursive, args(2)),
            "MaxDirs must be at least the number of directories requested!");
  MetaStoreProcResult three = store_.Call(StoredProcNames::kGetDirsRecursive, args(3));
  // The descent into a's sub-directory spends the budget the last id needed.
  EXPECT_EQ(EntryKeys(three),
            (std::vector<std::string>{a.Key().ToString(), inA.Key().ToString(), b.Key().ToString()}));
  // One more directory covers 40, its sub-directory, 41 and 42, so the entry d now comes last.
  MetaStoreProcResult four = store_.Call(StoredProcNames::kGetDirsRecursive, args(4));
  EXPECT_EQ(EntryKeys(four).size(), 4u);
  EXPECT_EQ(EntryKeys(four).back(), c.Key().ToString());
}

TEST_F(DirPagesProcTest, PartialPagesHandleOneEntryEachUnderANodeBudgetOfOne) {
  // The hashes 3 and 4 continue the 0 to 2 of the fixture, so appending keeps the list in key
  // order, which is the order the pages have to follow.
  const Entry d = store_.Add(kDir, 1, NameHash(3, "d"));
  const Entry e = store_.Add(kDir, 1, NameHash(4, "e"));
  std::vector<Entry> all = entries_;
  all.push_back(d);
  all.push_back(e);
  // kDir needs a parent link naming it as a directory.
  store_.Put({{Entry{FileId::Root(), LinkId(kDir), FileId(500, 7), 2, NameHash(1, "k")}.Key(),
               Entry{FileId::Root(), LinkId(kDir), FileId(500, 7), 2, NameHash(1, "k")}.Value()},
              {Entry{FileId::Root(), LinkId(kDir), FileId(500, 7), 2, NameHash(1, "k")}.ParentLinkKey(),
               Compact({TupleElement("bwd")})}});
  // The empty cursor starts from the beginning. Each round then passes on what the page before
  // returned.
  Tuple cursor;
  std::vector<std::string> handled;
  for (size_t page = 0; page < all.size(); ++page) {
    MetaStoreProcResult result =
        store_.Call(StoredProcNames::kGetDirPartialRecursive, RecursiveArgs(kDir, 1, 1), cursor);
    const std::vector<Set> sets = Sets(result);
    // Every page holds the node of one child and one further set. A wrong count has to stop the
    // test, as the next lines read sets[0].
    ASSERT_EQ(sets.size(), 2u) << "page " << page;
    EXPECT_EQ(sets[0], NodeSet(all[page]));
    handled.push_back(sets[0].keys.front());
    // The cursor is the key of the entry just handled, and the next page starts behind it: after a
    // comes b, with no repeat as in the entry phase of GetDir. The last page returns an empty
    // cursor at once, so no extra empty page follows.
    if (page + 1 < all.size()) {
      ASSERT_EQ(result.secondValue.ToString(), all[page].Key().ToString()) << "page " << page;
    } else {
      EXPECT_EQ(result.secondValue.DataSize(), 0u);
    }
    cursor = result.secondValue;
  }
  EXPECT_EQ(handled.size(), 5u);
}

TEST_F(DirPagesProcTest, BadArgumentsAndCursorsAreRefusedAsTheirChecksSay) {
  // One entry of each type: the link of the file must be turned down as no directory, and the link
  // of the directory has to pass that check so that the later checks are reached.
  const Entry file = store_.Add(FileId::Root(), 1, NameHash(8, "f"));
  const Entry dir = store_.Add(FileId::Root(), 2, NameHash(9, "g"));
  // The blob is sized to hit the cursor bound exactly: 4983 characters make a key of 4999 bytes,
  // which is accepted, and one character more is too large. The assertion below fails if the key's
  // encoding grows or shrinks, before the table gives a misleading result.
  Tuple big = Helper().MakeChildKey(dir.link, Bytes(std::string(4983, 'x')));
  ASSERT_EQ(big.DataSize(), 4999u) << "adjust the blob to the cursor bound";
  Tuple tooBig = Helper().MakeChildKey(dir.link, Bytes(std::string(4984, 'x')));
  // These bytes do not decode as a tuple. A well-formed key of the wrong kind, such as the parent
  // link key in the table, gets a different message.
  const std::string garbage("\x07\xFF\xFF", 3);
  struct Case {
    const char* name;
    Tuple args;
    Tuple cursor;
    // The expected text of the refusal, or "accepted" for the rows that must go through.
    std::string refusal;
  };
  // Rows come close to both sides of a limit where there is one: a node budget of 0 or 2001 is
  // refused and 2000 is taken. The row on the start id pairs a request for kDir with a cursor made
  // from an entry of the root.
  const std::vector<Case> cases = {
      {StoredProcNames::kGetDir,
       Compact({TupleElement(kNoSnapshotId), Id(kDir), TupleElement(uint8_t{0})}),
       {},
       "Unknown arguments for GetDirStoredProc!"},
      {StoredProcNames::kGetDirRecursive, DirArgs(kDir), {}, "Unknown arguments for GetDirRecursiveStoredProc!"},
      {StoredProcNames::kGetDirRecursive, RecursiveArgs(kDir, 10, 0), {}, "MaxDirs must be at least 1!"},
      {StoredProcNames::kGetDirRecursive, RecursiveArgs(kDir, 10, 1),
       FileSystemProcArgs::MakeNodePhaseCursor(file.Key()), "Invalid start dirId"},
      {StoredProcNames::kGetDirsRecursive, DirArgs(kDir), {}, "Unknown arguments for GetDirsRecursiveStoredProc!"},
      {StoredProcNames::kGetDirPartialRecursive, RecursiveArgs(dir.link, 10, 1), tooBig, "Cursor too large"},
      {StoredProcNames::kGetDirPartialRecursive, RecursiveArgs(dir.link, 10, 1), Tuple(ConstTuple(garbage)),
       "Invalid cursor"},
      {StoredProcNames::kGetDirPartialRecursive, RecursiveArgs(dir.link, 10, 1), dir.ParentLinkKey(),
       "Invalid cursor passed to GetDirPartialRecursiveStoredProc!"},
      {StoredProcNames::kGetDirPartialRecursive,
       DirArgs(dir.link),
       {},
       "Unknown arguments for GetDirPartialRecursiveStoredProc!"},
      {StoredProcNames::kGetDirPartialRecursive, RecursiveArgs(file.link, 10, 1), {}, "Not a directory!"},
      {StoredProcNames::kGetDirPartialRecursive, RecursiveArgs(FileId(999, 9), 10, 1), {}, "Directory not found!"},
      {StoredProcNames::kGetDirPartialRecursive,
       RecursiveArgs(dir.link, 0, 1),
       {},
       "Limit must be between 1 and 2000!"},
      {StoredProcNames::kGetDirPartialRecursive,
       RecursiveArgs(dir.link, 2001, 1),
       {},
       "Limit must be between 1 and 2000!"},
      {StoredProcNames::kGetDirPartialRecursive,
       RecursiveArgs(dir.link, 2000, 0),
       {},
       "MaxDirs must be at least 1!"},
      {StoredProcNames::kGetDirPartialRecursive, RecursiveArgs(dir.link, 2000, 1), {}, "accepted"},
      {StoredProcNames::kGetDirPartialRecursive, RecursiveArgs(dir.link, 2000, 1), big, "accepted"},
      // The root is listed without a directory check.
      {StoredProcNames::kGetDirPartialRecursive, RecursiveArgs(FileId::Root(), 5, 1), {}, "accepted"},
  };
  for (const Case& c : cases) {
    // Many rows share a procedure name, so the arguments are printed too. The check is not fatal,
    // and one wrong row does not hide the others.
    EXPECT_EQ(Refusal(store_, c.name, c.args, c.cursor), c.refusal) << c.name << " " << c.args.ToString();
  }
}

TEST_F(DirPagesProcTest, GetEntryInfoAnswersTheFirstRecordAndOnRequestTheEntrysAttributes) {
  const NodeKvHelper& helper = *store_.Helper();
  // Only entry b gets an attribute, so the same request on a shows what an entry without
  // attributes answers.
  store_.Put(
      {{helper.MakeAttrKey(FsEntryAttribute{entries_[1].file, "user.x", -1}), helper.MakeAttrValue(Bytes("x"))}});
  auto args = [](const Tuple& first, const Tuple& last, uint8_t attributes) {
    // Both bounds are nested so that each key stays one argument. The last element is the switch
    // for the attributes, 0 or 1.
    return Compact({Nested(first), Nested(last), TupleElement(kNoSnapshotId), TupleElement(attributes)});
  };
  const MutableBufferPair children = Helper().MakeChildrenRange(kDir);
  // Two records in the range: the first one answers.
  MetaStoreProcResult both = store_.Call(
      StoredProcNames::kGetEntryInfo,
      args(Tuple(ConstTuple(children.first.GetRange())), Tuple(ConstTuple(children.second.GetRange())), 0));
  // The record is wrapped as the single element of the value. With the switch at 0 no data set
  // comes along, not even an empty one.
  ASSERT_EQ(both.value.Size(), 1u);
  EXPECT_EQ(ConstTuple(both.value.Get(0)).ToString(), entries_[0].Value().ToString());
  EXPECT_TRUE(both.dataSets.empty());

  // The same key serves as first and last, so the end of the range has to be inclusive for the
  // entry to be found.
  MetaStoreProcResult withAttributes =
      store_.Call(StoredProcNames::kGetEntryInfo, args(entries_[1].Key(), entries_[1].Key(), 1));
  const MutableBufferPair attributeRange = helper.MakeAttrRange(entries_[1].file);
  EXPECT_EQ(Sets(withAttributes),
            (std::vector<Set>{{RangeText(attributeRange),
                               {helper.MakeAttrKey(FsEntryAttribute{entries_[1].file, "user.x", -1}).ToString()}}}));
  // The attribute range is answered even though it is empty. That tells "has no attributes" apart
  // from "attributes were not read", where no set comes back.
  MetaStoreProcResult noAttributes =
      store_.Call(StoredProcNames::kGetEntryInfo, args(entries_[0].Key(), entries_[0].Key(), 1));
  EXPECT_EQ(Sets(noAttributes), (std::vector<Set>{{RangeText(helper.MakeAttrRange(entries_[0].file)), {}}}));
  // A full budget leaves the attributes out and still answers the entry.
  MetaStoreProcResult full =
      store_.Call(StoredProcNames::kGetEntryInfo, args(entries_[1].Key(), entries_[1].Key(), 1), Tuple(), 0);
  EXPECT_EQ(full.value.Size(), 1u);
  EXPECT_TRUE(full.dataSets.empty());

  // No match is a normal answer: an empty value and no attribute set, although the switch is on.
  const Tuple missing = Helper().MakeChildKey(kDir, Bytes(NameHash(99, "zz")));
  MetaStoreProcResult none = store_.Call(StoredProcNames::kGetEntryInfo, args(missing, missing, 1));
  EXPECT_EQ(none.value.DataSize(), 0u);
  EXPECT_TRUE(none.dataSets.empty());

  // Without the fourth element the call ends in std::out_of_range, and not in the
  // InvalidArgumentException that the listings give for a wrong argument list.
  EXPECT_THROW(store_.Call(StoredProcNames::kGetEntryInfo,
                           Compact({Nested(missing), Nested(missing), TupleElement(kNoSnapshotId)})),
               std::out_of_range);
}
