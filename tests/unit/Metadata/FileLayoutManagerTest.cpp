// The layout manager of the newest format over the client's metadata store on
// a real LMDB file: root pointers set by partial values that keep the rest of
// the metadata record, layout information folded from the node's records,
// base pointers, deletion, garbage-collection markers, snapshot roots, and
// the factory's choice by kelsum version.
#include "Metadata/FileLayoutManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CallableTestSupport.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "ConfigManager/Configurable.h"
#include "ConfigManager/Settings/Setting.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/MetaStoreBuilder/MetaStoreActorFactory.h"
#include "Common/Tuple/TupleElement.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/LayoutPointerTuple.h"
#include "Metadata/KvHelpers/MetaKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/V3/FileLayoutManager.h"
#include "MetaStoreActors.h"
#include "ThrownBy.h"
#include "TempDir.h"
#include "MetadataTestSupport.h"
#include "TestDeadline.h"

namespace {

// The ids are neighbours, 41 and 42, so a range read that runs past the end of kFile would pick up
// records of kOther.
const FileId kFile(41, 7);
const FileId kOther(42, 7);

// Pointers of different seeds differ in id, offset and version, so a mix-up shows in a comparison.
// Seed 2, for example, gives offset 8192 and version (7, 102).
ObjectLayout::Pointer DataPointer(uint8_t seed) {
  ObjectLayout::Pointer pointer;
  pointer.physId.data[0] = seed;
  pointer.physId.data[15] = 0xEE;
  pointer.type = 1;
  pointer.data.offset = 4096u * seed;
  pointer.data.size = 512;
  pointer.ver = Version(7, 100 + seed);
  return pointer;
}

/// The records of one key in the order a snapshot iterator yields them.
class RecordsIterator final : public IteratorBase<ConstTuple> {
 public:
  RecordsIterator(Tuple key, std::vector<Tuple> values) : key_(std::move(key)), values_(std::move(values)) {}
  // GetValue indexes the vector without a check, so it may be called only while this returns true.
  // With no values the iterator is invalid from the start.
  bool IsValid() override { return position_ < values_.size(); }
  bool HasMore() override { return false; }
  bool IsOffline() override { return true; }
  // The same key is reported for each value, because the records are the versions of a single key.
  ConstTuple GetKey() const override { return key_; }
  ConstTuple GetValue() const override { return values_[position_]; }
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override { ++position_; }

 private:
  Tuple key_;
  std::vector<Tuple> values_;
  size_t position_ = 0;
};

class FileLayoutManagerTest : public ::testing::Test {
 protected:
  // The lambda captures the fixture and is called later from the manager. It uses queries_ and
  // snapshotValues_, which are declared before manager_ and so outlive it.
  FileLayoutManagerTest()
      : nodes_(NodeKvHelper::Create(KelsumVersion::V11)),
        helper_(nodes_),
        manager_(
            shared_, [this](const KeyRangeQuery& query) { return Snapshots(query); }, helper_) {}

  std::unique_ptr<IteratorBase<ConstTuple>> Snapshots(const KeyRangeQuery& query) {
    // The query is only recorded and has no influence on the answer. Whether the manager asks for
    // the right key must be checked through queries_.
    queries_.push_back(query);
    // The iterator gets its own copy of the values, so each call starts again at the first one and
    // later changes to snapshotValues_ don't reach it.
    return std::make_unique<RecordsIterator>(Tuple(ConstTuple(query.start.GetRange())), snapshotValues_);
  }

  void Put(const Tuple& key, const Tuple& value) {
    // Writes to the store directly, which lets a test create records that the manager would not
    // write itself.
    auto batch = store_.Store().CreateWriteBatch();
    batch->Put(key, value);
    store_.Store().Commit(batch);
  }

  /// A whole metadata value: pointer (or "__empty__"), external metadata, file metadata.
  Tuple MetaValue(const std::optional<ObjectLayout::Pointer>& pointer, const FileMetadata& metadata,
                  const ExternalFileMetadata& external = {}) const {
    // The position gives each element its meaning: 0 is the pointer, 1 the external metadata and 2
    // the file metadata. A part that is absent is therefore filled with the empty element and
    // never left out.
    Tuple value;
    value.AppendCompact(pointer ? TupleElement(MakeLayoutPointerTuple(*pointer)) : TupleElement::Empty());
    // Kind 0 counts as "no external metadata", so a value given together with kind 0 is not
    // stored.
    if (external.kind == 0) {
      value.AppendCompact(TupleElement::Empty());
    } else {
      Tuple ext;
      ext.AppendCompact(TupleElement(external.kind)).AppendCompact(TupleElement(external.value));
      value.AppendCompact(TupleElement(ext));
    }
    value.AppendCompact(TupleElement(MakeFileMetadataTuple(metadata)));
    return value;
  }

  MetadataTest::MetadataTestStore store_;
  // The manager shares the store it is given; this one lives with the test.
  std::shared_ptr<TupleKeyStore> shared_{&store_.Store(), [](TupleKeyStore*) {}};
  std::shared_ptr<const NodeKvHelper> nodes_;
  ObjectLayout::LayoutKvHelper helper_;
  std::vector<Tuple> snapshotValues_;
  std::vector<KeyRangeQuery> queries_;
  // Declared last, because its constructor takes shared_ and helper_. It is also the first to be
  // destroyed.
  FileLayoutManager manager_;
};

}  // namespace

TEST_F(FileLayoutManagerTest, AFileWithoutARecordOrWithAnEmptyPointerHasTheDefaultRoot) {
  // A missing record is no error: it reads as a tuple without data. The size check below tells it
  // from a record whose pointer is empty, since both give the default root.
  EXPECT_EQ(manager_.ReadMetadataValue(kFile, kNoSnapshotId).DataSize(), 0u);
  EXPECT_EQ(manager_.GetLayoutRoot(kFile, kNoSnapshotId), ObjectLayout::Pointer{});
  Put(helper_.MakeRootPointerKey(kFile), MetaValue(std::nullopt, FileMetadata{10, 1, 2, {}}));
  EXPECT_GT(manager_.ReadMetadataValue(kFile, kNoSnapshotId).DataSize(), 0u);
  EXPECT_EQ(manager_.GetLayoutRoot(kFile, kNoSnapshotId), ObjectLayout::Pointer{});
  const MetaLayoutInfo info = manager_.GetLayoutInfo(kFile, kNoSnapshotId);
  // GetLayoutRoot answers a default pointer here, but the layout information leaves the pointer
  // unset. A caller that must tell "none" from a pointer has to use this one.
  EXPECT_FALSE(info.layoutPointer.has_value());
  EXPECT_TRUE(std::holds_alternative<ObjectLayout::NoBasePointer>(info.basePointer));
}

TEST_F(FileLayoutManagerTest, SettingTheRootChangesOnlyElementZeroOfTheStoredRecord) {
  const FileMetadata metadata{1234, 11, 22, TieringData{33}};
  Put(helper_.MakeRootPointerKey(kFile), MetaValue(DataPointer(1), metadata, ExternalFileMetadata{3, 99}));
  // Only a value for element 0 is written. The store merges it into the record, so the metadata in
  // elements 1 and 2 need not be read and written back.
  manager_.SetLayoutRoot(kFile, DataPointer(2));

  EXPECT_EQ(manager_.GetLayoutRoot(kFile, kNoSnapshotId), DataPointer(2));
  const Tuple stored = manager_.ReadMetadataValue(kFile, kNoSnapshotId);
  EXPECT_EQ(nodes_->Meta().ParseFileMetadata(stored), metadata);
  EXPECT_EQ(nodes_->Meta().ParseExternalMetadata(stored), (ExternalFileMetadata{3, 99}));
  // A file without a record gets one that holds the pointer alone.
  manager_.SetLayoutRoot(kOther, DataPointer(3));
  EXPECT_EQ(manager_.GetLayoutRoot(kOther, kNoSnapshotId), DataPointer(3));
  EXPECT_EQ(manager_.GetLayoutRoot(kFile, kNoSnapshotId), DataPointer(2));
}

TEST_F(FileLayoutManagerTest, ARecordThatHoldsOnlyItsRootPointerGivesItsLayoutAndTakesABasePointer) {
  // The first write of a new file's record is its root pointer alone.
  manager_.SetLayoutRoot(kFile, DataPointer(6));
  // One element, with no placeholders behind it: code that reads such a record can't count on
  // elements 1 and 2 being there.
  ASSERT_EQ(manager_.ReadMetadataValue(kFile, kNoSnapshotId).Size(), 1u);
  const MetaLayoutInfo rooted = manager_.GetLayoutInfo(kFile, kNoSnapshotId);
  EXPECT_EQ(rooted.layoutPointer, DataPointer(6));
  EXPECT_TRUE(std::holds_alternative<ObjectLayout::NoBasePointer>(rooted.basePointer));
  // The external metadata is missing from the record and comes out as its default value, not as an
  // error.
  EXPECT_EQ(rooted.externalMetadata, ExternalFileMetadata{});

  // The base pointer is a record of its own here: the root's record stays as it was.
  manager_.SetBasePointer(kFile, ObjectLayout::HttpPointer{"https://example.invalid/r"});
  const MetaLayoutInfo info = manager_.GetLayoutInfo(kFile, kNoSnapshotId);
  EXPECT_EQ(info.layoutPointer, DataPointer(6));
  EXPECT_EQ(info.basePointer, ObjectLayout::BasePointer(ObjectLayout::HttpPointer{"https://example.invalid/r"}));
  EXPECT_EQ(manager_.ReadMetadataValue(kFile, kNoSnapshotId).Size(), 1u);
}

TEST_F(FileLayoutManagerTest, AManagerBuiltBeforeARestartOfItsStoreReadsWhatTheFileKept) {
  manager_.SetLayoutRoot(kFile, DataPointer(8));
  manager_.SetBasePointer(kFile, ObjectLayout::HttpPointer{"https://example.invalid/k"});
  // The store the manager was given, and the key store under it, are the
  // ones that serve after the restart: nothing built before it is left
  // pointing at storage that was freed.
  MetaStore* const before = &store_.Store();
  // Holding the shared pointer keeps the old key store alive across the restart, so a new one
  // could not appear at the same address and pass the comparison by chance.
  const std::shared_ptr<KeyStore> keyStore = store_.Store().GetKeyStore();
  store_.Reopen();
  EXPECT_EQ(&store_.Store(), before);
  EXPECT_EQ(store_.Store().GetKeyStore(), keyStore);

  const MetaLayoutInfo info = manager_.GetLayoutInfo(kFile, kNoSnapshotId);
  EXPECT_EQ(info.layoutPointer, DataPointer(8));
  EXPECT_EQ(info.basePointer, ObjectLayout::BasePointer(ObjectLayout::HttpPointer{"https://example.invalid/k"}));
  // Writing must work after the restart as well. The second restart then shows that this write
  // reached the file and was not just held in memory.
  manager_.SetLayoutRoot(kOther, DataPointer(9));
  store_.Reopen();
  EXPECT_EQ(manager_.GetLayoutRoot(kOther, kNoSnapshotId), DataPointer(9));
}

TEST_F(FileLayoutManagerTest, LayoutInformationFoldsTheBasePointerRecordAndTheMetadataRecord) {
  ObjectLayout::SingleObjectPointer single;
  single.bytes1 = "b1";
  single.bytes2 = "b2";
  single.bytes3 = "b3";
  single.text = "object";
  single.dataStoreId.data[3] = 9;
  // This record and the base pointer written next have different keys, and the layout information
  // has to be put together from both.
  Put(helper_.MakeRootPointerKey(kFile), MetaValue(DataPointer(4), FileMetadata{5, 6, 7, {}}, {1, 500}));
  manager_.SetBasePointer(kFile, single);
  // Records of the next node are not folded in.
  manager_.SetBasePointer(kOther, ObjectLayout::HttpPointer{"https://example.invalid/x"});

  const MetaLayoutInfo info = manager_.GetLayoutInfo(kFile, kNoSnapshotId);
  ASSERT_TRUE(info.layoutPointer.has_value());
  EXPECT_EQ(*info.layoutPointer, DataPointer(4));
  EXPECT_EQ(info.externalMetadata, (ExternalFileMetadata{1, 500}));
  EXPECT_EQ(info.basePointer, ObjectLayout::BasePointer(single));
  const MetaLayoutInfo other = manager_.GetLayoutInfo(kOther, kNoSnapshotId);
  // kOther has only a base pointer record, so its layout pointer is unset: the root of kFile does
  // not leak into it.
  EXPECT_FALSE(other.layoutPointer.has_value());
  EXPECT_EQ(other.basePointer, ObjectLayout::BasePointer(ObjectLayout::HttpPointer{"https://example.invalid/x"}));
}

TEST_F(FileLayoutManagerTest, DeletingTheMetadataRecordLeavesTheBasePointer) {
  manager_.SetLayoutRoot(kFile, DataPointer(5));
  manager_.SetBasePointer(kFile, ObjectLayout::HttpPointer{"u"});
  // Only the record with the root and the metadata goes. Code that removes a file completely has
  // to deal with the base pointer separately.
  manager_.DeleteMetadataRecord(kFile);
  EXPECT_EQ(manager_.ReadMetadataValue(kFile, kNoSnapshotId).DataSize(), 0u);
  EXPECT_EQ(manager_.GetLayoutInfo(kFile, kNoSnapshotId).basePointer,
            ObjectLayout::BasePointer(ObjectLayout::HttpPointer{"u"}));
}

TEST_F(FileLayoutManagerTest, GarbageCollectionMarkersAreKeyedByFileVersionAndObject) {
  struct Case {
    const char* name;
    uint8_t type;
    uint8_t kind;
    std::vector<uint32_t> value;
  };
  // Type 1 gives kind 0 with offset and size, 4096 and 512. Types 2 and 3 both give kind 1, and
  // with the same version and object id they share one key, so the last marker replaces the one
  // before it and must leave an empty value.
  for (const Case& c :
       {Case{"data", 1, 0, {4096, 512}}, Case{"descriptor", 2, 1, {512, 0}}, Case{"nil", 3, 1, {}}}) {
    SCOPED_TRACE(c.name);
    ObjectLayout::Pointer pointer = DataPointer(1);
    pointer.type = c.type;
    manager_.PutGcMarker(kFile, pointer);
    Tuple key;
    // The order of the elements is part of the key format: the number 1, the file's version, the
    // pointer's version, the object id and the kind. The cast makes the file id go in as a plain
    // version.
    key.AppendCompact(TupleElement(uint8_t{1}))
        .AppendCompact(TupleElement(static_cast<const Version&>(kFile)))
        .AppendCompact(TupleElement(pointer.ver))
        .AppendCompact(TupleElement(pointer.physId))
        .AppendCompact(TupleElement(c.kind));
    auto found =
        store_.Store().GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    ASSERT_TRUE(found->IsValid());
    const ConstTuple value = found->GetValue();
    // Checked with ASSERT before the loop, because the loop reads as many elements as are
    // expected.
    ASSERT_EQ(value.Size(), c.value.size());
    for (size_t i = 0; i < c.value.size(); ++i) {
      EXPECT_EQ(value.Get(i).GetUInt32(), c.value[i]);
    }
  }
}

TEST_F(FileLayoutManagerTest, SnapshotRootsSkipVersionsWithoutAPointerAndKeepTheirOrder) {
  EXPECT_TRUE(manager_.GetSnapshotLayoutRoots(kFile).empty());
  // Four versions, of which the second has the empty element as its pointer and the third has no
  // elements at all. Both are skipped, and the roots of seeds 8 and 6 stay in the iterator's
  // order.
  snapshotValues_ = {MetaValue(DataPointer(8), {}), MetaValue(std::nullopt, {}), Tuple(),
                     MetaValue(DataPointer(6), {})};
  EXPECT_EQ(manager_.GetSnapshotLayoutRoots(kFile),
            (std::vector<ObjectLayout::Pointer>{DataPointer(8), DataPointer(6)}));
  // Every query names the single metadata key of the file, over all snapshots.
  ASSERT_EQ(queries_.size(), 2u);
  for (const KeyRangeQuery& query : queries_) {
    EXPECT_EQ(query.snapshotId, kNoSnapshotId);
    // Start and end both equal the metadata key, so the query can't reach the file's other records
    // or another file.
    EXPECT_EQ(ConstTuple(query.start.GetRange()).ToString(), helper_.MakeRootPointerKey(kFile).ToString());
    EXPECT_EQ(ConstTuple(query.end.GetRange()).ToString(), helper_.MakeRootPointerKey(kFile).ToString());
  }
  // A store that keeps no snapshots answers no iterator at all.
  FileLayoutManager noSnapshots(
      shared_, [](const KeyRangeQuery&) { return nullptr; }, helper_);
  EXPECT_TRUE(noSnapshots.GetSnapshotLayoutRoots(kFile).empty());
  // A manager can be built without the iterator function. The empty std::function throws only when
  // snapshot roots are requested.
  FileLayoutManager withoutIterator(shared_, nullptr, helper_);
  EXPECT_THROW(withoutIterator.GetSnapshotLayoutRoots(kFile), std::bad_function_call);
}

TEST(CreateFileLayoutManager, TheNewestFormatAndTheV3OneAreBuilt) {
  const ObjectLayout::LayoutKvHelper helper(NodeKvHelper::Create(KelsumVersion::V11));
  for (KelsumVersion version : {KelsumVersion::V11, KelsumVersion::V12}) {
    // The null store is enough here: building the manager does not use it, and only the resulting
    // type is checked.
    auto manager = CreateFileLayoutManager(nullptr, 0, helper, version);
    EXPECT_NE(dynamic_cast<FileLayoutManager*>(manager.get()), nullptr);
  }
  const auto v3Helper = ObjectLayout::LayoutKvHelper::Create(KelsumVersion::V3);
  // Version 1 gets the same manager as V3, so the choice goes by a range of versions and not by an
  // exact match.
  for (KelsumVersion version : {KelsumVersion(1), KelsumVersion::V3}) {
    auto manager = CreateFileLayoutManager(nullptr, 0, *v3Helper, version);
    EXPECT_NE(dynamic_cast<V3::FileLayoutManager*>(manager.get()), nullptr);
  }
}

namespace {

/// The manager as the file-system actor builds it: over the hub's store
/// chain in a metadata-store actor on LMDB, called from a resumable actor, the
/// snapshot roots read through the store actor's snapshot interface.
class FileLayoutManagerActorTest : public callable_test::SystemFixture {
 protected:
  FileLayoutManagerActorTest() {
    lmdb_ = StoreActorsTest::OpenTupleLmdb(dir_.Path() / "hub");
    store_ = StoreActorsTest::StartHubStore(system_, lmdb_);
    // Snapshots are switched on by a settings message to the running actor. It has to come before
    // the first Snapshot call.
    CallExternal(0, store_, &Config::ConfigObserver::OnConfigChanged,
                 Config::SettingList{Config::Setting("Snapshots.Enabled", uint32_t{1})});
    manager_ = CreateFileLayoutManager(store_, 0, helper_, KelsumVersion::V11);
  }
  ~FileLayoutManagerActorTest() override { system_.Stop(test_support::kDeadline); }

  uint32_t Snapshot() {
    // The call returns a list of snapshots, whose last element is the one just made.
    return CallExternal(0, store_, &SnapshotManagerBase::CreateSnapshot, std::string("s")).back().id;
  }

  TempDir dir_;
  std::shared_ptr<LMDBStore> lmdb_;
  ActorRef store_;
  ObjectLayout::LayoutKvHelper helper_{NodeKvHelper::Create(KelsumVersion::V11)};
  // Declared after store_ and helper_, from which the constructor body builds it.
  std::unique_ptr<FileLayoutManagerBase> manager_;
};

}  // namespace

TEST_F(FileLayoutManagerActorTest, RootsOfTheLiveFileAndOfItsSnapshotsAreReadThroughTheStoreActor) {
  RunInActor([&] { manager_->SetLayoutRoot(kFile, DataPointer(1)); });
  const uint32_t first = Snapshot();
  RunInActor([&] { manager_->SetLayoutRoot(kFile, DataPointer(2)); });
  Snapshot();
  // A snapshot taken while the file is unchanged keeps no copy of its own.
  Snapshot();
  // This change comes after the last snapshot, so root 3 belongs to the live file alone and must
  // not appear among the snapshot roots.
  RunInActor([&] { manager_->SetLayoutRoot(kFile, DataPointer(3)); });

  RunInActor([&] {
    EXPECT_EQ(manager_->GetLayoutRoot(kFile, kNoSnapshotId), DataPointer(3));
    EXPECT_EQ(manager_->GetLayoutRoot(kFile, first), DataPointer(1));
    // Three snapshots give only two roots, oldest first: the third was taken with root 2 unchanged
    // and adds no entry.
    EXPECT_EQ(manager_->GetSnapshotLayoutRoots(kFile),
              (std::vector<ObjectLayout::Pointer>{DataPointer(1), DataPointer(2)}));
    EXPECT_TRUE(manager_->GetSnapshotLayoutRoots(kOther).empty());
  });
}

TEST_F(FileLayoutManagerActorTest, ANewFilesRootAloneGivesItsLayoutLiveAndInASnapshot) {
  RunInActor([&] { manager_->SetLayoutRoot(kOther, DataPointer(4)); });
  // Taken between the two writes, so the snapshot has the root but not yet the base pointer.
  const uint32_t snapshot = Snapshot();
  RunInActor([&] { manager_->SetBasePointer(kOther, ObjectLayout::HttpPointer{"https://example.invalid/s"}); });
  RunInActor([&] {
    const MetaLayoutInfo live = manager_->GetLayoutInfo(kOther, kNoSnapshotId);
    EXPECT_EQ(live.layoutPointer, DataPointer(4));
    EXPECT_EQ(live.basePointer, ObjectLayout::BasePointer(ObjectLayout::HttpPointer{"https://example.invalid/s"}));
    const MetaLayoutInfo seen = manager_->GetLayoutInfo(kOther, snapshot);
    EXPECT_EQ(seen.layoutPointer, DataPointer(4));
    // The base pointer set later is visible only in the live file. In the snapshot its record is
    // missing, which reads as NoBasePointer.
    EXPECT_TRUE(std::holds_alternative<ObjectLayout::NoBasePointer>(seen.basePointer));
  });
}

TEST_F(FileLayoutManagerActorTest, OutsideAResumableActorEveryCallIsRefusedBeforeAnythingIsSent) {
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"GetLayoutRoot", [&] { manager_->GetLayoutRoot(kFile, kNoSnapshotId); }},
      {"GetSnapshotLayoutRoots", [&] { manager_->GetSnapshotLayoutRoots(kFile); }},
      {"SetLayoutRoot", [&] { manager_->SetLayoutRoot(kFile, DataPointer(1)); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ThrownBy<InternalErrorException>(call).message,
              "Async/Await call outside the context of a resumable actor.");
  }
  // The read inside an actor shows that the manager still works after the refusals, and the
  // missing record shows that the refused SetLayoutRoot wrote nothing.
  RunInActor([&] { EXPECT_EQ(manager_->ReadMetadataValue(kFile, kNoSnapshotId).DataSize(), 0u); });
}

TEST_F(FileLayoutManagerTest, ADamagedRootPointerOfAnotherClientIsRefusedUntilANewRootReplacesIt) {
  // A pointer tuple that ends after its type: the store keeps it (it is a
  // tuple), the reader must not read past it.
  Tuple pointerStart;
  pointerStart.AppendCompact(TupleElement(boost::uuids::uuid{})).AppendCompact(TupleElement(uint8_t{1}));
  // Only element 0 is damaged. The other two are well formed, so the repair further down can show
  // that they are kept.
  Tuple damaged;
  damaged.AppendCompact(TupleElement(pointerStart))
      .AppendCompact(TupleElement::Empty())
      .AppendCompact(TupleElement(MakeFileMetadataTuple(FileMetadata{9, 1, 2, {}})));
  Put(helper_.MakeRootPointerKey(kFile), damaged);
  // rfind with position 0 matches only at the start of the message, so this tests a prefix. The
  // text after the colon depends on the key.
  EXPECT_EQ(ThrownBy<std::out_of_range>([&] {
              manager_.GetLayoutRoot(kFile, kNoSnapshotId);
            }).message.rfind("TupleElementIterator past last element on key: ", 0),
            0u);
  EXPECT_TRUE(ThrownBy<std::out_of_range>([&] { manager_.GetLayoutInfo(kFile, kNoSnapshotId); }).thrown);
  // The partial value of a new root replaces element 0 and keeps the rest.
  manager_.SetLayoutRoot(kFile, DataPointer(7));
  EXPECT_EQ(manager_.GetLayoutRoot(kFile, kNoSnapshotId), DataPointer(7));
  // Size 9 comes from element 2 of the damaged record, which the new root left as it was.
  EXPECT_EQ(nodes_->Meta().ParseFileMetadata(manager_.ReadMetadataValue(kFile, kNoSnapshotId)).size, 9u);
}

// Below V4 the root pointer is a record of its own, the snapshot layer's raw
// records of its key give the snapshots' roots (empty values kept as default
// pointers), and there are no base pointers.
TEST(V3FileLayoutManagerTest, RootsAreRecordsOfTheirOwnAndSnapshotRootsComeRaw) {
  MetadataTest::MetadataTestStore store(KelsumVersion::V3);
  std::shared_ptr<TupleKeyStore> shared{&store.Store(), [](TupleKeyStore*) {}};
  const std::unique_ptr<ObjectLayout::LayoutKvHelperBase> helper =
      ObjectLayout::LayoutKvHelper::Create(KelsumVersion::V3);
  // The records the snapshot layer keeps, raw.
  MemKeyStore raw(std::make_shared<TupleComparator>());
  int reads = 0;
  // The lambda refers to raw and reads, both declared before the manager and so destroyed after
  // it.
  V3::FileLayoutManager manager(shared, nullptr, *helper, [&](const KeyRange& range) {
    ++reads;
    return raw.GetIterator(range, nullptr);
  });
  EXPECT_EQ(manager.GetLayoutRoot(kFile, kNoSnapshotId), ObjectLayout::Pointer{});
  manager.SetLayoutRoot(kFile, DataPointer(1));
  manager.SetLayoutRoot(kOther, DataPointer(2));
  EXPECT_EQ(manager.GetLayoutRoot(kFile, kNoSnapshotId), DataPointer(1));
  EXPECT_EQ(manager.GetLayoutInfo(kFile, kNoSnapshotId).layoutPointer, DataPointer(1));
  // The record is exactly as long as a root pointer value: in this format it carries no file
  // metadata.
  EXPECT_EQ(manager.ReadMetadataValue(kFile, kNoSnapshotId).DataSize(),
            helper->MakeRootPointerValue(DataPointer(1)).DataSize());

  EXPECT_TRUE(manager.GetSnapshotLayoutRoots(kFile).empty());
  const Tuple key = helper->MakeRootPointerKey(kFile);
  raw.Put(key.GetRange(), MemRange());
  // Here an empty value counts as a root, whereas the manager of the newest format skips versions
  // without a pointer.
  EXPECT_EQ(manager.GetSnapshotLayoutRoots(kFile), std::vector<ObjectLayout::Pointer>{ObjectLayout::Pointer{}})
      << "an empty value is the default pointer, kept";
  const Tuple value = helper->MakeRootPointerValue(DataPointer(3));
  // The same key is written again, so the new value takes the place of the empty one and a single
  // root comes back.
  raw.Put(key.GetRange(), value.GetRange());
  EXPECT_EQ(manager.GetSnapshotLayoutRoots(kFile), std::vector<ObjectLayout::Pointer>{DataPointer(3)});
  // Each of the three requests for snapshot roots read the raw records once. The calls for the
  // live file did not touch them.
  EXPECT_EQ(reads, 3);

  EXPECT_EQ(WrappedMessageOf<KelsumVersionException>(
                [&] { manager.SetBasePointer(kFile, ObjectLayout::HttpPointer{"https://example.com/a"}); }),
            "WriteLayoutBasePointer is not supported in this kelsum version.");
  manager.DeleteMetadataRecord(kFile);
  // The root pointer is the whole record in this format, so deleting it takes the file back to the
  // default pointer. The root of kOther is not affected.
  EXPECT_EQ(manager.GetLayoutRoot(kFile, kNoSnapshotId), ObjectLayout::Pointer{});
  EXPECT_EQ(manager.GetLayoutRoot(kOther, kNoSnapshotId), DataPointer(2));

  // As with the newest format, a missing reader is accepted when the manager is built and throws
  // only when snapshot roots are requested.
  const V3::FileLayoutManager readerless(shared, nullptr, *helper, nullptr);
  EXPECT_THROW(readerless.GetSnapshotLayoutRoots(kFile), std::bad_function_call);
}
