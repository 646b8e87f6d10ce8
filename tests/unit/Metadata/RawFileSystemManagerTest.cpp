// The raw manager over a real client metadata store on LMDB, with entries
// written the way the file-system manager writes them and the parent links
// the store derives: parent lookups, the subtree test, the subtree walk in
// deletion order, and a deletion of a whole subtree record by record that
// leaves nothing behind, also when directories have a LinkId other than
// their FileId.
#include "Metadata/RawFileSystemManagerCommon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "Metadata/MetadataQuery.h"
#include "MetadataTestSupport.h"
#include "ThrownBy.h"

using MetadataTest::MetadataTestKelsum;
using MetadataTest::TestEntry;

namespace {

std::vector<FileId> Ids(const std::vector<RawFileSystemManagerBase::SubtreeEntry>& entries) {
  std::vector<FileId> ids;
  for (const auto& entry : entries) {
    ids.push_back(entry.id);
  }
  return ids;
}

size_t CountRecords(MetaStore& store, const MutableBufferPair& range) {
  size_t count = 0;
  for (auto it = store.GetIterator(MakeMetadataQuery(range)); it->IsValid(); it->MoveNext()) {
    ++count;
  }
  return count;
}

/// root / top (dir) / { a (file), b (file), sub (dir) / { c (file) } }, with
/// LinkIds that differ from the FileIds.
class RawTree : public ::testing::Test {
 protected:
  RawTree()
      : top(kelsum.PutEntry(FileId::Root(), "top", FsEntry::Type::Dir)),
        a(kelsum.PutEntry(top.linkId, "a", FsEntry::Type::File)),
        b(kelsum.PutEntry(top.linkId, "b", FsEntry::Type::File)),
        sub(kelsum.PutEntry(top.linkId, "sub", FsEntry::Type::Dir)),
        c(kelsum.PutEntry(sub.linkId, "c", FsEntry::Type::File)) {}

  RawFileSystemManager& Raw() { return kelsum.Raw(); }

  MetadataTestKelsum kelsum;
  TestEntry top, a, b, sub, c;
};

TEST_F(RawTree, TheIdentifiersOfTheTreeDiffer) {
  for (const TestEntry* entry : {&top, &a, &b, &sub, &c}) {
    EXPECT_NE(static_cast<const FileId&>(entry->linkId), entry->fileId);
  }
}

TEST_F(RawTree, ParentsComeFromTheDerivedParentLinks) {
  EXPECT_EQ(Raw().GetParentId(top.linkId), FileId::Root());
  EXPECT_EQ(Raw().GetParentId(c.linkId), sub.linkId);
  FileId parent;
  FsEntry::Type type = FsEntry::Type::None;
  ASSERT_TRUE(Raw().TryGetParent(sub.linkId, &parent, &type));
  EXPECT_EQ(parent, top.linkId);
  EXPECT_EQ(type, FsEntry::Type::Dir);
  std::string tag;
  ASSERT_TRUE(Raw().GetParentLink(a.linkId, &parent, &tag));
  EXPECT_EQ(tag.size(), 12u);
  EXPECT_EQ(tag.substr(8), std::string(4, '\0'));

  const auto found = Raw().ReadFsEntry(c.linkId);
  EXPECT_EQ(found.id, c.linkId);
  EXPECT_EQ(found.parentId, sub.linkId);
  EXPECT_EQ(found.type, FsEntry::Type::File);

  // No parent link: zero ids and no type, or "Invalid key.".
  const FileId stray(999, 7);
  const auto missing = Raw().ReadFsEntry(stray);
  EXPECT_EQ(missing.id, FileId(0, 0));
  EXPECT_EQ(missing.parentId, FileId(0, 0));
  EXPECT_EQ(missing.type, FsEntry::Type::None);
  EXPECT_FALSE(Raw().TryGetParent(stray, &parent, &type));
  EXPECT_EQ(MessageOf<InvalidKeyException>([&] { Raw().GetParentId(stray); }), "Invalid key.");
}

TEST_F(RawTree, TheSubtreeTest) {
  struct Case {
    const char* what;
    FileId ancestor;
    FileId id;
    bool inside;
  };
  for (const Case& cs :
       {Case{"an entry is not in its own subtree", sub.linkId, sub.linkId, false},
        Case{"a child", top.linkId, a.linkId, true}, Case{"a grandchild", top.linkId, c.linkId, true},
        Case{"everything is below the root", FileId::Root(), c.linkId, true},
        Case{"the root is below nothing", c.linkId, FileId::Root(), false},
        Case{"a sibling's child", a.linkId, c.linkId, false},
        Case{"the parent is not below the child", c.linkId, sub.linkId, false}}) {
    SCOPED_TRACE(cs.what);
    EXPECT_EQ(Raw().IsInSubtree(cs.ancestor, cs.id), cs.inside);
  }
  EXPECT_EQ(MessageOf<InvalidKeyException>([&] { Raw().IsInSubtree(top.linkId, FileId(999, 7)); }), "Invalid key.");
}

TEST_F(RawTree, TheWalkListsChildrenBeforeTheirDirectoryInKeyOrder) {
  const auto entries = Raw().EnumerateSubtree(top.linkId, std::nullopt);
  // Children in key order (by name hash), sub's own child before sub, top last.
  std::vector<FileId> expected;
  const auto listing = Raw().ReadRawDir(top.linkId);
  ASSERT_EQ(listing.entries.size(), 3u);
  for (const auto& child : listing.entries) {
    if (child.fileId == sub.fileId) {
      expected.push_back(c.fileId);
    }
    expected.push_back(child.fileId);
  }
  expected.push_back(top.fileId);
  EXPECT_EQ(Ids(entries), expected);
  EXPECT_EQ(entries.back().linkId, top.linkId);
  EXPECT_EQ(ConstTuple::Compare(entries.back().fwdKey, top.key, true), 0);

  EXPECT_EQ(Ids(Raw().EnumerateSubtree(a.fileId, top.linkId)), std::vector<FileId>{a.fileId});
  EXPECT_TRUE(Raw().EnumerateSubtree(FileId(999, 7), top.linkId).empty());
  // An empty directory is its own subtree.
  const TestEntry empty = kelsum.PutEntry(top.linkId, "empty", FsEntry::Type::Dir);
  EXPECT_EQ(Ids(Raw().EnumerateSubtree(empty.linkId, std::nullopt)), std::vector<FileId>{empty.fileId});
}

TEST_F(RawTree, DeletingTheWalkedSubtreeLeavesNoRecordBehind) {
  for (const auto& entry : Raw().EnumerateSubtree(top.linkId, std::nullopt)) {
    Raw().DeleteEntryRecord(entry);
  }
  MetaStore& store = kelsum.Store().Store();
  const NodeKvHelper& helper = kelsum.Store().Helper();
  for (const TestEntry* entry : {&top, &a, &b, &sub, &c}) {
    EXPECT_EQ(CountRecords(store, helper.MakeParentLinkRange(entry->linkId)), 0u);
  }
  for (const TestEntry* dir : {&top, &sub}) {
    EXPECT_EQ(CountRecords(store, helper.MakeChildrenRange(dir->linkId)), 0u);
  }
  EXPECT_EQ(CountRecords(store, helper.MakeChildrenRange(FileId::Root())), 0u);
}

TEST_F(RawTree, TheRawListingKeepsNamesSealed) {
  const auto listing = Raw().ReadRawDir(sub.linkId);
  ASSERT_EQ(listing.entries.size(), 1u);
  const auto& entry = listing.entries.front();
  EXPECT_EQ(entry.linkId, c.linkId);
  EXPECT_EQ(entry.fileId, c.fileId);
  EXPECT_EQ(entry.type, FsEntry::Type::File);
  EXPECT_EQ(entry.nameNonce.size(), 12u);
  EXPECT_EQ(entry.sealedName.size(), 1u) << "sealed in the stored form: as long as the name";
  // The sealed name opens with the entry's name key under the nonce.
  EXPECT_EQ(kelsum.Context().Decrypt(MemRange(entry.sealedName.data(), entry.sealedName.size()),
                                     {c.keys.nameKey, entry.nameNonce}),
            "c");
  EXPECT_TRUE(Raw().ReadRawDir(a.linkId).entries.empty());
}

TEST(RawFileSystemManager, ACycleInTheTreeIsReportedNotWalkedForever) {
  MetadataTestKelsum kelsum;
  const TestEntry x = kelsum.PutEntry(FileId::Root(), "x", FsEntry::Type::Dir);
  const TestEntry y = kelsum.PutEntry(x.linkId, "y", FsEntry::Type::Dir);
  // A second entry of x inside y, as two crossing moves could leave it.
  kelsum.Put(y.linkId, "x again", x);
  EXPECT_EQ(MessageOf<DataCorruptedException>([&] { kelsum.Raw().EnumerateSubtree(x.linkId, FileId::Root()); }),
            "Cycle in the directory tree");
  EXPECT_EQ(MessageOf<DataCorruptedException>([&] { kelsum.Raw().IsInSubtree(FileId(999, 7), y.linkId); }),
            "Cycle in the parent links");
}

TEST(ParentLinkIndex, OnlyTheParentLinksAreDerivedRangesTheCacheWillNotFetch) {
  // A range the store calls an index range is never fetched from the hub as
  // it stands; directory entries must be, so only the produced parent links
  // may count as derived.
  MetadataTest::MetadataTestStore store;
  auto* index = store.Store().FindStageInterface<StageIndexControl>();
  ASSERT_NE(index, nullptr);
  const NodeKvHelper& helper = store.Helper();
  const FileId dir(5, 7);
  auto boxed = [](const MutableBufferPair& range) {
    return BoxedRange(ConstTuple(range.first.GetRange()), ConstTuple(range.second.GetRange()));
  };
  EXPECT_TRUE(index->IsIndexRange(boxed(helper.MakeParentLinkRange(dir))));
  EXPECT_FALSE(index->IsIndexRange(boxed(helper.MakeChildrenRange(dir))));
  const std::string hash(20, 'h');
  EXPECT_FALSE(index->IsIndexRange(boxed(helper.MakeChildKeyRange(dir, MemRange(hash.data(), hash.size())))));
  EXPECT_FALSE(index->IsIndexRange(boxed(helper.MakeNodeRange(dir))));
}

}  // namespace
