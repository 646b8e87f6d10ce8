// The identifier generator over a real client metadata store on LMDB: the ids
// of a fresh kelsum, the reserve persisted ahead, restarts after a clean stop
// and after a crash between reserving and using ids, hints, and the reserved
// id of the audit directory.
#include "Metadata/VersionFileIdGenerator.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "Metadata/MetadataQuery.h"
#include "MetadataTestSupport.h"
#include "ThrownBy.h"

using MetadataTest::MetadataTestStore;

namespace {

constexpr NodeId kNode = 7;

/// The persisted mark, or nil when there is none.
Version Persisted(MetaStore& store, NodeId node = kNode) {
  const Tuple key = VersionFileIdGenerator::MakeKey(node);
  auto found = store.GetIterator(MakeMetadataQuery({MutableBuffer(key.GetRange()), MutableBuffer(key.GetRange())}));
  return found->IsValid() ? found->GetValue().Get(0).GetVersion() : Version();
}

FileId Id(uint64_t counter) { return FileId(counter, kNode); }

}  // namespace

TEST(VersionFileIdGenerator, AFreshKelsumCountsFromOneAndReservesAhead) {
  MetadataTestStore store(KelsumVersion::V11, kNode);
  VersionFileIdGenerator generator(store.Store(), kNode);
  generator.Load();
  EXPECT_EQ(Persisted(store.Store()), Version()) << "nothing is written by a load";
  EXPECT_EQ(generator.Generate(FileId::Root(), "a"), Id(1));
  EXPECT_EQ(Persisted(store.Store()), Version(kNode, 10001));
  EXPECT_EQ(generator.Generate(FileId::Root(), "b"), Id(2));
  EXPECT_EQ(Persisted(store.Store()), Version(kNode, 10001));
  EXPECT_EQ(generator.Advance(Id(41)), Id(42));
  EXPECT_EQ(generator.Advance(FileId()), Id(3)) << "the nil id gives the next one";
}

TEST(VersionFileIdGenerator, TheReserveMovesOnlyWhenItIsUsedUp) {
  MetadataTestStore store(KelsumVersion::V11, kNode);
  VersionFileIdGenerator generator(store.Store(), kNode);
  generator.Load();
  for (uint64_t counter = 1; counter <= 10000; ++counter) {
    ASSERT_EQ(generator.Generate(FileId::Root(), "x"), Id(counter));
  }
  EXPECT_EQ(Persisted(store.Store()), Version(kNode, 10001));
  EXPECT_EQ(generator.Generate(FileId::Root(), "x"), Id(10001));
  EXPECT_EQ(Persisted(store.Store()), Version(kNode, 20001));
}

TEST(VersionFileIdGenerator, ACleanStopLeavesTheExactNextId) {
  MetadataTestStore store(KelsumVersion::V11, kNode);
  {
    VersionFileIdGenerator generator(store.Store(), kNode);
    generator.Load();
    for (int i = 0; i < 3; ++i) {
      generator.Generate(FileId::Root(), "x");
    }
    generator.Flush();
  }
  EXPECT_EQ(Persisted(store.Store()), Version(kNode, 4));
  store.Reopen();
  VersionFileIdGenerator again(store.Store(), kNode);
  again.Load();
  EXPECT_EQ(again.Generate(FileId::Root(), "x"), Id(4));
  // A flush with nothing handed out since the last one writes nothing new.
  again.Flush();
  EXPECT_EQ(Persisted(store.Store()), Version(kNode, 5));
  again.Flush();
  EXPECT_EQ(Persisted(store.Store()), Version(kNode, 5));
}

TEST(VersionFileIdGenerator, NoIdIsHandedOutTwiceAcrossCrashes) {
  MetadataTestStore store(KelsumVersion::V11, kNode);
  std::set<FileId> handedOut;
  // Three lives that end without a flush, each after a different number of
  // ids: within the first reserve, exactly at its end, past it.
  for (const int count : {5, 9996, 12000}) {
    SCOPED_TRACE(count);
    {
      VersionFileIdGenerator generator(store.Store(), kNode);
      generator.Load();
      for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(handedOut.insert(generator.Generate(FileId::Root(), "x")).second);
      }
      // The crash: the generator goes without Flush, the store is reopened.
    }
    store.Reopen();
  }
  // And once more after a clean stop.
  VersionFileIdGenerator generator(store.Store(), kNode);
  generator.Load();
  const FileId next = generator.Generate(FileId::Root(), "x");
  EXPECT_TRUE(handedOut.insert(next).second);
  EXPECT_EQ(*handedOut.rbegin(), next) << "above every id handed out before";
}

// A node whose local metadata was put back to an older copy loads the
// copy's mark; its later lives reserved past it, and the hub's record of
// that reaches the store with the link's first pull, before the first new
// id. No id below it is handed out.
TEST(VersionFileIdGenerator, NoIdIsHandedOutBelowALaterMarkTheStoreTakesBeforeTheFirstId) {
  MetadataTestStore store(KelsumVersion::V11, kNode);
  {
    VersionFileIdGenerator generator(store.Store(), kNode);
    generator.Load();
    EXPECT_EQ(generator.Generate(FileId::Root(), "a"), Id(1));
    generator.Flush();
  }
  VersionFileIdGenerator generator(store.Store(), kNode);
  generator.Load();
  auto batch = store.Store().CreateWriteBatch();
  Tuple value;
  value.Append(TupleElement(Version(kNode, 10007)));
  batch->Put(VersionFileIdGenerator::MakeKey(kNode), value);
  store.Store().Commit(batch);
  EXPECT_EQ(generator.Generate(FileId::Root(), "b"), Id(10007));
  EXPECT_EQ(generator.Generate(FileId::Root(), "c"), Id(10008));
  EXPECT_GT(Persisted(store.Store()), Version(kNode, 10008));
}

TEST(VersionFileIdGenerator, HintsAndTheirNodes) {
  struct Case {
    const char* what;
    uint64_t loaded;  // 0: a fresh kelsum
    Version hint;
    uint64_t first;
    Version persisted;
  };
  for (const Case& c :
       {Case{"a hint above the loaded id wins and is persisted", 50, Version(kNode, 900), 900,
             Version(kNode, 10900)},
        Case{"a hint equal to it changes nothing", 50, Version(kNode, 50), 50, Version(kNode, 10050)},
        Case{"a hint below it changes nothing", 50, Version(kNode, 3), 50, Version(kNode, 10050)},
        Case{"a fresh kelsum takes a larger hint", 0, Version(kNode, 77), 77, Version(kNode, 10077)}}) {
    SCOPED_TRACE(c.what);
    MetadataTestStore store(KelsumVersion::V11, kNode);
    if (c.loaded != 0) {
      VersionFileIdGenerator first(store.Store(), kNode);
      first.Load();
      for (uint64_t i = 1; i < c.loaded; ++i) {
        first.Generate(FileId::Root(), "x");
      }
      first.Flush();
    }
    VersionFileIdGenerator generator(store.Store(), kNode, c.hint);
    generator.Load();
    if (c.hint.GetCounter() > std::max<uint64_t>(c.loaded, 1)) {
      EXPECT_EQ(Persisted(store.Store()), c.hint) << "persisted at once";
    }
    EXPECT_EQ(generator.Generate(FileId::Root(), "x"), Id(c.first));
    EXPECT_EQ(Persisted(store.Store()), c.persisted);
  }
  MetadataTestStore store(KelsumVersion::V11, kNode);
  VersionFileIdGenerator other(store.Store(), kNode, Version(kNode + 1, 500));
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { other.Load(); }),
            "Node ID mismatch between hinted next file ID and persisted one");
  EXPECT_EQ(other.Generate(FileId::Root(), "x"), Id(1)) << "the loaded mark stands";
}

TEST(VersionFileIdGenerator, TheAuditDirectoryGetsItsReservedIdEveryTime) {
  MetadataTestStore store(KelsumVersion::V11, kNode);
  VersionFileIdGenerator generator(store.Store(), kNode, std::nullopt,
                                   {{FileId::Root(), ".orvik_audit", FileId::ReservedId5()}});
  generator.Load();
  EXPECT_EQ(generator.Generate(FileId::Root(), ".orvik_audit"), FileId::ReservedId5());
  EXPECT_EQ(generator.Generate(FileId::Root(), ".orvik_audit"), FileId::ReservedId5());
  EXPECT_EQ(Persisted(store.Store()), Version()) << "a reserved id reserves nothing";
  // Another directory, or another spelling, is an ordinary entry.
  EXPECT_EQ(generator.Generate(FileId(3, kNode), ".orvik_audit"), Id(1));
  EXPECT_EQ(generator.Generate(FileId::Root(), ".Orvik_audit"), Id(2));
}

TEST(VersionFileIdGenerator, EachNodeCountsOnItsOwn) {
  MetadataTestStore store(KelsumVersion::V11, kNode);
  VersionFileIdGenerator mine(store.Store(), kNode);
  VersionFileIdGenerator theirs(store.Store(), kNode + 1);
  mine.Load();
  theirs.Load();
  EXPECT_EQ(mine.Generate(FileId::Root(), "x"), Id(1));
  EXPECT_EQ(theirs.Generate(FileId::Root(), "x"), FileId(1, kNode + 1));
  EXPECT_EQ(Persisted(store.Store(), kNode + 1), Version(kNode + 1, 10001));
}
