// The file-system and layout managers of kelsum formats 5 to 10 over the
// client's metadata store on LMDB: one identifier per entry and no link
// record, names never in plain text, keys a cold client derives, and a
// file's base pointer kept in its node metadata record.
#include "Metadata/V10/FileSystemManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Crypto/AESCrypto.h"
#include "Metadata/FileSystemStoredProcs.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/MetadataQuery.h"
#include "Metadata/V10/FileLayoutManager.h"
#include "MetadataTestSupport.h"
#include "ThrownBy.h"
#include "unit/Metadata/FsManagerFixture.h"

namespace {

using FsManagerTest::Entry;
using FsManagerTest::Names;

// Checks the format-10 managers from two sides: what their calls return, and which records they
// leave behind, by counting keys in the ranges the helpers build. The V10Kelsum fixture makes and
// starts the file-system manager; the layout tests leave it idle and put a FileLayoutManager of
// their own on the same store. The data file itself is searched too, which needs the manager gone
// and the store flushed first.
FileId Root() { return FileId::Root(); }
std::string Text(const SecureString& key) { return std::string(key.data(), key.size()); }

class V10Kelsum : public ::testing::Test {
 protected:
  // procedures_ is built from kelsum_, so kelsum_ has to stay declared above it.
  V10Kelsum() : procedures_(Store()) {
    made_ = CreateFileSystemManager(KelsumVersion::V10,
                                    FsManagerTest::ClientManagerParams(kelsum_, helper_, procedures_));
    // The same object as made_, seen as its concrete class: made_ owns it, and manager_ dangles
    // once made_ is reset. The cast gives null if the factory chose another class.
    manager_ = dynamic_cast<V10::FileSystemManager*>(made_.get());
    manager_->Start(nullptr);
  }
  ~V10Kelsum() override {
    // A test may already have stopped and destroyed the manager itself, and then there is nothing
    // left to stop.
    if (made_) {
      manager_->Stop();
    }
  }

  MetaStore& Store() { return kelsum_.Store().Store(); }
  size_t Count(const MutableBufferPair& range) { return FsManagerTest::CountRecords(Store(), range); }

  // This scope and the next are declared first, so they are in force while the other members are
  // built and until these are destroyed.
  KvHelpersTest::KeyStackScope wide_;
  KvHelpersTest::KelsumScope version_{KelsumVersion::V10};
  MetadataTest::MetadataTestKelsum kelsum_{KelsumVersion::V10};
  std::shared_ptr<const NodeKvHelper> helper_ = NodeKvHelper::Create(KelsumVersion::V10);
  FsManagerTest::StoreProcedures procedures_;
  std::unique_ptr<FileSystemManagerBase> made_;
  V10::FileSystemManager* manager_ = nullptr;
};

TEST_F(V10Kelsum, AnEntryHasOneIdentifierAndNoLinkRecordAndAColdClientOpensIt) {
  const EntryKey dir = manager_->Create(Entry(FsEntry::Type::Dir, Root(), "Projects"));
  const EntryKey file = manager_->Create(Entry(FsEntry::Type::File, dir.linkId, "plan.txt"));
  CreateEntryParams preset = Entry(FsEntry::Type::File, dir.linkId, "preset.bin");
  // A preset id is taken over as it is, in place of one made by the manager.
  preset.presetId = FileId(77, NodeId{7});
  preset.hasPresetId = true;
  const EntryKey fixed = manager_->Create(preset);
  CreateEntryParams linkParams = Entry(FsEntry::Type::Link, dir.linkId, "latest");
  linkParams.linkTarget = "plan.txt";
  const EntryKey link = manager_->Create(linkParams);
  EXPECT_EQ(fixed.fileId, FileId(77, NodeId{7}));

  // Starts from the root share alone and shares no key cache with manager_, so the keys compared
  // below have to come from the stored records.
  FsCryptoContext cold({kelsum_.RootShare()}, std::make_unique<AESCrypto>(), 64, KelsumVersion::V10);
  cold.SetRawFileSystemManager(&kelsum_.Raw());
  for (const EntryKey* entry : {&dir, &file, &fixed, &link}) {
    SCOPED_TRACE(entry->fileId);
    EXPECT_EQ(FileId(entry->linkId), entry->fileId);
    // The node range holds no link record: the two ids are one.
    EXPECT_EQ(Count(helper_->MakeNodeRange(entry->fileId)), 0u);
    // Goes by the bytes of the key: the cold client must derive just what Create returned.
    EXPECT_EQ(Text(cold.GetFwdCryptoKey(entry->linkId)), Text(entry->key));
  }
  EXPECT_EQ(Names(manager_->QueryDir(dir.linkId)), (std::vector<std::string>{"latest", "plan.txt", "preset.bin"}));
  std::string target;
  ASSERT_TRUE(manager_->TryGetLinkTarget(link.fileId, &target));
  EXPECT_EQ(target, "plan.txt");
  EXPECT_EQ(
      MessageOf<FileExistsException>([&] { manager_->Create(Entry(FsEntry::Type::File, dir.linkId, "PLAN.TXT")); }),
      "There is a file already present.");

  // The manager is stopped and destroyed and the store flushed before the file is read, so that
  // the bytes searched include what the test wrote.
  manager_->Stop();
  made_.reset();
  Store().Flush();
  const std::string bytes = kelsum_.Store().DataFileBytes();
  // An empty string would pass the search below without proving anything.
  ASSERT_GT(bytes.size(), 0u);
  for (const std::string secret : {"Projects", "plan.txt", "preset.bin", "latest"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
}

TEST_F(V10Kelsum, TheBasePointerIsKeptInTheNodeMetadataRecordBesideTheExternalMetadata) {
  const FileId file(41, 7);
  // The deleter does nothing because kelsum_ owns the store; this pointer just gives the layout
  // manager the type it takes, and must not outlive the fixture.
  std::shared_ptr<TupleKeyStore> shared(&Store(), [](TupleKeyStore*) {});
  const ObjectLayout::LayoutKvHelper layouts(helper_);
  V10::FileLayoutManager layout(shared, nullptr, layouts);
  ObjectLayout::Pointer root;
  root.physId.data[0] = 5;
  root.type = 1;
  root.data.offset = 4096;
  root.data.size = 512;
  root.ver = Version(7, 105);
  // The root is written once, after the first base pointer. The second round then replaces the
  // base pointer in a record that already holds a root, and the checks show that the root
  // survives.
  bool rooted = false;
  for (const ObjectLayout::BasePointer& pointer :
       {ObjectLayout::BasePointer(ObjectLayout::HttpPointer{"https://example.invalid/x"}),
        ObjectLayout::BasePointer(ObjectLayout::HttpPointer{"https://example.invalid/y"})}) {
    layout.SetBasePointer(file, pointer);
    if (!rooted) {
      layout.SetLayoutRoot(file, root);
      rooted = true;
    }
    EXPECT_EQ(Count(helper_->MakeNodeRange(file)), 1u) << "the metadata record only";
    const Tuple basePointerKey = layouts.MakeBasePointerKey(file);
    // The same key at both ends makes a range of one key: the base pointer has no record of its
    // own in this format.
    EXPECT_EQ(Count({MutableBuffer(basePointerKey.GetRange()), MutableBuffer(basePointerKey.GetRange())}), 0u);
    const MetaLayoutInfo info = layout.GetLayoutInfo(file, kNoSnapshotId);
    EXPECT_EQ(info.basePointer, pointer);
    ASSERT_TRUE(info.layoutPointer.has_value()) << "the rest of the record is kept";
    EXPECT_EQ(*info.layoutPointer, root);
    EXPECT_NE(info.externalMetadata.kind, 0) << "the pointer's kind is the external metadata's";
  }
}

TEST_F(V10Kelsum, ARecordThatHoldsOnlyItsRootPointerTakesABasePointerAfterwards) {
  const FileId file(43, 7);
  std::shared_ptr<TupleKeyStore> shared(&Store(), [](TupleKeyStore*) {});
  const ObjectLayout::LayoutKvHelper layouts(helper_);
  V10::FileLayoutManager layout(shared, nullptr, layouts);
  ObjectLayout::Pointer root;
  root.physId.data[0] = 9;
  root.type = 2;
  root.descr.headerSize = 640;
  root.ver = Version(7, 109);
  // The first write of a new file's record is its root pointer alone.
  layout.SetLayoutRoot(file, root);
  // The stored value is a tuple with a single element, so the later SetBasePointer has to extend a
  // record that is shorter than a full one.
  EXPECT_EQ(layout.ReadMetadataValue(file, kNoSnapshotId).Size(), 1u);
  const MetaLayoutInfo rooted = layout.GetLayoutInfo(file, kNoSnapshotId);
  EXPECT_EQ(rooted.layoutPointer, root);
  // A base pointer that was never set reads as NoBasePointer, and its external metadata kind as 0,
  // not as an error.
  EXPECT_TRUE(std::holds_alternative<ObjectLayout::NoBasePointer>(rooted.basePointer));
  EXPECT_EQ(rooted.externalMetadata.kind, 0);

  const ObjectLayout::BasePointer pointer = ObjectLayout::HttpPointer{"https://example.invalid/z"};
  layout.SetBasePointer(file, pointer);
  const MetaLayoutInfo info = layout.GetLayoutInfo(file, kNoSnapshotId);
  EXPECT_EQ(info.basePointer, pointer);
  // Extending the record must not lose the root that was there first.
  EXPECT_EQ(info.layoutPointer, root);
}

}  // namespace
