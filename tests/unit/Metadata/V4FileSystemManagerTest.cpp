// The file-system manager and the raw manager of kelsum format 4 over the
// client's metadata store on LMDB, with the single-key chain walking the
// parent links the store derives: one record per entry whose key opens under
// its parent's key only, names never in plain text, taken names refused,
// moves that carry the entry's key, tampered records refused, and the choice
// of manager and reader by kelsum version.
#include "Metadata/V3/FileSystemManager.h"
#include "Metadata/V4/FileSystemManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "Crypto/AESCrypto.h"
#include "Metadata/DirEntryRecords.h"
#include "Metadata/DirReaderCommon.h"
#include "Metadata/FileSystemStoredProcs.h"
#include "Metadata/TieringData/Builder/TieringDataBuilder.h"
#include "Metadata/MetadataQuery.h"
#include "Metadata/FileLayoutManager.h"
#include "Metadata/FileNodeConflicts.h"
#include "Metadata/FileNodeManager.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/KvHelpers/V3/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/V3/LayoutKvHelper.h"
#include "Metadata/V3/FileLayoutManager.h"
#include "Metadata/V3/FileNodeConflicts.h"
#include "Metadata/V3/FileNodeManager.h"
#include "Metadata/V10/FileLayoutManager.h"
#include "Metadata/V10/FileSystemManager.h"
#include "Metadata/V4/DirReader.h"
#include "Metadata/V4/FileSystemConflicts.h"
#include "Metadata/V4/RawFileSystemManager.h"
#include "MetadataTestSupport.h"
#include "ThrownBy.h"
#include "unit/Metadata/FsManagerFixture.h"
#include "TestDeadline.h"

namespace {

using FsManagerTest::Entry;
using FsManagerTest::Names;

FileId Root() { return FileId::Root(); }

// Builds from pointer and length, so a key with zero bytes inside is compared in full and not cut
// at the first one.
std::string Text(const SecureString& key) { return std::string(key.data(), key.size()); }
// An empty buffer gives an empty string without its data pointer being read, so records that carry
// no link text or no wrapped key can still be compared.
std::string Bytes(const MutableBuffer& buffer) {
  return buffer.Size() == 0 ? std::string() : std::string(buffer.Data(), buffer.Size());
}

/// The fields of a format-4 directory-entry value.
struct StoredEntry {
  // These stay as stored: name and wrappedKey open under the parent's key, text under the entry's
  // own key, all three with the nonce that NonceOf gives for the same parent and name.
  MutableBuffer name, text, wrappedKey;
  FileId fileId;
  LinkId linkId;
  FsEntry::Type type = FsEntry::Type::None;
  // Starts as true, so a check that the flag is false passes only if ParseValue really wrote it.
  bool shared = true;
};

/// A format-4 kelsum as the file-system actor holds it: the manager made by
/// the factory, the raw manager of the format attached to the crypto context.
class V4Kelsum : public ::testing::Test {
 protected:
  // The raw manager is attached to the crypto context before the factory runs and the manager
  // starts, because the context reads parent links through it whenever it has to derive an entry's
  // key.
  V4Kelsum() : raw_(Store(), *helper_), procedures_(Store()) {
    kelsum_.Context().SetRawFileSystemManager(&raw_);
    made_ = CreateFileSystemManager(KelsumVersion::V4,
                                    FsManagerTest::ClientManagerParams(kelsum_, helper_, procedures_));
    // The factory returns the base type, and the tests need the V4 one for calls such as
    // MakeEncryptedChildKey. The cast yields a usable pointer only if the factory chose the V4
    // manager, so the whole fixture rests on that choice.
    manager_ = dynamic_cast<V4::FileSystemManager*>(made_.get());
    manager_->Start(nullptr);
  }
  // A test may already have stopped the manager and reset made_. The raw pointer manager_ then no
  // longer points at a live object, so made_ is what decides whether there is still something to
  // stop.
  ~V4Kelsum() override {
    if (made_) {
      manager_->Stop();
    }
  }

  MetaStore& Store() { return kelsum_.Store().Store(); }
  // No target and an empty target are different inputs here: nullopt leaves linkTarget unset,
  // while "" creates a link whose target is the empty text.
  EntryKey Create(FsEntry::Type type, const FileId& parent, const std::string& name,
                  const std::optional<std::string>& target = std::nullopt) {
    CreateEntryParams params = Entry(type, parent, name);
    params.linkTarget = target;
    return manager_->Create(params);
  }
  // Reads one record straight from the store, past the manager: the query's lower and upper bounds
  // are both the key. A key without a record gives nullopt, which the move test uses to show that
  // the old record is gone.
  std::optional<Tuple> Get(const ConstTuple& key) {
    auto it = Store().GetIterator(MakeMetadataQuery({MutableBuffer(key.GetRange()), MutableBuffer(key.GetRange())}));
    if (!it->IsValid()) {
      return std::nullopt;
    }
    return Tuple(it->GetValue());
  }
  // Commits a record without any of the manager's checks. The tests use it to plant what the
  // manager would not write itself, such as a value under another name's key.
  void Put(const ConstTuple& key, const ConstTuple& value) {
    auto batch = Store().CreateWriteBatch();
    batch->Put(key, value);
    Store().Commit(batch);
  }
  // The nonce is not stored as a field of its own. It is the name hash from the record's key,
  // widened to 12 bytes, so it changes with the parent or the name, and whatever was sealed with
  // it has to be sealed again on a move.
  std::string NonceOf(const FileId& parent, const std::string& name) {
    MutableBuffer hash;
    manager_->MakeEncryptedChildKey(parent, name, &hash);
    return WidenIdTo12Bytes(hash.GetRange());
  }
  // A record that is not there fails the test but still returns an entry with empty buffers and
  // type None. EXPECT is used because gtest's ASSERT macros return without a value, which a
  // function returning StoredEntry cannot do.
  StoredEntry Stored(const FileId& parent, const std::string& name) {
    StoredEntry entry;
    const std::optional<Tuple> value = Get(manager_->MakeEncryptedChildKey(parent, name, nullptr));
    EXPECT_TRUE(value.has_value()) << name;
    if (value) {
      helper_->Fwd().ParseValue(
          *value, KvValueOutputs{&entry.name, &entry.linkId, &entry.fileId, &entry.type, &entry.wrappedKey, nullptr,
                                 nullptr, &entry.text, &entry.shared});
    }
    return entry;
  }
  /// A client that starts cold: a context of its own over the same share.
  std::unique_ptr<FsCryptoContext> FreshContext() {
    // This context holds the root share and none of the keys that the manager's context may have
    // kept, so a key it returns for a deeper entry has to come from the records in the store.
    auto context = std::make_unique<FsCryptoContext>(ShareAccessList{kelsum_.RootShare()},
                                                     std::make_unique<AESCrypto>(), 64, KelsumVersion::V4);
    context->SetRawFileSystemManager(&raw_);
    return context;
  }

  // Declaration order matters, since members are built from top to bottom and destroyed in
  // reverse. The two scopes are in force before the kelsum and the helper are made, raw_ needs
  // both of those, and made_ goes away before the raw manager and the procedures it works with.
  KvHelpersTest::KeyStackScope narrow_{KeyStackV2};
  KvHelpersTest::KelsumScope version_{KelsumVersion::V4};
  MetadataTest::MetadataTestKelsum kelsum_{KelsumVersion::V4};
  std::shared_ptr<const NodeKvHelper> helper_ = NodeKvHelper::Create(KelsumVersion::V4);
  V4::RawFileSystemManager raw_;
  FsManagerTest::StoreProcedures procedures_;
  std::unique_ptr<FileSystemManagerBase> made_;
  // Borrowed from made_ and valid only as long as made_ holds the manager.
  V4::FileSystemManager* manager_ = nullptr;
};

TEST_F(V4Kelsum, AnEntryIsOneRecordWhoseKeyOpensUnderItsParentsKeyAndItsParentLinkCarriesIt) {
  const EntryKey dir = Create(FsEntry::Type::Dir, Root(), "Projects");
  const EntryKey file = Create(FsEntry::Type::File, dir.linkId, "plan.txt");
  const EntryKey link = Create(FsEntry::Type::Link, dir.linkId, "latest", "plan.txt");
  // An empty target is the edge case between a link with text and a file: the record holds no
  // cipher for it, yet TryGetLinkTarget must still succeed and return "".
  const EntryKey blank = Create(FsEntry::Type::Link, dir.linkId, "blank", "");
  const std::unique_ptr<FsCryptoContext> cold = FreshContext();
  struct Case {
    // A reference to one of the EntryKey locals above, which live until the end of the test.
    const EntryKey& entry;
    FileId parent;
    std::string name;
    FsEntry::Type type;
    std::optional<std::string> target;
  };
  for (const Case& c : std::vector<Case>{{dir, Root(), "Projects", FsEntry::Type::Dir, std::nullopt},
                                         {file, dir.linkId, "plan.txt", FsEntry::Type::File, std::nullopt},
                                         {link, dir.linkId, "latest", FsEntry::Type::Link, "plan.txt"},
                                         {blank, dir.linkId, "blank", FsEntry::Type::Link, ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry.type, c.type);
    EXPECT_EQ(FileId(c.entry.linkId), c.entry.fileId) << "one id per entry";
    const StoredEntry stored = Stored(c.parent, c.name);
    EXPECT_EQ(stored.fileId, c.entry.fileId);
    EXPECT_EQ(stored.type, c.type);
    EXPECT_FALSE(stored.shared);
    const std::string nonce = NonceOf(c.parent, c.name);
    const SecureString parentKey = cold->GetFwdCryptoKey(LinkId(c.parent));
    // Two steps of the chain are checked by hand. The parent's key opens the wrapped entry key and
    // the name, and only the entry's own key opens the link text. For "latest", the key of
    // "Projects" yields the link's key, and that key yields "plan.txt".
    EXPECT_EQ(Text(cold->DecryptSecure(stored.wrappedKey.GetRange(), {parentKey, nonce})), Text(c.entry.key));
    EXPECT_EQ(cold->Decrypt(stored.name.GetRange(), {parentKey, nonce}), c.name);
    if (c.target && !c.target->empty()) {
      EXPECT_EQ(cold->Decrypt(stored.text.GetRange(), {c.entry.key, nonce}), *c.target);
    } else {
      EXPECT_EQ(stored.text.Size(), 0u);
    }
    // The parent link the store derived: what the single-key chain walks.
    FileId parent;
    MutableBuffer wrapped;
    FsEntry::Type type = FsEntry::Type::None;
    std::string iv;
    // The entry record is found by parent and name, the parent link by the entry's id alone. The
    // link has to carry the same wrapped key and nonce as the entry record, because a client
    // walking up from an id knows neither the name nor the parent beforehand.
    ASSERT_TRUE(raw_.ReadParentLink(c.entry.fileId, &parent,
                                    KvValueOutputs{.type = &type, .wrappedEntryKey = &wrapped}, &iv));
    EXPECT_EQ(parent, c.parent);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(iv, nonce);
    EXPECT_EQ(Bytes(wrapped), Bytes(stored.wrappedKey));
    // A cold client derives the key its creator used by walking up.
    EXPECT_EQ(Text(FreshContext()->GetFwdCryptoKey(c.entry.linkId)), Text(c.entry.key));
    std::string target;
    if (c.target) {
      ASSERT_TRUE(manager_->TryGetLinkTarget(c.entry.fileId, &target));
      EXPECT_EQ(target, *c.target);
    }
  }
  EXPECT_EQ(Names(manager_->QueryDir(dir.linkId)), (std::vector<std::string>{"blank", "latest", "plan.txt"}));
  FileId parent;
  std::string name;
  // The way back from an id to a name: the parent comes from the parent link, and the name has to
  // be opened with that parent's key.
  ASSERT_TRUE(manager_->TryGetEntryLink(file.fileId, FsEntryHints{}, &parent, &name));
  EXPECT_EQ(parent, FileId(dir.linkId));
  EXPECT_EQ(name, "plan.txt");
  EXPECT_EQ(manager_->GetParentId(file.fileId), FileId(dir.linkId));
}

TEST_F(V4Kelsum, NoNameOrLinkTargetReachesTheFilesInPlainText) {
  // The strings are long and distinctive, so that a match in the data file could hardly be chance.
  // Between them they cover a directory, a file in the root, a nested file, a link's name and a
  // link's target.
  const std::vector<std::string> secrets = {"Quarterly-Forecast.xlsx", "payroll-directory", "Nested-Secret-Notes.md",
                                            "symlink-to-elsewhere", "/target/of/the/link"};
  const EntryKey dir = Create(FsEntry::Type::Dir, Root(), secrets[1]);
  Create(FsEntry::Type::File, Root(), secrets[0]);
  Create(FsEntry::Type::File, dir.linkId, secrets[2]);
  Create(FsEntry::Type::Link, dir.linkId, secrets[3], secrets[4]);
  EXPECT_EQ(Names(manager_->QueryDir(dir.linkId)), (std::vector<std::string>{secrets[2], secrets[3]}));
  // The order counts: the manager is stopped and released, then the store is flushed, and only
  // then are the file's bytes read. Without the flush, records not yet on disk would be absent
  // from the bytes and the search would prove nothing about them.
  manager_->Stop();
  made_.reset();
  Store().Flush();
  const std::string bytes = kelsum_.Store().DataFileBytes();
  // Guards the search below, which would succeed trivially on an empty read.
  ASSERT_GT(bytes.size(), 0u);
  FsManagerTest::ExpectNoSecretIn(bytes, secrets);
}

TEST_F(V4Kelsum, ANameTakenInAnyLetterCaseIsRefusedAndTheEntryThereKept) {
  const EntryKey report = Create(FsEntry::Type::File, Root(), "Report.txt");
  const EntryKey docs = Create(FsEntry::Type::Dir, Root(), "Docs");
  Create(FsEntry::Type::File, docs.linkId, "inside");
  struct Case {
    FsEntry::Type type;
    std::string name;
    // Says what already holds the name, not what is being created. That choice decides the
    // exception: a link called "DOCS" is refused because a directory is there, a directory called
    // "report.txt" because a file is.
    bool dirThere;
  };
  for (const Case& c : std::vector<Case>{{FsEntry::Type::File, "REPORT.TXT", false},
                                         {FsEntry::Type::Dir, "report.txt", false},
                                         {FsEntry::Type::File, "docs", true},
                                         {FsEntry::Type::Link, "DOCS", true}}) {
    SCOPED_TRACE(c.name);
    if (c.dirThere) {
      EXPECT_EQ(MessageOf<DirExistsException>([&] { Create(c.type, Root(), c.name, "x"); }),
                "There is a directory already present.");
    } else {
      EXPECT_EQ(MessageOf<FileExistsException>([&] { Create(c.type, Root(), c.name); }),
                "There is a file already present.");
    }
  }
  EXPECT_EQ(Names(manager_->QueryDir(Root())), (std::vector<std::string>{"Docs", "Report.txt"}));
  std::string stored;
  LinkId link;
  FileId id;
  FsEntry::Type type = FsEntry::Type::None;
  // The lookup ignores letter case but reports the spelling given at creation: "report.TXT" finds
  // the record and returns "Report.txt".
  ASSERT_TRUE(manager_->TryGetEntryInfoByName(Root(), "report.TXT", &stored, &link, &id, &type, nullptr));
  EXPECT_EQ(stored, "Report.txt");
  EXPECT_EQ(id, report.fileId);
  EXPECT_EQ(Names(manager_->QueryDir(docs.linkId)), std::vector<std::string>{"inside"});
  // The attempts on "docs" and "DOCS" must not have touched the directory's wrapped key either. A
  // different key there would leave "inside" unreadable, since its own key is wrapped under it.
  EXPECT_EQ(Text(FreshContext()->GetFwdCryptoKey(docs.linkId)), Text(docs.key));
}

// The caller's step before the entry's record (the file system writes the
// entry's file node there) runs with the new ids once the name is found
// free, while no record names the entry yet: a creation cut off before the
// record leaves the name free, and a taken name never runs it.
TEST_F(V4Kelsum, TheStepBeforeTheEntryRecordRunsFirstAndItsFailureLeavesTheNameFree) {
  std::vector<EntryKey> seen;
  bool failing = true;
  // With all outputs null this asks only whether a record names the entry, so it can be called
  // from within the creation step.
  const auto named = [&] {
    return manager_->TryGetEntryInfoByName(Root(), "letter", nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  CreateEntryParams params = Entry(FsEntry::Type::File, Root(), "letter");
  // The step has two stages. The outer call receives the new ids and returns a function that
  // Create runs later, still before the record is written. The name is checked in both stages, so
  // neither may see a record for it.
  params.beforeEntryRecord = [&](const EntryKey& entry) -> std::function<void()> {
    seen.push_back(entry);
    EXPECT_FALSE(named());
    return [&] {
      EXPECT_FALSE(named());
      if (failing) {
        ORVIK_THROW(IoException("the node was not written"));
      }
    };
  };
  // The exception from the inner function must reach the caller unchanged, and Create must not go
  // on to write the record. One entry in seen then shows that the step ran once and was not tried
  // again.
  EXPECT_THROW(manager_->Create(params), IoException);
  EXPECT_FALSE(named());
  ASSERT_EQ(seen.size(), 1u);

  failing = false;
  const EntryKey made = manager_->Create(params);
  ASSERT_EQ(seen.size(), 2u);
  // The ids handed to the step are the ones the record ends up with. If they differed, whatever
  // the step wrote under them would belong to no entry.
  EXPECT_EQ(seen.back().fileId, made.fileId);
  EXPECT_EQ(seen.back().linkId, made.linkId);
  FileId stored;
  ASSERT_TRUE(manager_->TryGetEntryInfoByName(Root(), "letter", nullptr, nullptr, &stored, nullptr, nullptr));
  EXPECT_EQ(stored, made.fileId);
  EXPECT_THROW(manager_->Create(params), FileExistsException);
  // Still two after the third call: the taken name is found before the step runs, so a refused
  // creation writes nothing through it.
  EXPECT_EQ(seen.size(), 2u);
}

// A file entry without its node is what a creation of the older order (the
// entry's record first) left when it was cut off: a create that writes every
// node first takes its name. Whole files, directories and the creates of
// other callers leave such names as they stand.
TEST_F(V4Kelsum, AFileEntryWithoutItsNodeGivesWayToACreateThatWritesNodesFirst) {
  // Create in this fixture writes the entry's records without any node, so a plain call is enough
  // to get a stuck file.
  const EntryKey stuck = Create(FsEntry::Type::File, Root(), "stuck");
  const EntryKey whole = Create(FsEntry::Type::File, Root(), "whole");
  Tuple node;
  node.Append(TupleElement(uint64_t{12}));
  // This planted record is the one thing that sets "whole" apart from "stuck", and it is what
  // makes the name count as taken even when freeStuckName is set.
  Put(helper_->MakeKind20Key(whole.fileId), node);
  Create(FsEntry::Type::Dir, Root(), "folder");

  EXPECT_THROW(Create(FsEntry::Type::File, Root(), "stuck"), FileExistsException);
  // The other letter case checks two things at once: the stuck entry is found whatever the
  // spelling, and the name listed afterwards is the new one, not the spelling left by the old
  // record.
  CreateEntryParams params = Entry(FsEntry::Type::File, Root(), "STUCK");
  params.freeStuckName = true;
  const EntryKey fresh = manager_->Create(params);
  EXPECT_NE(fresh.fileId, stuck.fileId);
  std::string name;
  FileId stored;
  ASSERT_TRUE(manager_->TryGetEntryInfoByName(Root(), "stuck", &name, nullptr, &stored, nullptr, nullptr));
  EXPECT_EQ(stored, fresh.fileId);
  EXPECT_EQ(name, "STUCK");

  params.name = "whole";
  EXPECT_THROW(manager_->Create(params), FileExistsException);
  // The directory has no planted node either, yet it must not give way: freeing a name applies to
  // file entries only. The same params are used again, with freeStuckName still set.
  params.name = "folder";
  EXPECT_THROW(manager_->Create(params), DirExistsException);
  EXPECT_EQ(Names(manager_->QueryDir(Root())), (std::vector<std::string>{"STUCK", "folder", "whole"}));
}

TEST_F(V4Kelsum, MovesCarryTheKeyToTheNewParentAndRefuseATakenName) {
  const EntryKey a = Create(FsEntry::Type::Dir, Root(), "A");
  const EntryKey b = Create(FsEntry::Type::Dir, Root(), "B");
  const EntryKey notes = Create(FsEntry::Type::File, a.linkId, "notes.txt");
  const EntryKey link = Create(FsEntry::Type::Link, a.linkId, "ln", "notes.txt");
  const EntryKey other = Create(FsEntry::Type::File, a.linkId, "other");
  using Move = FileSystemManagerBase::MoveEntryParams;

  // The first two ids are the old and the new parent, then come the moved entry and the entry to
  // be replaced, where FileId() and None stand for none. Names may come as whole paths:
  // "/B/Notes-final.txt" is stored as "Notes-final.txt" under the parent given by id.
  manager_->MoveEntry(Move{a.linkId, b.linkId, notes.fileId, FsEntry::Type::File, FileId(), FsEntry::Type::None,
                           "/A/notes.txt", "/B/Notes-final.txt"});
  manager_->MoveEntry(
      Move{a.linkId, b.linkId, link.fileId, FsEntry::Type::Link, FileId(), FsEntry::Type::None, "ln", "ln2"});
  EXPECT_FALSE(Get(manager_->MakeEncryptedChildKey(a.linkId, "notes.txt", nullptr)).has_value());
  const StoredEntry moved = Stored(b.linkId, "Notes-final.txt");
  EXPECT_EQ(moved.fileId, notes.fileId);
  EXPECT_EQ(moved.type, FsEntry::Type::File);
  const std::unique_ptr<FsCryptoContext> cold = FreshContext();
  const std::string nonce = NonceOf(b.linkId, "Notes-final.txt");
  // The entry's key stays the same while its wrapping changes: it is sealed under B's key with the
  // nonce of the new parent and name. Keys wrapped under the entry's own key therefore need no
  // rewriting when it moves.
  EXPECT_EQ(Text(cold->DecryptSecure(moved.wrappedKey.GetRange(), {cold->GetFwdCryptoKey(b.linkId), nonce})),
            Text(notes.key));
  // Compares instead of expecting an exception: unwrapping with A's key has to give bytes other
  // than the entry's key.
  EXPECT_NE(Text(cold->DecryptSecure(moved.wrappedKey.GetRange(), {cold->GetFwdCryptoKey(a.linkId), nonce})),
            Text(notes.key));
  EXPECT_EQ(manager_->GetParentId(notes.fileId), FileId(b.linkId));
  EXPECT_EQ(Text(cold->GetFwdCryptoKey(notes.linkId)), Text(notes.key));
  std::string target;
  // The target is sealed with a nonce taken from the parent and name, and the move changed both,
  // from "ln" in A to "ln2" in B. The text must still open after that.
  ASSERT_TRUE(manager_->TryGetLinkTarget(link.fileId, &target));
  EXPECT_EQ(target, "notes.txt");

  // A rename in other letter case keeps the key and stores the new spelling.
  manager_->MoveEntry(Move{b.linkId, b.linkId, notes.fileId, FsEntry::Type::File, FileId(), FsEntry::Type::None,
                           "Notes-final.txt", "NOTES-FINAL.TXT"});
  // The old and new names hash to the same key here, so the move meets its own record. It must
  // neither refuse the name as taken nor end up deleting the entry it has just written.
  EXPECT_EQ(Names(manager_->QueryDir(b.linkId)), (std::vector<std::string>{"NOTES-FINAL.TXT", "ln2"}));

  // A taken name gives way only to the move that names its entry as replaced.
  const Move onto{a.linkId, b.linkId,         other.fileId, FsEntry::Type::File, FileId(), FsEntry::Type::None,
                  "other",  "notes-final.txt"};
  // "notes-final.txt" collides with "NOTES-FINAL.TXT" in B. The move names no replaced entry, so
  // it is refused and "other" stays in A.
  EXPECT_EQ(MessageOf<FileExistsException>([&] { manager_->MoveEntry(onto); }), "There is a file already present.");
  EXPECT_EQ(Names(manager_->QueryDir(a.linkId)), std::vector<std::string>{"other"});
  Move replacing = onto;
  // Both the id and the type of the entry in the way are given. The same move then goes through,
  // and the name in B belongs to the id of "other".
  replacing.replacedEntry = notes.fileId;
  replacing.replacedType = FsEntry::Type::File;
  manager_->MoveEntry(replacing);
  EXPECT_EQ(Names(manager_->QueryDir(b.linkId)), (std::vector<std::string>{"ln2", "notes-final.txt"}));
  EXPECT_EQ(Stored(b.linkId, "notes-final.txt").fileId, other.fileId);
  EXPECT_TRUE(manager_->QueryDir(a.linkId).empty());

  // A move whose source is missing fails as a whole: the entry it was to
  // replace stays.
  Move missing{a.linkId,  b.linkId, FileId(999, 7), FsEntry::Type::File, link.fileId, FsEntry::Type::Link,
               "nothing", "ln2"};
  // Neither the id nor the name "nothing" exists in A. The replaced entry is named correctly, so
  // an implementation that committed its removal before checking the source would lose "ln2"; the
  // listing and the target below rule that out.
  EXPECT_EQ(MessageOf<InvalidKeyException>([&] { manager_->MoveEntry(missing); }), "Invalid key.");
  EXPECT_EQ(Names(manager_->QueryDir(b.linkId)), (std::vector<std::string>{"ln2", "notes-final.txt"}));
  ASSERT_TRUE(manager_->TryGetLinkTarget(link.fileId, &target));
  EXPECT_EQ(target, "notes.txt");
}

TEST_F(V4Kelsum, RecordsThatDoNotOpenToTheNameTheirKeyHashesAreRefused) {
  const EntryKey alpha = Create(FsEntry::Type::File, Root(), "Alpha");
  const Tuple key = manager_->MakeEncryptedChildKey(Root(), "Alpha", nullptr);
  const Tuple value = *Get(key);
  FsEntry::Type type = FsEntry::Type::None;
  FileId parent, id;
  std::string name;
  // The intact pair is opened first, so that the failures below can be put down to the changed key
  // or cipher and not to the way the call is made.
  manager_->TryGetDecryptedEntryInfo(key, value, &type, &parent, &id, &name);
  EXPECT_EQ(name, "Alpha");
  EXPECT_EQ(id, alpha.fileId);
  EXPECT_EQ(parent, Root());

  // The same value under the key of another name, and a value whose name
  // cipher lost a bit.
  const Tuple otherKey = manager_->MakeEncryptedChildKey(Root(), "Beta", nullptr);
  StoredEntry stored = Stored(Root(), "Alpha");
  std::string flipped = Bytes(stored.name);
  // Flips the lowest bit of the first cipher byte. The other fields are taken over as they were,
  // so the name is the only difference between the damaged value and the good one.
  flipped[0] = static_cast<char>(flipped[0] ^ 1);
  KvEntryFields fields;
  // fields only points at these bytes, so flipped and stored have to live until MakeValue has run.
  fields.encryptedName = MemRange(flipped.data(), flipped.size());
  fields.fileId = stored.fileId;
  fields.type = stored.type;
  fields.wrappedEntryKey = stored.wrappedKey.GetRange();
  const Tuple damaged = helper_->Fwd().MakeValue(fields);
  for (const auto& record : std::vector<std::pair<Tuple, Tuple>>{{otherKey, value}, {key, damaged}}) {
    // Named, not bound: clang 14 (the sanitizer build's) lets no lambda
    // capture a structured binding.
    const Tuple& k = record.first;
    const Tuple& v = record.second;
    EXPECT_EQ(
        MessageOf<CryptoException>([&] { manager_->TryGetDecryptedEntryInfo(k, v, &type, &parent, &id, &name); }),
        "HMAC mismatch.");
  }
  // Now the mismatched pair goes through the ordinary lookup. "beta" hashes to the same key as
  // "Beta", so the planted record is found, and the lookup must throw rather than return "Alpha"
  // or report that nothing is there.
  Put(otherKey, value);
  std::string found;
  LinkId link;
  EXPECT_EQ(MessageOf<CryptoException>(
                [&] { manager_->TryGetEntryInfoByName(Root(), "beta", &found, &link, &id, &type, nullptr); }),
            "HMAC mismatch.");
}

TEST_F(V4Kelsum, TheRawParentLinkPadsItsNameTagAndTakesTheFirstRecord) {
  const FileId entry(500, 7);
  // The outputs start with recognisable values, because a lookup that finds no link must return
  // false and leave each of them as it was.
  FileId parent(1, 1);
  std::string iv = "untouched";
  MutableBuffer wrapped(MemRange("keep", 4));
  EXPECT_FALSE(raw_.ReadParentLink(entry, &parent, KvValueOutputs{.wrappedEntryKey = &wrapped}, &iv));
  EXPECT_EQ(parent, FileId(1, 1));
  EXPECT_EQ(iv, "untouched");
  EXPECT_EQ(Bytes(wrapped), "keep");

  struct Case {
    std::string tag;
    std::string iv;
  };
  // Each case gets an id of its own, from 601 to 603, so links planted for one tag length cannot
  // be found by the next case.
  uint64_t counter = 600;
  // A tag shorter than 12 bytes is filled up with zero bytes: the 8 bytes of "12345678" gain four.
  // Tags of 12 and 16 bytes come back at their own length, neither padded nor cut.
  for (const Case& c : std::vector<Case>{{"12345678", std::string("12345678") + std::string(4, '\0')},
                                         {"123456789012", "123456789012"},
                                         {"1234567890123456", "1234567890123456"}}) {
    SCOPED_TRACE(c.tag.size());
    const FileId id(++counter, 7);
    KvEntryFields fields;
    fields.encryptedName = MemRange("sealed", 6);
    fields.wrappedEntryKey = MemRange("wrapped-key", 11);
    fields.type = FsEntry::Type::File;
    // Parent 30 is written before parent 20, so the expected answer of 20 can come only from key
    // order and not from the order of writing.
    for (const FileId& linkParent : {FileId(30, 7), FileId(20, 7)}) {
      Tuple key;
      // Within one entry's links the parent id stands before the name tag, so the parent decides
      // which link sorts first.
      key.AppendCompact(TupleElement(NodeKvHelper::kNodeKeyPrefix))
          .AppendCompact(TupleElement(static_cast<const Version&>(id)))
          .AppendCompact(TupleElement(NodeKvHelper::kParentLinkKind))
          .AppendCompact(TupleElement(static_cast<const Version&>(linkParent)))
          .AppendCompact(TupleElement(MemRange(c.tag.data(), c.tag.size())));
      // Parent links are built with Bwd(), directory entries with Fwd(). The plain text standing
      // in for cipher does no harm, as ReadParentLink hands the fields back without opening them.
      Put(key, helper_->Bwd().MakeValue(fields));
    }
    ASSERT_TRUE(raw_.ReadParentLink(id, &parent, KvValueOutputs{.wrappedEntryKey = &wrapped}, &iv));
    EXPECT_EQ(iv, c.iv);
    EXPECT_EQ(parent, FileId(20, 7)) << "the first in key order";
    EXPECT_EQ(Bytes(wrapped), "wrapped-key");
  }
}

TEST_F(V4Kelsum, TheManagersAndTheReaderFollowTheKelsumVersion) {
  enum class Made { V3, V4, V10, Newest };
  for (uint16_t n = 0; n <= 12; ++n) {
    const KelsumVersion version(n);
    SCOPED_TRACE(n);
    // 0 is the kelsum context's, here V4.
    const KelsumVersion effective = n == 0 ? KelsumVersion::V4 : version;
    // Traced through: 1 to 3 give V3, 4 gives V4, 5 to 10 give V10, 11 and 12 give Newest, and 0
    // counts as 4.
    const Made manager = effective < KelsumVersion::V4     ? Made::V3
                         : effective == KelsumVersion::V4  ? Made::V4
                         : effective <= KelsumVersion::V10 ? Made::V10
                                                           : Made::Newest;
    const bool v3 = manager == Made::V3;
    // The record helpers, and the file node manager and strategies over them.
    const std::unique_ptr<FileMetadataKvHelperBase> files = FileMetadataKvHelper::Create(version);
    const std::unique_ptr<ObjectLayout::LayoutKvHelperBase> layouts = ObjectLayout::LayoutKvHelper::Create(version);
    // There is no node helper for the V3 group, so the file node manager and the conflict strategy
    // below receive null for it and must still be constructed.
    const std::unique_ptr<NodeKvHelper> nodes = v3 ? nullptr : NodeKvHelper::Create(version);
    // Only format 3 keeps the bare block of its versioned key store; the
    // formats before it keep the node-metadata tuple on the metadata store.
    EXPECT_EQ(dynamic_cast<V3::FileMetadataKvHelper*>(files.get()) != nullptr, effective == KelsumVersion::V3);
    EXPECT_EQ(dynamic_cast<ObjectLayout::V3::LayoutKvHelper*>(layouts.get()) != nullptr, v3);
    FileNodeManager::Params nodeParams;
    nodeParams.fileMetadataKvHelper = files.get();
    nodeParams.nodeKvHelper = nodes.get();
    nodeParams.layoutKvHelper = layouts.get();
    // The null stores are enough because these objects are only constructed and asked for their
    // type; no operation is run on them.
    const std::unique_ptr<FileNodeManager> fileNodes = CreateFileNodeManager(version, nullptr, nullptr, nodeParams);
    EXPECT_EQ(dynamic_cast<V3::FileNodeManager*>(fileNodes.get()) != nullptr, v3);
    const std::unique_ptr<ResolutionStrategy> nodeConflicts =
        CreateFileNodeConflicts(version, files.get(), layouts.get(), nodes.get());
    EXPECT_EQ(dynamic_cast<V3::FileNodeConflicts*>(nodeConflicts.get()) != nullptr, v3);
    EXPECT_EQ(dynamic_cast<FileNodeConflictsBase*>(nodeConflicts.get()) != nullptr, !v3);
    // The strategies split again at 7: formats 4 to 6 get one that derives from
    // FileNodeConflictsBase but is not a FileNodeConflicts.
    EXPECT_EQ(dynamic_cast<FileNodeConflicts*>(nodeConflicts.get()) != nullptr, effective >= KelsumVersion::V7);
    const std::unique_ptr<FileLayoutManagerBase> layout = CreateFileLayoutManager(nullptr, 0, *layouts, version);
    EXPECT_EQ(dynamic_cast<V3::FileLayoutManager*>(layout.get()) != nullptr, v3);
    EXPECT_EQ(dynamic_cast<V10::FileLayoutManager*>(layout.get()) != nullptr,
              manager == Made::V4 || manager == Made::V10);
    // A cast also succeeds for a derived class. For formats 4 to 10 both this check and the one
    // for V10::FileLayoutManager hold, since the V10 manager is a FileLayoutManager too. A new
    // subclass can therefore change these results.
    EXPECT_EQ(dynamic_cast<FileLayoutManager*>(layout.get()) != nullptr, !v3);

    FileSystemManagerParams params;
    params.keyStore = &Store();
    params.procedureStore = &procedures_;
    params.cryptoContext = &kelsum_.Context();
    // The V4 helper goes in for each version, which is enough because the managers made here are
    // never started.
    params.nodeHelper = helper_.get();
    const std::unique_ptr<FileSystemManagerBase> made = CreateFileSystemManager(version, std::move(params));
    // Unlike the layout managers, exactly one of these four casts may succeed for each version.
    EXPECT_EQ(dynamic_cast<V3::FileSystemManager*>(made.get()) != nullptr, v3);
    EXPECT_EQ(dynamic_cast<V4::FileSystemManager*>(made.get()) != nullptr, manager == Made::V4);
    EXPECT_EQ(dynamic_cast<V10::FileSystemManager*>(made.get()) != nullptr, manager == Made::V10);
    EXPECT_EQ(dynamic_cast<FileSystemManager*>(made.get()) != nullptr, manager == Made::Newest);
  }
  for (uint16_t n = 1; n <= 12; ++n) {
    SCOPED_TRACE(n);
    // CreateDirReader takes no version and follows the one in force, which this scope sets for a
    // single round. The split is not the managers' one: formats 1 to 4 share V4::DirReader, and
    // from 5 on it is DirReader.
    KvHelpersTest::KelsumScope scope{KelsumVersion(n)};
    const std::unique_ptr<DirReaderBase> reader = CreateDirReader(DirReaderCommon::Members{});
    EXPECT_EQ(dynamic_cast<V4::DirReader*>(reader.get()) != nullptr, n <= 4);
    EXPECT_EQ(dynamic_cast<DirReader*>(reader.get()) != nullptr, n > 4);
  }
}

TEST_F(V4Kelsum, TheReaderOpensNamesAndKeysWithTheDirectorysKeyAndRefusesTamperedRecords) {
  const EntryKey dir = Create(FsEntry::Type::Dir, Root(), "Shelf");
  const EntryKey book = Create(FsEntry::Type::File, dir.linkId, "Book.pdf");
  const EntryKey tome = Create(FsEntry::Type::Dir, dir.linkId, "tome");
  // Only the members needed to open and list raw records are set. Reading in pages also needs the
  // metadata store actor and the file metadata helper.
  DirReaderCommon::Members members;
  members.crypto = &kelsum_.Context();
  members.raw = &raw_;
  members.nodeHelper = helper_.get();
  const std::unique_ptr<DirReaderBase> reader = CreateDirReader(members);
  const SecureString dirKey = FreshContext()->GetFwdCryptoKey(dir.linkId);

  // A record as the paged listing delivers it: the name hash in key element
  // 2, the directory-entry value nested in value element 0.
  const auto listed = [&](const std::string& name, const std::string& keyName) {
    MutableBuffer hash;
    // The two names are separate so that a record can be put together wrongly on purpose: the
    // value comes from name, the hash in the key from keyName. Equal names give the record as it
    // is stored.
    manager_->MakeEncryptedChildKey(dir.linkId, keyName, &hash);
    const Tuple value = *Get(manager_->MakeEncryptedChildKey(dir.linkId, name, nullptr));
    Tuple nested;
    nested.Append(TupleElement(static_cast<const ConstTuple&>(value)));
    return std::make_pair(DirEntryRecords::MakeReadDirKey(dir.linkId, hash.GetRange()), nested);
  };
  for (const auto& [name, entry] :
       std::vector<std::pair<std::string, const EntryKey*>>{{"Book.pdf", &book}, {"tome", &tome}}) {
    SCOPED_TRACE(name);
    const auto [key, value] = listed(name, name);
    const ParsedEntry parsed = reader->ParseEntry(key, value, dirKey);
    EXPECT_EQ(parsed.name, name);
    EXPECT_EQ(parsed.fileId, entry->fileId);
    EXPECT_EQ(FileId(parsed.linkId), parsed.fileId);
    EXPECT_EQ(parsed.type, entry->type);
    EXPECT_EQ(Text(parsed.nameKey), Text(entry->key));
  }
  // Pairs, not structured bindings, which clang 14 cannot capture.
  const auto moved = listed("Book.pdf", "tome");
  // The directory's key is the right one here; only the hash belongs to "tome" while the value
  // belongs to "Book.pdf". The hash is thus checked against the opened name even between two
  // entries of the same directory.
  EXPECT_EQ(MessageOf<CryptoException>([&] { reader->ParseEntry(moved.first, moved.second, dirKey); }),
            "HMAC mismatch.");
  const auto listedBook = listed("Book.pdf", "Book.pdf");
  // An empty key is reported as lack of access, not as a damaged record, so a caller can tell the
  // two apart.
  EXPECT_EQ(MessageOf<AuthorizationException>(
                [&] { reader->ParseEntry(listedBook.first, listedBook.second, SecureString()); }),
            "Cannot find a crypto key that decrypts the currently used object.");

  const StoredEntry stored = Stored(dir.linkId, "Book.pdf");
  std::string name = "untouched";
  // Unlike ParseEntry, this call answers an empty key with false and leaves the name as it was.
  // The default ids show that the given key alone is enough to open the name.
  EXPECT_FALSE(reader->DecryptEntryName(LinkId(), FileId(), Bytes(stored.name), NonceOf(dir.linkId, "Book.pdf"),
                                        SecureString(), name));
  EXPECT_EQ(name, "untouched");
  EXPECT_TRUE(reader->DecryptEntryName(LinkId(), FileId(), Bytes(stored.name), NonceOf(dir.linkId, "Book.pdf"),
                                       dirKey, name));
  EXPECT_EQ(name, "Book.pdf");

  // In one go through the raw records: names opened, each with its key.
  std::vector<std::string> names;
  // No key is passed in, so the reader has to get the directory's key through its crypto context.
  // The names are sorted afterwards because the check does not depend on the listing's order.
  for (const auto& [entry, key] : reader->ListDir(dir.linkId).entries) {
    names.push_back(entry.name);
    EXPECT_EQ(Text(key), Text(entry.fileId == book.fileId ? book.key : tome.key)) << entry.name;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Book.pdf", "tome"}));
}

TEST_F(V4Kelsum, TheConflictedRecordKeepsTheEntryUnderAFreeNameAndDecodesBackToIt) {
  const V4::FileSystemConflicts conflicts(kelsum_.Context(), *helper_, Store());
  const EntryKey dir = Create(FsEntry::Type::Dir, Root(), "Docs");
  const EntryKey link = Create(FsEntry::Type::Link, dir.linkId, "latest.txt", "target/of/link");
  const EntryKey file = Create(FsEntry::Type::File, dir.linkId, "plain");
  // Takes the first name that the strategy would try for "plain", which is why that case expects
  // "plain_conflicted2". "latest.txt" meets no such entry and gets the bare suffix, placed after
  // the extension.
  Create(FsEntry::Type::File, dir.linkId, "plain_conflicted");
  struct Case {
    const EntryKey& entry;
    std::string name;
    std::string target;
    std::string renamed;
  };
  for (const Case& c : std::vector<Case>{{link, "latest.txt", "target/of/link", "latest.txt_conflicted"},
                                         {file, "plain", "", "plain_conflicted2"}}) {
    SCOPED_TRACE(c.name);
    const Tuple key = manager_->MakeEncryptedChildKey(dir.linkId, c.name, nullptr);
    const Tuple value = *Get(key);
    const ConflictEntry parsed = conflicts.ParseEntryKeyValue(key, value);
    EXPECT_EQ(parsed.parent, FileId(dir.linkId));
    EXPECT_EQ(parsed.entry, c.entry.fileId);
    EXPECT_EQ(FileId(parsed.link), c.entry.fileId);
    EXPECT_EQ(parsed.type, c.entry.type);
    EXPECT_EQ(Text(parsed.entryKey), Text(c.entry.key));
    EXPECT_EQ(parsed.name, c.name);
    EXPECT_EQ(parsed.linkTarget, c.target);

    // A name that is taken is never written over: the next number is taken.
    const auto [renamedKey, renamedValue] = conflicts.MakeConflictedEntry(key, value);
    // The new record's key must be the one the manager computes for the new name. Otherwise the
    // entry would exist but could not be found by name.
    EXPECT_EQ(ConstTuple::Compare(renamedKey, manager_->MakeEncryptedChildKey(dir.linkId, c.renamed, nullptr), true),
              0);
    const ConflictEntry again = conflicts.ParseEntryKeyValue(renamedKey, renamedValue);
    EXPECT_EQ(again.name, c.renamed);
    EXPECT_EQ(again.entry, c.entry.fileId);
    EXPECT_EQ(again.type, c.entry.type);
    // The rename gives a new nonce, so name, key and target are sealed again, but the entry's key
    // itself must not change: a directory's children are wrapped under it.
    EXPECT_EQ(Text(again.entryKey), Text(c.entry.key));
    EXPECT_EQ(again.linkTarget, c.target);
    EXPECT_FALSE(again.shared);
    StoredEntry fields;
    // The cipher is as long as the text: 14 bytes for "target/of/link" and none for the file,
    // whose target is empty.
    helper_->Fwd().ParseValue(renamedValue, KvValueOutputs{.encryptedLinkTarget = &fields.text});
    EXPECT_EQ(fields.text.Size(), c.target.size()) << "no text, no cipher";
    // Renaming the renamed record appends the suffix again.
    EXPECT_EQ(conflicts
                  .ParseEntryKeyValue(conflicts.MakeConflictedEntry(renamedKey, renamedValue).first,
                                      conflicts.MakeConflictedEntry(renamedKey, renamedValue).second)
                  .name,
              c.renamed + "_conflicted");
    // What the strategy writes, the manager reads.
    Put(renamedKey, renamedValue);
    std::string stored;
    LinkId found;
    FileId id;
    FsEntry::Type type = FsEntry::Type::None;
    ASSERT_TRUE(manager_->TryGetEntryInfoByName(dir.linkId, c.renamed, &stored, &found, &id, &type, nullptr));
    EXPECT_EQ(id, c.entry.fileId);
  }

  // The shared flag is the format's own element, rewritten in place.
  const Tuple key = manager_->MakeEncryptedChildKey(dir.linkId, "plain", nullptr);
  const Tuple value = *Get(key);
  const Tuple shared = conflicts.WithShared(value, true);
  EXPECT_TRUE(conflicts.IsShared(shared));
  // The flag can be switched without moving anything else in the value, so the size stays equal
  // and the other fields still parse.
  EXPECT_EQ(shared.DataSize(), value.DataSize());
  EXPECT_TRUE(conflicts.ParseEntryKeyValue(key, shared).shared);
  EXPECT_EQ(conflicts.GetEntryId(shared), file.fileId);
  // The entry's id can be read from the value alone, but the parent's id is part of the key, so
  // this call needs both.
  const EntryIds ids = conflicts.GetEntryIds(key, shared);
  EXPECT_EQ(ids.parent, FileId(dir.linkId));
  EXPECT_EQ(ids.entry, file.fileId);

  // A record under the key of another name is refused.
  const Tuple elsewhere = manager_->MakeEncryptedChildKey(dir.linkId, "other", nullptr);
  EXPECT_EQ(MessageOf<CryptoException>([&] { conflicts.ParseEntryKeyValue(elsewhere, value); }), "HMAC mismatch.");
  // The record is checked before it is renamed. Without that, a value sitting under a wrong key
  // would be sealed afresh under the new name and pass later checks.
  EXPECT_EQ(MessageOf<CryptoException>([&] { conflicts.MakeConflictedEntry(elsewhere, value); }), "HMAC mismatch.");
}

}  // namespace

namespace {

/// The store's procedures served by an actor, as the client metadata-store
/// actor serves them.
class ProcedureActor final : public CallableActor<MetaStoreBase> {
 public:
  // Holds only a reference, so the store has to outlive the actor; the test stops the actor while
  // the fixture still holds the store.
  explicit ProcedureActor(MetaStore& store) : store_(store) {}
  MetaStoreProcResult InvokeProc(const ProcParams& params) override { return store_.InvokeProc(params); }

 private:
  MetaStore& store_;
};

}  // namespace

TEST_F(V4Kelsum, AFilesMetadataIsWrittenByTheFileNodeManagerAndListedInPages) {
  const EntryKey dir = Create(FsEntry::Type::Dir, Root(), "Docs");
  const EntryKey a = Create(FsEntry::Type::File, dir.linkId, "a.txt");
  const EntryKey b = Create(FsEntry::Type::File, dir.linkId, "b.txt");
  const std::unique_ptr<FileMetadataKvHelperBase> files = FileMetadataKvHelper::Create(KelsumVersion::V4);
  const std::unique_ptr<ObjectLayout::LayoutKvHelperBase> layouts =
      ObjectLayout::LayoutKvHelper::Create(KelsumVersion::V4);
  FileNodeManager::Params params;
  params.nodeIndex = kelsum_.Store().Node();
  params.fileMetadataKvHelper = files.get();
  params.nodeKvHelper = helper_.get();
  params.layoutKvHelper = layouts.get();
  params.tieringDataBuilder =
      TieringDataBuilderFactory::Build({nullptr, KelsumVersion::V4, TodayProviderMode::Instrumented});
  // The fixture owns the store. The deleter does nothing, so the shared pointer can be dropped
  // without destroying it.
  FileNodeManager nodes(params, std::shared_ptr<TupleKeyStore>(&Store(), [](TupleKeyStore*) {}));
  nodes.Create(a.fileId);
  // Read back through the listing, 10 is the creation time, 20 the update time and 1234 the size.
  // The values for "b.txt" differ in update time and size, so mixing up the two files would show.
  nodes.UpdateGlobalMetadata(a.fileId, FileMetadataOperation(10, 20, 1234, 1234, TieringData{}));
  nodes.Create(b.fileId);
  nodes.UpdateGlobalMetadata(b.fileId, FileMetadataOperation(10, 30, 99, 99, TieringData{}));
  nodes.Create(dir.fileId);

  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(1));
  MetaStore& store = Store();
  const ActorRef actor =
      system.CreateActorOf(system.GetDispatcher(), "MetaStore", [&store] { return new ProcedureActor(store); });
  DirReaderCommon::Members members;
  members.snapshotId = kNoSnapshotId;
  members.nodeIndex = kelsum_.Store().Node();
  members.crypto = &kelsum_.Context();
  members.fileMetadata = files.get();
  members.raw = &raw_;
  members.nodeHelper = helper_.get();
  members.metaStore = actor;
  const std::unique_ptr<DirReaderBase> reader = CreateDirReader(members);
  std::map<std::string, FsEntry> listed;
  // An empty tuple means both "start at the beginning" and "nothing left", so the loop has to read
  // a page before it tests the cursor.
  Tuple cursor;
  do {
    // A page size of 1 with two files makes the listing go through the continuation at least once,
    // where a larger page could return both files in one go.
    ReadDirResult page = reader->ReadDir(dir.linkId, cursor, 1);
    for (FsEntry& entry : page.entries) {
      // std::move is only a cast, so the name is still intact when operator[] uses it as the key.
      // The entry is emptied by the assignment that follows.
      listed[entry.name] = std::move(entry);
    }
    cursor = page.continuation;
  } while (cursor.DataSize() != 0);
  // Stopped before the assertions, because a failing ASSERT leaves the test at once and would skip
  // this call.
  system.StopActor(actor, test_support::kDeadline);
  // The count is checked first: indexing the map with an absent name would insert an empty entry,
  // and the checks below would then fail on its default values instead.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed["a.txt"].size, 1234u);
  EXPECT_EQ(listed["a.txt"].creationTime, 10u);
  EXPECT_EQ(listed["a.txt"].updateTime, 20u);
  EXPECT_EQ(listed["b.txt"].size, 99u);
  EXPECT_EQ(listed["b.txt"].fileId, b.fileId);
}
