// "ReadDir" and "GetEntryInfo" over a real LMDB store in the server chain:
// pages of a directory keep their cursors exactly (every entry once, also
// when a page ends inside a run of entries whose hashes differ only in the
// last byte), each record carries the metadata this client node sees and the
// attributes visible to it, and a cursor of another directory is refused.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Metadata/DirEntryRecords.h"
#include "Metadata/StoredProcNames.h"
#include "ThrownBy.h"
#include "unit/Metadata/ProcTestSupport.h"

using namespace FsProcsTest;

namespace {

// ProcStore::Add numbers its identifiers from 101 up, so no generated entry can share this
// directory's id. The neighbours (4, 7) and (6, 7) in the tests below stand for directories on
// either side of it.
const FileId kDir = FileId(5, 7);

// The node index decides which node-local metadata and attributes come back. The default 3 matches
// the local records the attribute test writes for node 3.
Tuple ReadDirArgs(const FileId& directory, uint32_t nodeIndex = 3) {
  return Compact({Id(directory), TupleElement(kNoSnapshotId), TupleElement(nodeIndex)});
}

// An empty cursor means the listing is finished. `dataSets` is kept apart from `records` because
// an empty directory answers with no data set, while a page with limit 0 answers with one that
// holds no record.
struct Page {
  std::vector<std::pair<Tuple, Tuple>> records;
  Tuple cursor;
  size_t dataSets = 0;
};

// Makes one procedure call and gathers its answer. ProcStore::Call flushes pending entries first,
// so whatever Add queued is in the store before the page is read. The records are held as Tuple
// because the page outlives the result and its iterator.
Page ReadPage(ProcStore& store, const FileId& directory, const Tuple& cursor, uint64_t limit,
              uint32_t nodeIndex = 3) {
  MetaStoreProcResult result =
      store.Call(StoredProcNames::kReadDir, ReadDirArgs(directory, nodeIndex), cursor, limit);
  Page page;
  page.cursor = result.secondValue;
  page.dataSets = result.dataSets.size();
  if (!result.dataSets.empty()) {
    auto& iterator = *result.dataSets.front().iterator;
    for (iterator.MoveFirst(); iterator.IsValid(); iterator.MoveNext()) {
      page.records.emplace_back(Tuple(iterator.GetKey()), Tuple(iterator.GetValue()));
    }
  }
  return page;
}

// Takes the key of a listed record, where the hash is element 2. A cursor is a stored child key
// with the hash at element 3, so it must not be passed here.
std::string HashOf(const Tuple& readDirKey) { return readDirKey.Get(2).TextAsString(); }

}  // namespace

TEST(ReadDirProcTest, AHundredThousandEntriesListedInPagesComeOnceEachInKeyOrder) {
  ProcStore store;
  std::set<std::string> made;
  for (uint64_t i = 0; i < 100000; ++i) {
    // Untagged hashes are scattered by their first eight bytes but keep the number in the last
    // eight, so all of them differ. Each entry queues three records, so Add flushes after every
    // 10,000 entries.
    made.insert(store.Add(kDir, 1, NameHash(i)).nameHash);
  }
  // It reuses a hash that kDir also holds, so the set comparison below would not notice it in the
  // listing; the size comparison would.
  store.Add(FileId(6, 7), 1, NameHash(1));  // a neighbour directory's entry
  std::vector<std::string> listed;
  Tuple cursor;
  size_t pages = 0;
  do {
    Page page = ReadPage(store, kDir, cursor, 4096);
    ASSERT_LE(page.records.size(), 4096u);
    for (const auto& [key, value] : page.records) {
      listed.push_back(HashOf(key));
    }
    cursor = page.cursor;
    ++pages;
  } while (cursor.DataSize() != 0);
  // 24 full pages hold 98,304 entries and the 25th holds the remaining 1,696.
  EXPECT_EQ(pages, 25u);
  ASSERT_EQ(listed.size(), made.size());
  // Together with the equal sizes above, equal sets mean that no entry came twice and none was
  // lost.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), made);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
}

TEST(ReadDirProcTest, APageBoundaryInsideARunOfNearlyEqualHashesLosesAndRepeatsNothing) {
  // Hashes that share the name tag and all but their last byte.
  for (uint64_t limit : {1u, 2u, 3u, 7u}) {
    ProcStore store;
    std::vector<std::string> made;
    for (uint64_t i = 0; i < 10; ++i) {
      // The eight tag bytes are followed by zeros and the number in the last byte, so creation
      // order is also key order and the listing can be compared with `made` directly.
      made.push_back(store.Add(kDir, 1, NameHash(i, "same-tag")).nameHash);
    }
    std::vector<std::string> listed;
    Tuple cursor;
    do {
      Page page = ReadPage(store, kDir, cursor, limit);
      for (const auto& [key, value] : page.records) {
        listed.push_back(HashOf(key));
      }
      // The number listed so far is the index of the next entry: with limit 3 the first page lists
      // 0 to 2 and its cursor must name entry 3. With limits 1 and 2 the last page is exactly full
      // and must still end with an empty cursor.
      if (page.cursor.DataSize() != 0) {
        // The cursor is the whole key of the first entry not listed.
        EXPECT_EQ(page.cursor.Get(3).TextAsString(), made[listed.size()]) << "limit " << limit;
      }
      cursor = page.cursor;
    } while (cursor.DataSize() != 0);
    EXPECT_EQ(listed, made) << "limit " << limit;
  }
}

TEST(ReadDirProcTest, PagesFollowTheKeyLimitAndSetTheCursorOnlyWhileEntriesRemain) {
  ProcStore store;
  std::vector<Entry> entries;
  for (uint64_t i = 0; i < 3; ++i) {
    entries.push_back(store.Add(kDir, 1, NameHash(i, "t")));
  }

  EXPECT_EQ(ReadPage(store, FileId(9, 9), Tuple(), UINT64_MAX).dataSets, 0u) << "an empty directory";

  const Page first = ReadPage(store, kDir, Tuple(), 2);
  EXPECT_EQ(first.records.size(), 2u);
  EXPECT_EQ(first.cursor.ToString(), entries[2].Key().ToString());
  // The cursor is inclusive: the second page starts with the entry it names. One entry is left
  // under a limit of 2, so the cursor comes back empty.
  const Page second = ReadPage(store, kDir, first.cursor, 2);
  ASSERT_EQ(second.records.size(), 1u);
  EXPECT_EQ(HashOf(second.records[0].first), entries[2].nameHash);
  EXPECT_EQ(second.cursor.DataSize(), 0u);

  const Page all = ReadPage(store, kDir, Tuple(), UINT64_MAX);
  EXPECT_EQ(all.records.size(), 3u);
  EXPECT_EQ(all.cursor.DataSize(), 0u);

  // A limit of 0: an empty page that still says where the listing goes on.
  const Page none = ReadPage(store, kDir, Tuple(), 0);
  EXPECT_EQ(none.dataSets, 1u);
  EXPECT_TRUE(none.records.empty());
  EXPECT_EQ(none.cursor.ToString(), entries[0].Key().ToString());
}

// The four entries differ in their metadata: `plain` has the global record, `local` also has
// records for nodes 3 and 4, `bare` has none, and `attributed` adds attributes to its global
// record.
TEST(ReadDirProcTest, ARecordCarriesTheEntryTheMetadataOfThisNodeAndTheVisibleAttributes) {
  ProcStore store;
  const Entry plain = store.Add(kDir, 1, NameHash(1, "a"));
  const Entry local = store.Add(kDir, 1, NameHash(2, "b"));
  const Entry bare = store.Add(kDir, 1, NameHash(3, "c"), false);
  const Entry attributed = store.Add(kDir, 2, NameHash(4, "d"));
  const NodeKvHelper& helper = *store.Helper();
  // Attributes are keyed by the entry's FileId, not its LinkId. The visibility is either a
  // negative class or the index of one node.
  auto attribute = [&](const Entry& entry, const std::string& name, int32_t visibility, const std::string& data) {
    return std::pair(helper.MakeAttrKey(FsEntryAttribute{entry.file, name, visibility}),
                     helper.MakeAttrValue(Bytes(data)));
  };
  store.Put({
      {helper.MakeLocalMetadataKey(3, local.file), ProcStore::Metadata(local.file, 3)},
      {helper.MakeLocalMetadataKey(4, local.file), ProcStore::Metadata(local.file, 4)},
      attribute(attributed, "$ov.c", -1, "owner"),
      attribute(attributed, "user.everyone", -1, "1"),
      attribute(attributed, "user.users", -2, "2"),
      attribute(attributed, "sys.four", -4, "4"),
      attribute(attributed, "sys.three", -3, "3"),
      attribute(attributed, "sys.five", -5, "5"),
      attribute(attributed, "node.mine", 3, "m"),
      attribute(attributed, "node.other", 8, "o"),
  });

  const Page page = ReadPage(store, kDir, Tuple(), UINT64_MAX, 3);
  ASSERT_EQ(page.records.size(), 3u) << "the entry without metadata is left out";
  std::map<std::string, ConstTuple> byHash;
  for (const auto& [key, value] : page.records) {
    // Rebuilding the key from the directory and the hash shows that it carries nothing else.
    EXPECT_EQ(key.ToString(), DirEntryRecords::MakeReadDirKey(kDir, Bytes(HashOf(key))).ToString());
    byHash[HashOf(key)] = value;
  }
  EXPECT_EQ(byHash.count(bare.nameHash), 0u);
  // A record's value has four parts: the stored entry value, the metadata, the special attributes
  // and the other attributes.
  EXPECT_EQ(ConstTuple(byHash[plain.nameHash].Get(0)).ToString(), plain.Value().ToString());
  EXPECT_EQ(ConstTuple(byHash[plain.nameHash].Get(1)).ToString(), ProcStore::Metadata(plain.file, 0).ToString());
  // The record of node 3 takes the place of the global one, whose index is 0, and node 4's record
  // is ignored.
  EXPECT_EQ(ConstTuple(byHash[local.nameHash].Get(1)).ToString(), ProcStore::Metadata(local.file, 3).ToString());

  const ConstTuple special(byHash[attributed.nameHash].Get(2));
  // The special attributes have fixed places, $ov.g first and $ov.c second, so an absent one needs
  // a filler to keep the other in position.
  ASSERT_EQ(special.Size(), 2u);
  EXPECT_NE(special.Get(0).GetType(), TupleElementType::Tuple) << "no $ov.g: a filler";
  EXPECT_EQ(ConstTuple(special.Get(1)).ToString(), helper.MakeAttrValue(Bytes("owner")).ToString());
  std::vector<std::string> names;
  const ConstTuple others(byHash[attributed.nameHash].Get(3));
  for (uint64_t i = 0; i < others.Size(); ++i) {
    names.push_back(ConstTuple(others.Get(i)).Get(0).TextAsString());
  }
  // The names come sorted, not in the order written. Classes -1, -2 and -4 and node 3's own
  // attribute are visible; -3, -5 and node 8's are not, and $ov.c is absent because it has its own
  // place above.
  EXPECT_EQ(names, (std::vector<std::string>{"node.mine", "sys.four", "user.everyone", "user.users"}));

  // Another node index sees the global record and its own attributes only.
  const Page other = ReadPage(store, kDir, Tuple(), UINT64_MAX, 8);
  // Node 8 has no local record for this file, so the global one with index 0 is used.
  for (const auto& [key, value] : other.records) {
    if (HashOf(key) == local.nameHash) {
      EXPECT_EQ(ConstTuple(value.Get(1)).ToString(), ProcStore::Metadata(local.file, 0).ToString());
    }
  }
}

TEST(ReadDirProcTest, AnEntryWithoutMetadataCountsAgainstTheLimitWhileLeftOut) {
  ProcStore store;
  store.Add(kDir, 1, NameHash(1, "a"), false);
  store.Add(kDir, 1, NameHash(2, "b"));
  const Entry third = store.Add(kDir, 1, NameHash(3, "c"));
  const Page page = ReadPage(store, kDir, Tuple(), 2);
  // The limit of 2 is used up by the bare entry and the second one, so one record is returned and
  // the cursor names the third. A caller must therefore go by the cursor, since a short page need
  // not be the last.
  EXPECT_EQ(page.records.size(), 1u);
  EXPECT_EQ(page.cursor.ToString(), third.Key().ToString());
}

TEST(ReadDirProcTest, ACursorOfAnotherDirectoryIsRefusedBeforeAnythingIsRead) {
  ProcStore store;
  const Entry mine = store.Add(kDir, 1, NameHash(1, "a"));
  const Entry earlier = store.Add(FileId(4, 7), 1, NameHash(1, "z"));
  // Without the check the page would run from the foreign key through every
  // node record between the two directories.
  for (const Tuple& cursor : {earlier.Key(), Tuple(mine.MetadataKey())}) {
    EXPECT_THROW(
        {
          try {
            // The inner handler checks the message and rethrows, so that EXPECT_THROW can still
            // check the type.
            ReadPage(store, kDir, cursor, UINT64_MAX);
          } catch (const InvalidArgumentException& e) {
            EXPECT_STREQ(GetOriginalExceptionMessage(e), "Invalid start dirId");
            throw;
          }
        },
        InvalidArgumentException)
        << cursor.ToString();
  }
}
