// The directory reader over a kelsum whose entries the file-system manager
// made (real crypto context, the client's store on LMDB): pages through
// "ReadDir" on the metadata-store actor with names opened and checked
// against their hashes, sizes and times from the node metadata, Unix modes
// and owners from the special attributes, the extended attributes; broken
// and tampered records; and the one-go listing through the raw manager.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "Metadata/DirReaderCommon.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "unit/Metadata/FsManagerFixture.h"
#include "TestDeadline.h"

using namespace FsManagerTest;

namespace {

/// The store's procedures served by an actor, as the client metadata-store
/// actor serves them.
class StoreActor final : public CallableActor<MetaStoreBase> {
 public:
  // Only a reference is kept, so the store has to outlive the actor. The fixture's destructor
  // stops the actor before the base class lets the store go.
  explicit StoreActor(MetaStore& store) : store_(store) {}
  MetaStoreProcResult InvokeProc(const ProcParams& params) override { return store_.InvokeProc(params); }

 private:
  MetaStore& store_;
};

class KnownMetadata final : public LocalFileMetadataSource {
 public:
  // For an unknown file the output stays untouched and the result is false, so the caller must not
  // read it then.
  bool GetFileMetadata(const FileId& file, FileMetadata& out) const override {
    const auto found = known.find(file);
    if (found == known.end()) {
      return false;
    }
    out = found->second;
    return true;
  }
  // The map is open to the tests because the reader is built in the fixture and holds a pointer to
  // this object. Files added later are still seen.
  std::map<FileId, FileMetadata> known;
};

Tuple Compact(std::initializer_list<TupleElement> elements) {
  Tuple tuple;
  for (const TupleElement& element : elements) {
    tuple.AppendCompact(element);
  }
  return tuple;
}

class DirReaderTest : public ManagerFixture {
 protected:
  DirReaderTest() {
    MetaStore& store = kelsum_.Store();
    // The actor is created through a factory that captures the store by reference, so both work on
    // the same data and records put directly into the store are visible to the reader.
    storeActor_ =
        system_.CreateActorOf(system_.GetDispatcher(), "MetaStore", [&store] { return new StoreActor(store); });
    DirReaderCommon::Members members;
    members.snapshotId = kNoSnapshotId;
    members.nodeIndex = 3;
    members.crypto = crypto_;
    // The reader gets plain pointers to fixture members. They are declared before reader_ and
    // therefore destroyed after it, an order that has to be kept when members are moved.
    members.fileMetadata = fileMetadata_.get();
    members.attributes = &kelsum_.Attributes();
    members.localMetadata = &local_;
    members.raw = &kelsum_.Kelsum().Raw();
    members.nodeHelper = nodeHelper_;
    members.metaStore = storeActor_;
    reader_ = CreateDirReader(members);
    directory_ = Create(FsEntry::Type::Dir, FileId::Root(), "Projects");
  }
  // The actor is stopped while everything it uses still exists. Members and the base class with
  // the store are destroyed only after this body has run.
  ~DirReaderTest() override { system_.StopActor(storeActor_, test_support::kDeadline); }

  /// An entry with its size and times.
  EntryKey Add(FsEntry::Type type, const std::string& name, uint64_t size) {
    const EntryKey entry = Create(type, directory_.linkId, name);
    // The metadata is stored under the file id, while the entry itself is filed under the link id
    // of the directory. The 10 and 20 are the creation and update times that the tests expect
    // back.
    SetMetadata(entry.fileId,
                Tuple(ConstTuple(fileMetadata_->MakeFileMetadataValue(FileMetadata{size, 10, 20, TieringData{}}))));
    return entry;
  }
  // The value is taken as a raw tuple so that a test can also store one that does not parse.
  void SetMetadata(const FileId& file, const Tuple& value) {
    kelsum_.Put(fileMetadata_->MakeMetadataKey(file), value);
  }
  /// The attribute as a client stores it: sealed under the key of the
  /// entry's link.
  void SetAttribute(const EntryKey& entry, const std::string& name, const Tuple& value) {
    kelsum_.Put(nodeHelper_->MakeAttrKey(FsEntryAttribute{entry.fileId, name, -1}),
                SealedAttributeValue(*crypto_, entry.linkId, std::string(value.Data(), value.DataSize())));
  }

  // Follows the continuation until it comes back empty and counts the calls made. Entries are
  // keyed by name, so a name returned twice would collapse into one and not raise the size of the
  // map.
  std::map<std::string, FsEntry> ReadAll(uint64_t page, size_t* pages = nullptr) {
    std::map<std::string, FsEntry> entries;
    Tuple cursor;
    size_t count = 0;
    do {
      ReadDirResult result = reader_->ReadDir(directory_.linkId, cursor, page);
      EXPECT_LE(result.entries.size(), page);
      for (FsEntry& entry : result.entries) {
        // std::move is only a cast, so the name is still intact when it is used as the key. The
        // entry is emptied by the assignment afterwards.
        entries[entry.name] = std::move(entry);
      }
      cursor = result.continuation;
      ++count;
    } while (cursor.DataSize() != 0);
    if (pages) {
      *pages = count;
    }
    return entries;
  }

  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(1)};
  ActorRef storeActor_;
  std::unique_ptr<FileMetadataKvHelperBase> fileMetadata_ = FileMetadataKvHelper::Create(KelsumVersion::V11);
  KnownMetadata local_;
  std::unique_ptr<DirReaderBase> reader_;
  EntryKey directory_;
};

}  // namespace

TEST_F(DirReaderTest, PagesThroughReadDirOpenEveryNameAndFillSizesTimesModesAndOwners) {
  const EntryKey file = Add(FsEntry::Type::File, "Report.PDF", 1234);
  const EntryKey sub = Add(FsEntry::Type::Dir, "drafts", 0);
  const EntryKey link = Add(FsEntry::Type::Link, "latest", 7);
  size_t pages = 0;
  const std::map<std::string, FsEntry> entries = ReadAll(2, &pages);
  // Three entries at two per page make 2 + 1, and the second page must already carry the empty
  // continuation, or a third call would be counted.
  EXPECT_EQ(pages, 2u);
  ASSERT_EQ(entries.size(), 3u);
  // No attribute is set in this test, so the modes follow from the type of entry: octal 100644 for
  // a file, 040755 for a directory and 0120777 for a link.
  const struct {
    const char* name;
    EntryKey key;
    uint32_t mode;
    uint64_t size;
  } expected[] = {{"Report.PDF", file, 0100644, 1234}, {"drafts", sub, 040755, 0}, {"latest", link, 0120777, 7}};
  for (const auto& e : expected) {
    ASSERT_EQ(entries.count(e.name), 1u) << e.name;
    const FsEntry& entry = entries.at(e.name);
    EXPECT_EQ(entry.fileId, e.key.fileId) << e.name;
    // The casts narrow the comparison to the file id part of the link id.
    EXPECT_EQ(static_cast<const FileId&>(entry.linkId), static_cast<const FileId&>(e.key.linkId)) << e.name;
    EXPECT_EQ(entry.type, e.key.type) << e.name;
    EXPECT_EQ(entry.size, e.size) << e.name;
    EXPECT_EQ(entry.creationTime, 10u);
    EXPECT_EQ(entry.updateTime, 20u);
    EXPECT_EQ(entry.unixMode, e.mode) << e.name;
    // Without an owner attribute the entry belongs to the user and group of the running process.
    EXPECT_EQ(entry.unixUid, static_cast<uint32_t>(getuid()));
    EXPECT_EQ(entry.unixGid, static_cast<uint32_t>(getgid()));
    EXPECT_EQ(entry.snapshotId, kNoSnapshotId);
    EXPECT_FALSE(entry.isRoot);
    EXPECT_FALSE(entry.isShared);
    EXPECT_TRUE(entry.attributes.empty());
  }
}

TEST_F(DirReaderTest, TheSpecialAttributesGiveModeAndOwnerAndTheOthersAreListed) {
  const EntryKey file = Add(FsEntry::Type::File, "a", 1);
  const EntryKey other = Add(FsEntry::Type::File, "b", 1);
  const EntryKey unset = Add(FsEntry::Type::File, "c", 1);
  // "$ov.g" carries the whole mode with its type bits, and "$ov.c" the user id followed by the
  // group id.
  SetAttribute(file, "$ov.g", Compact({TupleElement(uint32_t{0100600})}));
  // A user id of 0xFFFFFFFF counts as not given and falls back to the process's user, while the
  // group 5 beside it still applies.
  SetAttribute(file, "$ov.c", Compact({TupleElement(uint32_t{0xFFFFFFFF}), TupleElement(uint32_t{5})}));
  SetAttribute(file, "user.tag", Compact({TupleElement("blue")}));
  SetAttribute(other, "$ov.c", Compact({TupleElement(uint32_t{77}), TupleElement(uint32_t{78})}));
  // An empty first element is different from 0xFFFFFFFF: it voids the pair, so the group 78 is
  // dropped too and both ids come from the process.
  SetAttribute(unset, "$ov.c", Compact({TupleElement::Empty(), TupleElement(uint32_t{78})}));
  const std::map<std::string, FsEntry> entries = ReadAll(100);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.at("a").unixMode, 0100600u);
  EXPECT_EQ(entries.at("a").unixUid, static_cast<uint32_t>(getuid()));
  EXPECT_EQ(entries.at("a").unixGid, 5u);
  // The two special attributes are used up for mode and owner. Only "user.tag" may be left in the
  // list, with its value unsealed.
  ASSERT_EQ(entries.at("a").attributes.size(), 1u);
  EXPECT_EQ(entries.at("a").attributes[0].first, "user.tag");
  EXPECT_EQ(ConstTuple(entries.at("a").attributes[0].second.GetRange()).ToString(),
            Compact({TupleElement("blue")}).ToString());
  EXPECT_EQ(entries.at("b").unixMode, 0100644u) << "only $ov.c: the mode of the type";
  EXPECT_EQ(entries.at("b").unixUid, 77u);
  EXPECT_EQ(entries.at("b").unixGid, 78u);
  EXPECT_EQ(entries.at("c").unixUid, static_cast<uint32_t>(getuid()));
  EXPECT_EQ(entries.at("c").unixGid, static_cast<uint32_t>(getgid()));
}

TEST_F(DirReaderTest, ABrokenFileRecordIsSkippedOnceAndABrokenDirectoryFailsThePage) {
  Add(FsEntry::Type::File, "good", 1);
  const EntryKey broken = Add(FsEntry::Type::File, "broken", 1);
  // A single empty element takes the place of size and times, so the entry opens by name but its
  // metadata cannot be read.
  SetMetadata(broken.fileId, Compact({TupleElement::Empty()}));
  LogCapture capture;
  const std::map<std::string, FsEntry> entries = ReadAll(100);
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.count("good"), 1u);
  // The log must hold exactly one line for the skipped entry, and the next check wants its opened
  // name in it.
  EXPECT_EQ(capture.Count("Skipping dir entry in dir "), 1);
  EXPECT_EQ(capture.Count("Broken metadata value for entry 'broken'"), 1);

  const EntryKey dir = Add(FsEntry::Type::Dir, "brokendir", 0);
  SetMetadata(dir.fileId, Compact({TupleElement::Empty()}));
  // The same damage on a directory lets the exception out of ReadDir, so the caller gets no part
  // of the page, not even the readable "good".
  EXPECT_THROW(reader_->ReadDir(directory_.linkId, Tuple(), 100), std::out_of_range);
}

TEST_F(DirReaderTest, ARecordMovedUnderAnotherHashWithTheSameTagIsRefusedAsAnHmacMismatch) {
  const EntryKey victim = Add(FsEntry::Type::File, "payroll.xlsx", 1);
  Add(FsEntry::Type::File, "other", 1);
  // The same value under a hash that keeps the name tag (and so the nonce):
  // the name opens, and only its hash tells.
  const Tuple key = manager_->MakeEncryptedChildKey(directory_.linkId, "payroll.xlsx", nullptr);
  // The record has to be read before the batch below deletes it.
  const Tuple value = RecordOf(directory_.linkId, "payroll.xlsx");
  // Element 3 of the child key is the name hash. Flipping the lowest bit of its last byte changes
  // the hash but leaves its front as it was.
  std::string hash = key.Get(3).TextAsString();
  hash.back() = static_cast<char>(hash.back() ^ 0x01);
  const Tuple forged = nodeHelper_->MakeChildKey(directory_.linkId, MemRange(hash.data(), hash.size()));
  // Delete and put go in one batch, so the record moves in a single commit and the directory still
  // holds two records.
  auto batch = kelsum_.Store().CreateWriteBatch();
  batch->Delete(key);
  batch->Put(forged, value);
  kelsum_.Store().Commit(batch);

  LogCapture capture;
  const std::map<std::string, FsEntry> entries = ReadAll(100);
  // Only "other" is left: the forged record is a file, so it is skipped and logged, and the page
  // goes on.
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.count("payroll.xlsx"), 0u);
  EXPECT_EQ(capture.Count("HMAC mismatch."), 1);

  // The record as the page carries it, decoded directly.
  Tuple readDirValue;
  // The cast selects the nested form, so the record becomes one element of the page's value and is
  // not spread over several.
  readDirValue.AppendCompact(TupleElement(static_cast<const ConstTuple&>(value)));
  // The key carries the altered hash, against which the opened name is then checked.
  const Tuple readDirKey =
      Compact({TupleElement(uint8_t{64}), TupleElement(static_cast<const Version&>(directory_.linkId)),
               TupleElement(MemRange(hash.data(), hash.size()))});
  // Called directly, ParseEntry throws. The skipping seen above happens in the page loop around
  // it, so both behaviours are checked. The catch is written out because the original message
  // matters as well as the type.
  try {
    reader_->ParseEntry(readDirKey, readDirValue, crypto_->GetFwdCryptoKey(directory_.linkId));
    ADD_FAILURE() << "accepted";
  } catch (const CryptoException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "HMAC mismatch.");
  }
  (void)victim;
}

TEST_F(DirReaderTest, TheOneGoListingOpensNamesAndTakesSizesFromWhatTheFileSystemKnows) {
  const EntryKey file = Add(FsEntry::Type::File, "Notes.txt", 1);
  const EntryKey sub = Add(FsEntry::Type::Dir, "old", 0);
  // The store holds size 1 for this file and the local source 4096, so the size in the listing
  // tells which of the two was asked.
  local_.known[file.fileId] = FileMetadata{4096, 1, 2, TieringData{}};
  const ListDirResult listed = reader_->ListDir(directory_.linkId);
  ASSERT_EQ(listed.entries.size(), 2u);
  // Keyed by name because the order of the listing is not part of what is checked. The access key
  // is kept beside its entry.
  std::map<std::string, std::pair<FsEntry, SecureString>> byName;
  for (const auto& [entry, key] : listed.entries) {
    byName[entry.name] = {entry, key};
  }
  ASSERT_EQ(byName.count("Notes.txt"), 1u);
  ASSERT_EQ(byName.count("old"), 1u);
  const FsEntry& notes = byName.at("Notes.txt").first;
  EXPECT_EQ(notes.size, 4096u);
  EXPECT_EQ(notes.creationTime, 1u);
  // This listing does not fill in snapshot, mode or owners as the pages do. They keep the values
  // 0xFFFFFFFF and 0, which callers must not take for real owners or modes.
  EXPECT_EQ(notes.snapshotId, 0xFFFFFFFFu);
  EXPECT_EQ(notes.unixMode, 0u);
  EXPECT_EQ(notes.unixUid, 0xFFFFFFFFu);
  EXPECT_EQ(notes.unixGid, 0xFFFFFFFFu);
  // The local source does not know the directory, and the entry is still listed, with size 0.
  EXPECT_EQ(byName.at("old").first.size, 0u);
  EXPECT_EQ(byName.at("old").first.fileId, sub.fileId);
  EXPECT_FALSE(byName.at("Notes.txt").second.empty()) << "the access key of the link";
}
