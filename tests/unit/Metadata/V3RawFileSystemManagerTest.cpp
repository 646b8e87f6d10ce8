// The raw manager of kelsums below V4 over a real client metadata store on
// LMDB, with path records written as the file-system manager of that format
// lays them out (names and keys as opaque sealed bytes): the subtree walk in
// deletion order and its live-link rule, record-by-record deletion that
// leaves nothing behind, the parent lookups, raw listings, and what these
// formats cannot answer.
#include "Metadata/V3/RawFileSystemManager.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/V3/PathKvHelper.h"
#include "Metadata/MetadataQuery.h"
#include "MetadataTestSupport.h"
#include "ThrownBy.h"

using MetadataTest::MetadataTestStore;
using V3::PathKvHelper;

namespace {

std::vector<FileId> Ids(const std::vector<RawFileSystemManagerBase::SubtreeEntry>& entries) {
  std::vector<FileId> ids;
  for (const auto& entry : entries) {
    ids.push_back(entry.id);
  }
  return ids;
}

boost::uuids::uuid Share(uint8_t n) {
  boost::uuids::uuid id{};
  id.data[0] = n;
  return id;
}

class V3RawTree : public ::testing::Test {
 protected:
  /// Writes the forward record of `id` under `parent` and, unless `bwdParent`
  /// is nil, its backward record naming `bwdParent`.
  FileId Put(const FileId& parent, const std::string& name, FsEntry::Type type,
             std::vector<boost::uuids::uuid> shares = {}, std::optional<FileId> bwdParent = std::nullopt,
             std::optional<FileId> presetId = std::nullopt) {
    const FileId id = presetId ? *presetId : FileId(++counter_, store.Node());
    auto batch = store.Store().CreateWriteBatch();
    batch->Put(FwdKey(parent, name), PathKvHelper::MakeFwdValue({"iv-" + name, "sealed-" + name, id, type}));
    const FileId named = bwdParent ? *bwdParent : parent;
    if (!named.IsNil()) {
      batch->Put(PathKvHelper::MakeIdKeyTuple(id),
                 PathKvHelper::MakeBwdValue({named, "iv-" + name, "sealed-" + name, "key-" + name, shares}));
    }
    if (type == FsEntry::Type::Link) {
      batch->Put(PathKvHelper::MakeLinkKey(id), PathKvHelper::MakeLinkValue("iv", "sealed-target"));
    }
    store.Store().Commit(batch);
    return id;
  }

  static Tuple FwdKey(const FileId& parent, const std::string& name) {
    const std::string token = "token-" + name;
    return PathKvHelper::MakeFwdKey(parent, MemRange(token.data(), token.size()));
  }

  bool Exists(const ConstTuple& key) {
    return store.Store()
        .GetIterator(MakeMetadataQuery({MutableBuffer(key.GetRange()), MutableBuffer(key.GetRange())}))
        ->IsValid();
  }

  size_t CountPathRecords() {
    size_t count = 0;
    for (auto it = store.Store().GetIterator(MakeMetadataQuery(PathKvHelper::GetKeyRange())); it->IsValid();
         it->MoveNext()) {
      ++count;
    }
    return count;
  }

  MetadataTestStore store{KelsumVersion::V3};
  V3::RawFileSystemManager raw{store.Store()};
  uint64_t counter_ = 100;
};

}  // namespace

TEST_F(V3RawTree, ChildrenComeBeforeTheirDirectoryAndTheWholeSubtreeDeletesCleanly) {
  const FileId a = Put(FileId::Root(), "a", FsEntry::Type::Dir);
  const FileId b = Put(a, "b", FsEntry::Type::Dir, {Share(1)});
  const FileId c = Put(b, "c", FsEntry::Type::File);
  const FileId l = Put(b, "l", FsEntry::Type::Link);
  const FileId other = Put(FileId::Root(), "other", FsEntry::Type::File);

  for (const bool withParent : {false, true}) {
    SCOPED_TRACE(withParent);
    const auto entries = raw.EnumerateSubtree(a, withParent ? std::optional<FileId>(FileId::Root()) : std::nullopt);
    const std::vector<FileId> childrenFirst = {c, l, b, a};
    const std::vector<FileId> linkFirst = {l, c, b, a};
    const std::vector<FileId> ids = Ids(entries);
    EXPECT_TRUE(ids == childrenFirst || ids == linkFirst);
    for (const auto& entry : entries) {
      EXPECT_EQ(static_cast<const FileId&>(entry.linkId), entry.id);
      EXPECT_EQ(ConstTuple::Compare(entry.bwdKey, PathKvHelper::MakeIdKeyTuple(entry.id), true), 0);
    }
    EXPECT_EQ(entries.back().parentId, FileId::Root());
    EXPECT_EQ(entries[2].parentId, a);
    EXPECT_EQ(entries[2].shareIds, std::vector<boost::uuids::uuid>{Share(1)});
  }

  for (const auto& entry : raw.EnumerateSubtree(a, std::nullopt)) {
    raw.DeleteEntryRecord(entry);
  }
  // Only the untouched sibling's forward and backward records are left.
  EXPECT_EQ(CountPathRecords(), 2u);
  EXPECT_TRUE(Exists(PathKvHelper::MakeIdKeyTuple(other)));
  EXPECT_TRUE(raw.EnumerateSubtree(a, std::nullopt).empty());
}

TEST_F(V3RawTree, AFileAloneIsItsWholeSubtree) {
  const FileId dir = Put(FileId::Root(), "dir", FsEntry::Type::Dir);
  const FileId file = Put(dir, "f", FsEntry::Type::File, {Share(4), Share(2)});
  const auto entries = raw.EnumerateSubtree(file, std::nullopt);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, file);
  EXPECT_EQ(entries[0].type, FsEntry::Type::File);
  EXPECT_EQ(entries[0].parentId, dir);
  EXPECT_EQ(ConstTuple::Compare(entries[0].fwdKey, FwdKey(dir, "f"), true), 0);
  EXPECT_EQ(entries[0].shareIds, (std::vector<boost::uuids::uuid>{Share(4), Share(2)}));
  // Under a parent that holds no forward record of it there is nothing.
  EXPECT_TRUE(raw.EnumerateSubtree(file, FileId::Root()).empty());
}

TEST_F(V3RawTree, AStaleForwardRecordIsWalkedThroughButNotListed) {
  const FileId top = Put(FileId::Root(), "top", FsEntry::Type::Dir);
  const FileId elsewhere = Put(FileId::Root(), "elsewhere", FsEntry::Type::Dir);
  // `moved` is linked under top, but its backward record names elsewhere.
  const FileId moved = Put(top, "moved", FsEntry::Type::Dir, {}, elsewhere);
  const FileId inside = Put(moved, "inside", FsEntry::Type::File);
  EXPECT_EQ(Ids(raw.EnumerateSubtree(top, std::nullopt)), (std::vector<FileId>{inside, top}));
}

TEST_F(V3RawTree, AnEntryWithoutBackwardRecordKeepsOnlyItsForwardRecordToDelete) {
  const FileId dir = Put(FileId::Root(), "dir", FsEntry::Type::Dir);
  const FileId orphan = Put(dir, "orphan", FsEntry::Type::File, {}, FileId());
  const FileId link = Put(dir, "link", FsEntry::Type::Link);
  const FileId file = Put(dir, "file", FsEntry::Type::File);
  // A link record under the file's id must survive the file's deletion.
  {
    auto batch = store.Store().CreateWriteBatch();
    batch->Put(PathKvHelper::MakeLinkKey(file), PathKvHelper::MakeLinkValue("iv", "x"));
    store.Store().Commit(batch);
  }

  auto entries = raw.EnumerateSubtree(dir, std::nullopt);
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& entry : entries) {
    if (entry.id == orphan) {
      EXPECT_TRUE(entry.parentId.IsNil());
      EXPECT_EQ(entry.bwdKey.Size(), 0u);
      EXPECT_TRUE(entry.shareIds.empty());
    }
    if (entry.id != dir) {
      raw.DeleteEntryRecord(entry);
    }
  }
  EXPECT_FALSE(Exists(FwdKey(dir, "orphan")));
  EXPECT_FALSE(Exists(FwdKey(dir, "link")));
  EXPECT_FALSE(Exists(PathKvHelper::MakeIdKeyTuple(link)));
  EXPECT_FALSE(Exists(PathKvHelper::MakeLinkKey(link)));
  EXPECT_FALSE(Exists(PathKvHelper::MakeIdKeyTuple(file)));
  EXPECT_TRUE(Exists(PathKvHelper::MakeLinkKey(file)));
  EXPECT_TRUE(raw.ReadRawDir(dir).entries.empty());
}

TEST_F(V3RawTree, ParentLookupsReadTheBackwardRecordSealed) {
  const FileId dir = Put(FileId::Root(), "dir", FsEntry::Type::Dir);
  const FileId file = Put(dir, "f", FsEntry::Type::File);

  FileId parent;
  std::string tag;
  MutableBuffer name;
  MutableBuffer key;
  KvValueOutputs fields;
  fields.encryptedName = &name;
  fields.wrappedEntryKey = &key;
  ASSERT_TRUE(raw.ReadParentLink(file, &parent, fields, &tag));
  EXPECT_EQ(parent, dir);
  EXPECT_EQ(tag, "iv-f");
  EXPECT_EQ(std::string(name.Data(), name.Size()), "sealed-f");
  EXPECT_EQ(std::string(key.Data(), key.Size()), "key-f");
  EXPECT_FALSE(raw.GetParentLink(FileId(999, 1), &parent, &tag));

  FsEntry::Type type = FsEntry::Type::None;
  ASSERT_TRUE(raw.TryGetParent(file, &parent, &type));
  EXPECT_EQ(parent, dir);
  EXPECT_EQ(type, FsEntry::Type::File);
  EXPECT_FALSE(raw.TryGetParent(FileId(999, 1), &parent, &type));

  // The parent lost its forward record of the entry: the backward record
  // still names it, but it is no live link.
  auto batch = store.Store().CreateWriteBatch();
  batch->Delete(FwdKey(dir, "f"));
  store.Store().Commit(batch);
  parent = FileId();
  EXPECT_FALSE(raw.TryGetParent(file, &parent, &type));
  EXPECT_EQ(parent, dir);
}

TEST_F(V3RawTree, RawListingsHoldEveryForwardRecordStaleOnesIncluded) {
  const FileId dir = Put(FileId::Root(), "dir", FsEntry::Type::Dir);
  EXPECT_TRUE(raw.ReadRawDir(dir).entries.empty());
  const FileId live = Put(dir, "live", FsEntry::Type::File);
  const FileId stale = Put(dir, "stale", FsEntry::Type::Dir, {}, FileId::Root());
  const auto listing = raw.ReadRawDir(dir).entries;
  ASSERT_EQ(listing.size(), 2u);
  std::vector<FileId> ids;
  for (const auto& entry : listing) {
    ids.push_back(entry.fileId);
    EXPECT_EQ(static_cast<const FileId&>(entry.linkId), entry.fileId);
    EXPECT_EQ(entry.sealedName, entry.fileId == live ? "sealed-live" : "sealed-stale");
    EXPECT_EQ(entry.nameNonce, entry.fileId == live ? "iv-live" : "iv-stale");
    EXPECT_EQ(entry.type, entry.fileId == live ? FsEntry::Type::File : FsEntry::Type::Dir);
  }
  EXPECT_TRUE((ids == std::vector<FileId>{live, stale}) || (ids == std::vector<FileId>{stale, live}));
}

TEST_F(V3RawTree, TheSubtreeTestAndTheEntryReadAreNotAvailable) {
  const FileId dir = Put(FileId::Root(), "dir", FsEntry::Type::Dir);
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] { raw.IsInSubtree(FileId::Root(), dir); }),
            "This operation is not implemented.");
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] { raw.ReadFsEntry(dir); }),
            "This operation is not implemented.");
}

TEST_F(V3RawTree, DamagedRecordsEndTheWalkWithAnError) {
  // A directory that lists itself.
  const FileId loop(500, store.Node());
  Put(FileId::Root(), "loop", FsEntry::Type::Dir, {}, std::nullopt, loop);
  Put(loop, "self", FsEntry::Type::Dir, {}, FileId(), loop);
  EXPECT_EQ(WrappedMessageOf<DataCorruptedException>([&] { raw.EnumerateSubtree(loop, std::nullopt); }),
            "Cycle in the directory tree");

  // A forward value of the wrong shape.
  const FileId dir = Put(FileId::Root(), "dir", FsEntry::Type::Dir);
  auto batch = store.Store().CreateWriteBatch();
  batch->Put(FwdKey(dir, "bad"), BuildTuple({TupleElement("iv"), TupleElement(uint8_t{1})}));
  store.Store().Commit(batch);
  EXPECT_TRUE(ThrownBy<KeyValueParseException>([&] { raw.ReadRawDir(dir); }).thrown);
  EXPECT_TRUE(ThrownBy<KeyValueParseException>([&] { raw.EnumerateSubtree(dir, std::nullopt); }).thrown);
}
