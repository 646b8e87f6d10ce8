// The file node manager over the client's metadata store on a real LMDB file:
// one range read per node, the LRU cache and its eviction, the metadata in
// effect for this client, local and global updates, creation with and without
// a base pointer, deletion, and a cache that always holds what the store
// holds after this manager's own writes. The store is wrapped in a
// forwarding counter so that tests can see how many reads and commits an
// operation makes.
#include "Metadata/FileNodeManager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "LogCapture.h"
#include "MetadataTestSupport.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/V3/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/TieringData/Builder/TieringDataBuilder.h"
#include "ThrownBy.h"
#include "unit/Metadata/TraceEvents.h"

namespace {

// Index of the client under test. FileNodes opens its store for this node and makes managers for
// it unless told otherwise, so a local record under 7 is this client's own, while records the
// tests put under 3 stand for another node's writes.
constexpr uint32_t kThisNode = 7;

/// Forwards every call to the real store and counts the reads and commits.
class CountingStore final : public TupleKeyStore {
 public:
  // Keeps a plain reference, so the wrapped store has to outlive this object and each manager that
  // shares it.
  explicit CountingStore(TupleKeyStore& inner) : inner_(inner) {}
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override { return inner_.CreateWriteBatch(); }
  // The count goes up before the call is forwarded, so a commit that throws is counted as well.
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override {
    ++commits;
    inner_.Commit(std::move(batch));
  }
  // Counts iterators opened, not records walked: a range read that returns a global and two local
  // records adds one. Tests use this to tell one range read from a lookup per record.
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    ++reads;
    return inner_.GetIterator(query);
  }
  void Flush() override { inner_.Flush(); }

  // Mutable because GetIterator is const in the interface and still has to count. Neither counter
  // is ever reset, so tests that do work beforehand compare differences.
  mutable int reads = 0;
  int commits = 0;

 private:
  TupleKeyStore& inner_;
};

// Argument order is size, creation time, update time, then tiering day, so Meta(150, 10, 30) is a
// file of 150 created at 10 and updated at 30.
FileMetadata Meta(uint64_t size, uint64_t created, uint64_t updated, uint64_t day = 0) {
  return FileMetadata{size, created, updated, TieringData{day}};
}

// Takes the sizes first, whereas the FileMetadataOperation constructor takes the times first. A
// global update gets its size from blockSize and a local one from fileSize, which is why the
// update cases below set one of the two and leave the other 0.
FileMetadataOperation Op(uint64_t blockSize, uint64_t fileSize, uint64_t created, uint64_t updated, uint64_t day = 0,
                         bool truncate = false) {
  FileMetadataOperation operation(created, updated, blockSize, fileSize, TieringData{day});
  operation.truncate = truncate;
  return operation;
}

/// A kelsum's node records in a real client store, with the helpers of its
/// version and managers over it.
class FileNodes {
 public:
  // The initializers depend on member order: counting_ wraps the store that store_ has already
  // opened, and tiering_ and the helpers are built for the same version as the store, so that keys
  // and values match its format.
  explicit FileNodes(KelsumVersion version = KelsumVersion::V11)
      : store_(version, kThisNode),
        counting_(std::make_shared<CountingStore>(store_.Store())),
        fileHelper_(FileMetadataKvHelper::Create(version)),
        layoutHelper_(ObjectLayout::LayoutKvHelper::Create(version)),
        tiering_(TieringDataBuilderFactory::Build({nullptr, version, TodayProviderMode::Instrumented})) {}

  // Each call gives a new manager with an empty cache over the same counted store, which is how
  // tests compare cached state with stored state. The params hold raw pointers to this fixture's
  // helpers, so a manager must be destroyed before the FileNodes that made it.
  std::unique_ptr<FileNodeManager> Manager(uint32_t nodeIndex = kThisNode, uint64_t cacheSize = 4096,
                                           EventTracer* tracer = nullptr) {
    FileNodeManager::Params params;
    params.tracer = tracer;
    params.nodeIndex = nodeIndex;
    params.fileMetadataKvHelper = fileHelper_.get();
    params.nodeKvHelper = &store_.Helper();
    params.tieringDataBuilder = tiering_;
    params.layoutKvHelper = layoutHelper_.get();
    params.cacheSize = cacheSize;
    return std::make_unique<FileNodeManager>(params, counting_);
  }

  CountingStore& Counting() { return *counting_; }
  // The store beneath the counter. Put and Stored go through it, so preparing and inspecting
  // records changes neither reads nor commits.
  TupleKeyStore& Raw() { return store_.Store(); }
  const NodeKvHelper& Helper() const { return store_.Helper(); }
  const FileMetadataKvHelperBase& FileHelper() const { return *fileHelper_; }
  TieringDataBuilderBase& Tiering() { return *tiering_; }

  // Commits one record in a batch of its own, past any manager. A manager that has already cached
  // the file does not notice the change, which lets a test play the part of another client.
  void Put(const Tuple& key, const Tuple& value) {
    auto batch = Raw().CreateWriteBatch();
    batch->Put(key, value);
    Raw().Commit(batch);
  }
  void PutGlobal(const FileId& id, const FileMetadata& metadata) {
    Put(fileHelper_->MakeMetadataKey(id), fileHelper_->MakeFileMetadataValue(metadata));
  }
  void PutLocal(uint32_t node, const FileId& id, const FileMetadata& metadata) {
    Put(fileHelper_->MakeLocalMetadataKey(node, id), fileHelper_->MakeFileMetadataValue(metadata));
  }
  /// The stored value of a key, or none.
  std::optional<Tuple> Stored(const Tuple& key) {
    // A range that starts and ends at the same key yields that one record or nothing, so an
    // invalid iterator means the key is absent.
    const auto found = Raw().GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    if (!found->IsValid()) {
      return std::nullopt;
    }
    // The value is taken into a Tuple of its own because the iterator is destroyed when this
    // function returns.
    return Tuple(found->GetValue());
  }

 private:
  // Declared first so that it is destroyed last, after counting_, which refers to the store inside
  // it.
  MetadataTest::MetadataTestStore store_;
  std::shared_ptr<CountingStore> counting_;
  std::unique_ptr<FileMetadataKvHelperBase> fileHelper_;
  std::unique_ptr<ObjectLayout::LayoutKvHelperBase> layoutHelper_;
  std::shared_ptr<TieringDataBuilderBase> tiering_;
};

using Records = FileNodeManagerExtended::AllMetadataRecords;

// Local records have to be listed by ascending node index, the order in which a load returns them,
// or the comparison with loaded records fails.
Records MakeRecords(const FileMetadata& global, std::vector<FileNodeManagerExtended::LocalRecord> local = {}) {
  Records records;
  records.global = global;
  for (const auto& record : local) {
    records.local.push_back(record);
  }
  return records;
}

const FileId kFile(41, 7);

// Goes through the id's own stream operator, so the expected exception extras, log lines and trace
// events follow its text format rather than a copy of it.
std::string Text(const FileId& id) {
  std::ostringstream text;
  text << id;
  return text.str();
}

TEST(FileNodeManagerTest, TheMetadataInEffectIsThisNodesLocalRecordElseTheGlobalOne) {
  FileNodes nodes;
  nodes.PutGlobal(kFile, Meta(100, 1, 2));
  nodes.PutLocal(3, kFile, Meta(300, 1, 3));
  nodes.PutLocal(7, kFile, Meta(700, 1, 7));
  struct Case {
    uint32_t node;
    // Nodes 7 and 3 each see their own local record; node 5 has none and falls back to the global
    // size of 100.
    uint64_t size;
  } const cases[] = {{7, 700}, {3, 300}, {5, 100}};
  for (const Case& c : cases) {
    const auto manager = nodes.Manager(c.node);
    // The counter is shared by the managers of all three cases, so each case measures from its own
    // starting value.
    const int readsBefore = nodes.Counting().reads;
    FileMetadata out;
    ASSERT_TRUE(manager->GetFileMetadata(kFile, &out)) << c.node;
    EXPECT_EQ(out.size, c.size) << c.node;
    const auto records = manager->GetAllMetadataRecords(kFile);
    ASSERT_TRUE(records);
    // Both local records, in key order, from one range read; the second call
    // was served by the cache.
    EXPECT_EQ(*records, MakeRecords(Meta(100, 1, 2), {{3, Meta(300, 1, 3)}, {7, Meta(700, 1, 7)}}));
    EXPECT_EQ(nodes.Counting().reads - readsBefore, 1) << c.node;
  }
}

// This node's local record holds its writes, which only grow the file; a
// global record grown past it (another node's change came in) gives the size.
TEST(FileNodeManagerTest, TheSizeInEffectIsTheGlobalOneWhereItGrewPastThisNodesLocalRecord) {
  FileNodes nodes;
  nodes.PutGlobal(kFile, Meta(900, 1, 9));
  nodes.PutLocal(kThisNode, kFile, Meta(700, 1, 7));
  FileMetadata out;
  ASSERT_TRUE(nodes.Manager()->GetFileMetadata(kFile, &out));
  // The two records are mixed: the size is the larger of 900 and 700, but the update time stays
  // the local 7 although the global record says 9.
  EXPECT_EQ(out, Meta(900, 1, 7));
}

TEST(FileNodeManagerTest, ANodeWithoutAGlobalRecordHasNoMetadataAndIsNotCached) {
  FileNodes nodes;
  // A local record alone does not make a file known; without the global one the lookup fails as if
  // nothing were stored.
  nodes.PutLocal(kThisNode, kFile, Meta(5, 1, 1));
  const auto manager = nodes.Manager();
  // Filled with recognisable values so that the check after the failed lookup can show that the
  // output was left untouched.
  FileMetadata out = Meta(9, 9, 9);
  EXPECT_FALSE(manager->GetAllMetadataRecords(kFile));
  EXPECT_FALSE(manager->GetFileMetadata(kFile, &out));
  EXPECT_EQ(out, Meta(9, 9, 9));
  EXPECT_FALSE(manager->IsCached(kFile));
  // The throwing lookup reports the same miss as an exception whose extras name the file; the
  // non-throwing ones above just return an empty result or false.
  const Thrown thrown = ThrownBy<InvalidKeyException>([&] { manager->GetRecordsOrThrow(kFile); });
  ASSERT_TRUE(thrown.thrown);
  EXPECT_EQ(thrown.message, "Invalid key.");
  EXPECT_EQ(thrown.extras, (std::vector<std::string>{"No metadata for file", Text(kFile)}));
}

TEST(FileNodeManagerTest, AGlobalValueWithoutItsMetadataIsReportedAndYieldsNothing) {
  FileNodes nodes;
  // The record exists and is a valid tuple, but its single string element holds no file metadata.
  // This is a different path from a missing record, which the test above covers.
  Tuple broken;
  broken.AppendCompact(TupleElement(std::string("x")));
  nodes.Put(nodes.FileHelper().MakeMetadataKey(kFile), broken);
  // Capture has to begin before the load, since the warning is logged while the record is being
  // read.
  const LogCapture log("FileStore");
  const auto manager = nodes.Manager();
  // A null output is allowed when the caller only wants to know whether metadata exists.
  EXPECT_FALSE(manager->GetFileMetadata(kFile, nullptr));
  EXPECT_FALSE(manager->IsCached(kFile));
  const auto warnings = log.Matching("Incomplete metadata for id: " + Text(kFile) + " ");
  ASSERT_EQ(warnings.size(), 1u) << log.Joined();
  // The first check finds one warning for this id; this one counts warnings for any id, so the
  // single failed load logged exactly once.
  EXPECT_EQ(log.Count(Poco::Message::PRIO_WARNING, "Incomplete metadata for id: "), 1);
}

TEST(FileNodeManagerTest, TheLeastRecentlyUsedNodeIsEvictedAndALookupKeepsItsEntry) {
  FileNodes nodes;
  const auto manager = nodes.Manager(kThisNode, 3);
  for (uint64_t i = 1; i <= 4; ++i) {
    // Written straight to the store, so nothing is cached until the lookups below load nodes 1 to
    // 3 in that order.
    nodes.PutGlobal(FileId(i, 7), Meta(i, 1, 1));
  }
  for (uint64_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(manager->GetFileMetadata(FileId(i, 7), nullptr));
  }
  // Node 1 is the oldest; touching it makes node 2 the next to go.
  EXPECT_TRUE(manager->IsCached(FileId(1, 7)));
  // After the lookups the order from oldest to newest was 1, 2, 3. The IsCached call above counts
  // as a use and makes it 2, 3, 1, so loading node 4 into the full cache of three evicts node 2.
  ASSERT_TRUE(manager->GetFileMetadata(FileId(4, 7), nullptr));
  EXPECT_TRUE(manager->IsCached(FileId(1, 7)));
  EXPECT_FALSE(manager->IsCached(FileId(2, 7)));
  EXPECT_TRUE(manager->IsCached(FileId(3, 7)));
  EXPECT_TRUE(manager->IsCached(FileId(4, 7)));
}

TEST(FileNodeManagerTest, TheDefaultCacheHolds4096Nodes) {
  FileNodes nodes;
  const auto manager = nodes.Manager();
  // Creation caches each node without a prior load, so 4097 creations overfill by one the 4096
  // entries that FileNodes::Manager sets by default, and only node 1, the oldest, has to go.
  for (uint64_t i = 1; i <= 4097; ++i) {
    manager->CreateFromMetadata(FileId(i, 7), Meta(i, 1, 1), {});
  }
  EXPECT_FALSE(manager->IsCached(FileId(1, 7)));
  EXPECT_TRUE(manager->IsCached(FileId(2, 7)));
  EXPECT_TRUE(manager->IsCached(FileId(4097, 7)));
}

TEST(FileNodeManagerTest, InvalidationDropsOnlyTheNamedEntriesAndClearingDropsAllButNoRecord) {
  FileNodes nodes;
  const auto manager = nodes.Manager();
  const FileId a(1, 7), b(2, 7), unknown(99, 7);
  manager->CreateFromMetadata(a, Meta(1, 1, 1), {});
  manager->CreateFromMetadata(b, Meta(2, 1, 1), {});
  // An empty list means no entries, not all of them, and an id that is not cached is ignored.
  manager->InvalidateCache({});
  manager->InvalidateCache({unknown});
  EXPECT_TRUE(manager->IsCached(a));
  EXPECT_TRUE(manager->IsCached(b));
  // A change another client made shows only after invalidation.
  nodes.PutGlobal(a, Meta(50, 1, 1));
  FileMetadata out;
  ASSERT_TRUE(manager->GetFileMetadata(a, &out));
  EXPECT_EQ(out.size, 1u);
  manager->InvalidateCache({a, unknown});
  EXPECT_FALSE(manager->IsCached(a));
  EXPECT_TRUE(manager->IsCached(b));
  ASSERT_TRUE(manager->GetFileMetadata(a, &out));
  EXPECT_EQ(out.size, 50u);
  // Despite its name this empties only the cache. The record of b is still in the store, so the
  // last lookup loads it again.
  manager->ClearLocalMetadata();
  EXPECT_FALSE(manager->IsCached(a));
  EXPECT_FALSE(manager->IsCached(b));
  EXPECT_TRUE(manager->GetFileMetadata(b, nullptr));
}

// Each case starts from a global record and maybe this node's local record,
// applies one update, and states the records that result. After the update
// the cache, a fresh manager reading the store, and the expectation agree.
struct UpdateCase {
  const char* name;
  FileMetadata global;
  // Empty when this node has no local record before the update.
  std::optional<FileMetadata> local;
  bool isGlobal;
  FileMetadataOperation operation;
  // Leaves out node 3's record, which the loop stores and adds to the expectation in every case.
  Records expected;
  // Two when a global update also drops this node's local record, because the drop is a commit of
  // its own ahead of the global write; otherwise one.
  int commits;
};

// Without truncation an update never shrinks a file: a block end of 50 leaves the global 100, and
// a local file size of 90 leaves the local 150. Times and tiering are taken from the operation
// even then. Truncation sets the size directly, here from 100 down to 40.
TEST(FileNodeManagerTest, UpdatesLeaveCacheAndStoreInAgreement) {
  const FileMetadata g = Meta(100, 10, 20, 86'400);
  // The local record at 150 and time 30 goes when the global one is truncated, becomes equal to
  // it, or passes it in both size and time, as 400 at 35 does. It stays when the global size is
  // still smaller, as with 120, or when the local write is later, 40 against 35. A local update
  // that ends up equal to the global record commits a delete whether or not a local record was
  // stored.
  const UpdateCase cases[] = {
      {"local grows", g, std::nullopt, false, Op(0, 150, 10, 30, 86'400),
       MakeRecords(g, {{kThisNode, Meta(150, 10, 30, 86'400)}}), 1},
      {"local keeps its size but takes times and tiering", g, Meta(150, 10, 30), false, Op(0, 90, 11, 40, 172'800),
       MakeRecords(g, {{kThisNode, Meta(150, 11, 40, 172'800)}}), 1},
      {"local equal to global is deleted even if none was stored", g, std::nullopt, false,
       Op(0, 100, 10, 20, 86'400), MakeRecords(g), 1},
      {"global with a smaller block keeps the size", g, std::nullopt, true, Op(50, 0, 10, 30, 86'400),
       MakeRecords(Meta(100, 10, 30, 86'400)), 1},
      {"global grows and keeps a differing local record", g, Meta(150, 10, 30), true, Op(120, 0, 10, 25),
       MakeRecords(Meta(120, 10, 25), {{kThisNode, Meta(150, 10, 30)}}), 1},
      {"global truncation shrinks and drops the local record first", g, Meta(150, 10, 30), true,
       Op(40, 0, 10, 50, 0, true), MakeRecords(Meta(40, 10, 50)), 2},
      {"global equal to the local record drops it", g, Meta(150, 10, 30), true, Op(150, 0, 10, 30),
       MakeRecords(Meta(150, 10, 30)), 2},
      // A write-back merged over another node's change of the file.
      {"global grown past the local record and later drops it", g, Meta(150, 10, 30), true, Op(400, 0, 10, 35),
       MakeRecords(Meta(400, 10, 35)), 2},
      {"global grown past a local record of a later write keeps it", g, Meta(150, 10, 40), true, Op(400, 0, 10, 35),
       MakeRecords(Meta(400, 10, 35), {{kThisNode, Meta(150, 10, 40)}}), 1},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    FileNodes nodes;
    nodes.PutGlobal(kFile, c.global);
    if (c.local) {
      nodes.PutLocal(kThisNode, kFile, *c.local);
    }
    // Another node's record is never touched.
    nodes.PutLocal(3, kFile, Meta(1, 1, 1));
    Records expected = c.expected;
    // Inserted at the front because node 3 sorts before node 7 in key order.
    expected.local.insert(expected.local.begin(), {3, Meta(1, 1, 1)});
    const auto manager = nodes.Manager();
    const int commitsBefore = nodes.Counting().commits;
    if (c.isGlobal) {
      manager->UpdateGlobalMetadata(kFile, c.operation);
    } else {
      manager->UpdateLocalMetadata(kFile, c.operation);
    }
    EXPECT_EQ(nodes.Counting().commits - commitsBefore, c.commits);
    // Taken after the update, so the next lookup must add no read: the update itself has to leave
    // the new records in the cache.
    const int readsBefore = nodes.Counting().reads;
    EXPECT_EQ(manager->GetAllMetadataRecords(kFile), expected);
    EXPECT_EQ(nodes.Counting().reads, readsBefore) << "served from the cache";
    // A new manager has nothing cached, so this shows what was really committed and would catch a
    // cache that is right over a store that is wrong.
    EXPECT_EQ(nodes.Manager()->LoadMetadata(kFile), expected);
  }
}

TEST(FileNodeManagerTest, ATruncatingLocalUpdateFailsBeforeAnyRead) {
  FileNodes nodes;
  nodes.PutGlobal(kFile, Meta(100, 1, 1));
  const auto manager = nodes.Manager();
  EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>(
                [&] { manager->UpdateLocalMetadata(kFile, Op(0, 10, 1, 2, 0, true)); }),
            "File size can only be truncated via a global update");
  // The file exists, so a lookup would have succeeded; zero reads show that the truncate flag is
  // checked before the records are loaded.
  EXPECT_EQ(nodes.Counting().reads, 0);
  EXPECT_EQ(nodes.Counting().commits, 0);
}

TEST(FileNodeManagerTest, UpdatesOfAnUnknownNodeWriteNothing) {
  FileNodes nodes;
  const auto manager = nodes.Manager();
  // Neither kind of update creates a missing record. Both stop at the failed lookup, before any
  // batch is committed.
  for (const bool global : {false, true}) {
    const Thrown thrown = ThrownBy<InvalidKeyException>([&] {
      global ? manager->UpdateGlobalMetadata(kFile, Op(1, 1, 1, 1))
             : manager->UpdateLocalMetadata(kFile, Op(1, 1, 1, 1));
    });
    EXPECT_EQ(thrown.message, "Invalid key.");
  }
  EXPECT_EQ(nodes.Counting().commits, 0);
  EXPECT_FALSE(nodes.Manager()->LoadMetadata(kFile));
}

TEST(FileNodeManagerTest, CreateWritesAnEmptyFileOfTodayAndCachesIt) {
  FileNodes nodes;
  const auto manager = nodes.Manager();
  manager->Create(kFile);
  EXPECT_EQ(nodes.Counting().commits, 1);
  FileMetadata out;
  ASSERT_TRUE(manager->GetFileMetadata(kFile, &out));
  // The lookup above was answered from the entry that Create put in the cache, and Create itself
  // did not read the store either.
  EXPECT_EQ(nodes.Counting().reads, 0);
  EXPECT_EQ(out.size, 0u);
  EXPECT_NE(out.creationTime, 0u);
  EXPECT_EQ(out.creationTime, out.updateTime);
  // Compared with the same builder the manager was given, so both take the day from one source.
  EXPECT_EQ(out.tiering, nodes.Tiering().MakeTieringData(true));
  EXPECT_EQ(nodes.Manager()->LoadMetadata(kFile), MakeRecords(out));
  // Creating again overwrites the global record and leaves other nodes'
  // local records.
  nodes.PutLocal(3, kFile, Meta(9, 9, 9));
  manager->CreateFromMetadata(kFile, Meta(5, 6, 7), {});
  // Creation caches only the global record it wrote and does not read the store, so node 3's
  // record is missing here, while the fresh manager below finds it.
  EXPECT_EQ(manager->GetAllMetadataRecords(kFile), MakeRecords(Meta(5, 6, 7)));
  EXPECT_EQ(nodes.Manager()->LoadMetadata(kFile), MakeRecords(Meta(5, 6, 7), {{3, Meta(9, 9, 9)}}));
}

TEST(FileNodeManagerTest, AFileWithABasePointerCarriesItsExternalMetadataAndPointerRecord) {
  FileNodes nodes;
  const auto manager = nodes.Manager();
  const ObjectLayout::BasePointer pointer = ObjectLayout::HttpPointer{"https://example.test/a"};
  manager->CreateFromMetadata(kFile, Meta(1234, 5, 6), pointer);
  const auto value = nodes.Stored(nodes.FileHelper().MakeMetadataKey(kFile));
  ASSERT_TRUE(value);
  // The same stored value is parsed in two ways: as external metadata, which repeats the size
  // 1234, and as ordinary file metadata.
  EXPECT_EQ(nodes.Helper().Meta().ParseExternalMetadata(*value), (ExternalFileMetadata{2, 1234}));
  EXPECT_EQ(nodes.FileHelper().ParseFileMetadata(*value), Meta(1234, 5, 6));
  // The pointer is a record under a key of its own, outside the metadata records; the load at the
  // end therefore returns just the global record.
  const auto stored = nodes.Stored(nodes.Helper().BasePointer().MakeKey(kFile));
  ASSERT_TRUE(stored);
  EXPECT_EQ(nodes.Helper().BasePointer().ParseValue(*stored), pointer);
  EXPECT_EQ(nodes.Manager()->LoadMetadata(kFile), MakeRecords(Meta(1234, 5, 6)));
}

TEST(FileNodeManagerTest, DeleteRemovesThisNodesRecordsAndThePointerInThreeBatches) {
  FileNodes nodes;
  const auto manager = nodes.Manager();
  manager->CreateFromMetadata(kFile, Meta(10, 1, 1), ObjectLayout::HttpPointer{"https://example.test/b"});
  // Growing the file from 10 to 20 leaves a local record that differs from the global one, so that
  // global record, local record and pointer all exist when Delete runs.
  manager->UpdateLocalMetadata(kFile, Op(0, 20, 1, 2));
  nodes.PutLocal(3, kFile, Meta(9, 9, 9));
  const int commitsBefore = nodes.Counting().commits;
  manager->Delete(kFile);
  EXPECT_EQ(nodes.Counting().commits - commitsBefore, 3);
  EXPECT_FALSE(manager->IsCached(kFile));
  // The lookup goes back to the store, and node 3's surviving record is not enough to bring the
  // file back without a global one.
  EXPECT_FALSE(manager->GetFileMetadata(kFile, nullptr));
  EXPECT_FALSE(nodes.Stored(nodes.FileHelper().MakeMetadataKey(kFile)));
  EXPECT_FALSE(nodes.Stored(nodes.FileHelper().MakeLocalMetadataKey(kThisNode, kFile)));
  EXPECT_FALSE(nodes.Stored(nodes.Helper().BasePointer().MakeKey(kFile)));
  EXPECT_TRUE(nodes.Stored(nodes.FileHelper().MakeLocalMetadataKey(3, kFile)));
}

TEST(FileNodeManagerTest, EachStepOfALoadAndAnUpdateIsTracedWhileTheTracerRuns) {
  FileNodes nodes;
  nodes.PutGlobal(kFile, Meta(100, 1, 2));
  EventTracer tracer("FileStore", true, 100);
  const auto manager = nodes.Manager(kThisNode, 4096, &tracer);
  ASSERT_TRUE(manager->GetFileMetadata(kFile, nullptr));
  // This lookup also fills the cache, which is why the entry is invalidated after the tracer
  // starts.
  EXPECT_TRUE(MetadataTest::TraceEvents(tracer).empty()) << "nothing is recorded before the tracer starts";
  tracer.Start();
  // Makes the first traced lookup a miss and the second a hit, so both paths show: FindInCache
  // ends in 0, then in 1. The 0 after the local metadata text means that this node has no local
  // record.
  manager->InvalidateCache({kFile});
  ASSERT_TRUE(manager->GetFileMetadata(kFile, nullptr));
  ASSERT_TRUE(manager->GetFileMetadata(kFile, nullptr));
  const std::string id = Text(kFile);
  EXPECT_EQ(MetadataTest::TraceEvents(tracer), (std::vector<std::string>{
                                                   "\"FindInCache\", 7, " + id + ", 0",
                                                   "\"GetAllMetadataRecords\", 7, \"Not cached\", " + id,
                                                   "\"GetAllMetadataRecords\", 7, \"Loaded new\", " + id,
                                                   "\"GetEffectiveMetadata\", 7, \"has local metadata: \", 0",
                                                   "\"FindInCache\", 7, " + id + ", 1",
                                                   "\"GetAllMetadataRecords\", 7, \"Cached\", " + id,
                                                   "\"GetEffectiveMetadata\", 7, \"has local metadata: \", 0",
                                               }));
  manager->UpdateLocalMetadata(kFile, Op(0, 150, 1, 3));
  // TraceEvents returns only what was recorded since the previous call, so the five events here
  // belong to the update alone and not to the seven checked above.
  const auto events = MetadataTest::TraceEvents(tracer);
  ASSERT_EQ(events.size(), 5u);
  // The update and the write it makes are numbered in sequence; each ends
  // with its exit event.
  EXPECT_NE(events[0].find("\"UpdateLocalMetadata\", " + id + ", 0, 150, 3"), std::string::npos) << events[0];
  EXPECT_NE(events[1].find("\"FindInCache\""), std::string::npos) << events[1];
  // The write carries the resulting record, size 150 with times 1 and 3, whereas the update event
  // above shows the operation as it was passed in.
  EXPECT_NE(events[2].find("\"PersistLocal\", " + id + ", (150, 1, 3)"), std::string::npos) << events[2];
  EXPECT_NE(events[3].find("\"PersistLocal exited\""), std::string::npos) << events[3];
  EXPECT_NE(events[4].find("\"UpdateLocalMetadata exited\""), std::string::npos) << events[4];
}

// The file node manager serves every format from V4 on through the helpers
// of the version, which keep tiering data only from V7 on.
TEST(FileNodeManagerTest, FormatChoiceByKelsumVersion) {
  const KelsumContext saved = GetKelsumContext();
  // The context is process-wide. It is set to V11 because version 0 takes its format from the
  // context, and it is put back at the end so that other tests see their own.
  GetKelsumContext() = KelsumContext(KelsumVersion::V11);
  for (uint16_t v = 0; v <= 12; ++v) {
    SCOPED_TRACE(v);
    const KelsumVersion version(v);
    const KelsumVersion effective = v == 0 ? KelsumVersion::V11 : version;
    if (effective < KelsumVersion::V4) {
      // The V3 records have a manager of their own (V3FileNodeManagerTest).
      // Format 3 keeps the bare block in its versioned key store; the
      // formats before it keep the node-metadata tuple, which the metadata
      // store they run on merges. Their entries are path records: the node
      // helper has no entry parts.
      EXPECT_EQ(dynamic_cast<V3::FileMetadataKvHelper*>(FileMetadataKvHelper::Create(version).get()) != nullptr,
                effective == KelsumVersion::V3);
      const std::unique_ptr<NodeKvHelper> nodes = NodeKvHelper::Create(version);
      // Creating the helper works for these versions; only asking it for the entry parts throws.
      EXPECT_TRUE(ThrownBy<NotImplementedException>([&] { nodes->Fwd(); }).thrown);
      EXPECT_TRUE(ThrownBy<NotImplementedException>([&] { nodes->Bwd(); }).thrown);
      continue;
    }
    // Built with the effective version, so version 0 runs the same checks as V11.
    FileNodes nodes(effective);
    const auto manager = nodes.Manager();
    manager->Create(kFile);
    // A size of 77 differs from the empty global record, so the update leaves a local record for
    // the checks below to find.
    manager->UpdateLocalMetadata(kFile, Op(0, 77, 1, 2, nodes.Tiering().MakeTieringData(true).lastAccessDay));
    const auto loaded = nodes.Manager()->LoadMetadata(kFile);
    ASSERT_TRUE(loaded);
    // Versions 4 to 6 read the day back as 0 although Create was given one by the builder; from 7
    // on it survives the round trip.
    EXPECT_EQ(loaded->global.tiering.lastAccessDay != 0, effective >= KelsumVersion::V7);
    ASSERT_EQ(loaded->local.size(), 1u);
    EXPECT_EQ(loaded->local[0].metadata.size, 77u);
  }
  GetKelsumContext() = saved;
}

}  // namespace
