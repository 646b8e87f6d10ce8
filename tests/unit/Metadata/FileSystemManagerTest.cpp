// The file-system manager of the newest format over the client's metadata
// store on LMDB: entries are created with their records and identifiers,
// their names never reach the files in plain text, records that do not
// decrypt to the name their key hashes are refused, names are found whatever
// their letter case, moves and renames carry an entry's keys, deletion takes
// a directory's children and, when its node goes, its node records.
#include "Metadata/FileSystemManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "Metadata/FileSystemStoredProcs.h"
#include "Metadata/VersionFileIdGenerator.h"
#include "ThrownBy.h"
#include "unit/Metadata/FsManagerFixture.h"

namespace {

using FsManagerTest::Entry;
using FsManagerTest::Names;
using FileSystemManagerTest = FsManagerTest::ManagerFixture;

// Computed at each use: the reserved ids follow the id layout in force.
FileId Root() { return FileId::Root(); }

TEST_F(FileSystemManagerTest, NoNameOrLinkTargetReachesTheFilesInPlainText) {
  const std::vector<std::string> secrets = {"Quarterly-Forecast.xlsx", "payroll-directory", "Nested-Secret-Notes.md",
                                            "symlink-to-elsewhere", "/target/of/the/link"};
  const EntryKey dir = Create(FsEntry::Type::Dir, Root(), secrets[1]);
  Create(FsEntry::Type::File, Root(), secrets[0]);
  Create(FsEntry::Type::File, dir.linkId, secrets[2]);
  CreateEntryParams link = Entry(FsEntry::Type::Link, dir.linkId, secrets[3]);
  link.linkTarget = secrets[4];
  manager_->Create(link);
  EXPECT_EQ(Names(manager_->QueryDir(dir.linkId)), (std::vector<std::string>{secrets[2], secrets[3]}));

  kelsum_.StopAndFlush();
  const std::string bytes = kelsum_.DataFileBytes();
  ASSERT_GT(bytes.size(), 0u);
  FsManagerTest::ExpectNoSecretIn(bytes, secrets);
}

TEST_F(FileSystemManagerTest, CreationWritesTheEntryItsLinkRecordAndItsParentLink) {
  const EntryKey dir = Create(FsEntry::Type::Dir, Root(), "Projects");
  const EntryKey file = Create(FsEntry::Type::File, dir.linkId, "plan.txt");
  CreateEntryParams linkParams = Entry(FsEntry::Type::Link, dir.linkId, "latest");
  linkParams.linkTarget = "plan.txt";
  const EntryKey link = manager_->Create(linkParams);
  CreateEntryParams preset = Entry(FsEntry::Type::File, dir.linkId, "preset.bin");
  preset.presetId = FileId(77, NodeId{7});
  preset.hasPresetId = true;
  const EntryKey presetKey = manager_->Create(preset);

  struct Case {
    const EntryKey& entry;
    FileId parent;
    std::string name;
    FsEntry::Type type;
  };
  for (const Case& c : std::vector<Case>{{dir, Root(), "Projects", FsEntry::Type::Dir},
                                         {file, dir.linkId, "plan.txt", FsEntry::Type::File},
                                         {link, dir.linkId, "latest", FsEntry::Type::Link},
                                         {presetKey, dir.linkId, "preset.bin", FsEntry::Type::File}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry.type, c.type);
    EXPECT_FALSE(c.entry.key.empty());
    EXPECT_TRUE(kelsum_.Get(nodeHelper_->MakeLinkRecordKey(c.entry.fileId, c.entry.linkId)).has_value());
    FileId parent;
    std::string name;
    ASSERT_TRUE(manager_->TryGetEntryLink(c.entry.linkId, FsEntryHints{}, &parent, &name));
    EXPECT_EQ(parent, c.parent);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(manager_->GetParentId(c.entry.linkId), c.parent);

    const Tuple value = RecordOf(c.parent, c.name);
    LinkId storedLink;
    FileId storedFile;
    MutableBuffer fwdKey, target;
    nodeHelper_->Fwd().ParseValue(
        value,
        KvValueOutputs{
            .linkId = &storedLink, .fileId = &storedFile, .wrappedFwdKey = &fwdKey, .encryptedLinkTarget = &target});
    EXPECT_EQ(storedLink, c.entry.linkId);
    EXPECT_EQ(storedFile, c.entry.fileId);
    EXPECT_EQ(fwdKey.Size() != 0, c.type == FsEntry::Type::Dir);
    EXPECT_EQ(target.Size() != 0, c.type == FsEntry::Type::Link);
  }
  // Generated ids come from two generations; a preset id is both.
  EXPECT_NE(FileId(file.linkId), file.fileId);
  EXPECT_EQ(FileId(presetKey.linkId), preset.presetId);
  EXPECT_EQ(presetKey.fileId, preset.presetId);

  std::string target;
  ASSERT_TRUE(manager_->TryGetLinkTarget(link.linkId, &target));
  EXPECT_EQ(target, "plan.txt");
  EXPECT_FALSE(manager_->TryGetLinkTarget(FileId(999, 1), &target));
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { manager_->GetParentId(FileId(999, 1)); }).message, "Invalid key.");
}

// A store that refuses a commit holding a link record (an index of it
// throws on one, as a damaged store fails a write). The entry's record
// commits last and alone, after its link record: an entry exists from its
// record on, so whatever makes it whole comes first, and the metadata store
// classifies a conflicting transaction by all of its updates, so that only a
// lone put of the entry is resolved as a create that keeps both clients'
// entries. A failed link record leaves no entry and its error reaches the
// caller.
TEST_F(FileSystemManagerTest, ACreateCommitsItsLinkRecordBeforeItsEntryRecordWhichCommitsAlone) {
  // Shared with the index, which the fixture's store keeps, and calls, after
  // this body has ended.
  const auto refuseLinkRecords = std::make_shared<bool>(false);
  MetaStoreIndexBuilder refusing;
  refusing.filter = [](const ConstTuple&) { return false; };
  refusing.builder = [refuseLinkRecords](const ConstKeyValue& record) -> std::pair<Tuple, Tuple> {
    const ConstTuple& key = record.GetKey();
    if (*refuseLinkRecords && key.Size() > 2 && key.Get(2).GetUInt8() == NodeKvHelper::kLinkRecordKind) {
      ORVIK_THROW(InvalidStateException("refused"));
    }
    return {};
  };
  kelsum_.Store().RegisterIndex(refusing);
  const EntryKey dir = Create(FsEntry::Type::Dir, Root(), "Inbox");

  *refuseLinkRecords = true;
  for (const auto& [type, name] : {std::pair{FsEntry::Type::File, "file"}, std::pair{FsEntry::Type::Dir, "dir"}}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(Create(type, dir.linkId, name), InvalidStateException);
    EXPECT_FALSE(manager_->TryGetEntryInfoByName(dir.linkId, name, nullptr, nullptr, nullptr, nullptr, nullptr));
  }
  EXPECT_EQ(kelsum_.Count(nodeHelper_->MakeChildrenRange(dir.linkId)), 0u);

  *refuseLinkRecords = false;
  // The names are free: nothing of the failed creations holds them.
  const EntryKey file = Create(FsEntry::Type::File, dir.linkId, "file");
  EXPECT_TRUE(kelsum_.Get(nodeHelper_->MakeLinkRecordKey(file.fileId, file.linkId)).has_value());
  static_cast<void>(Create(FsEntry::Type::Dir, dir.linkId, "dir"));
  EXPECT_EQ(kelsum_.Count(nodeHelper_->MakeChildrenRange(dir.linkId)), 2u);
}

// The caller's step before the entry's record (the file system writes the
// entry's file node there) runs with the new ids once the name is found
// free, while no record names the entry yet; its failure ends the creation
// with the name still free, and a taken name never runs it.
TEST_F(FileSystemManagerTest, TheStepBeforeTheEntryRecordSeesTheNewIdsAndItsFailureLeavesTheNameFree) {
  const EntryKey dir = Create(FsEntry::Type::Dir, Root(), "Outbox");
  std::vector<EntryKey> seen;
  int waited = 0;
  // Where the step fails: when it starts, or in the wait it hands back.
  enum class Failing { None, Start, Wait } failing = Failing::None;
  const auto step = [&](const EntryKey& entry) -> std::function<void()> {
    seen.push_back(entry);
    EXPECT_FALSE(manager_->TryGetEntryInfoByName(dir.linkId, "letter", nullptr, nullptr, nullptr, nullptr, nullptr));
    if (failing == Failing::Start) {
      ORVIK_THROW(IoException("the node was not written"));
    }
    return [&] {
      ++waited;
      // Still no record names the entry when its wait runs.
      EXPECT_FALSE(
          manager_->TryGetEntryInfoByName(dir.linkId, "letter", nullptr, nullptr, nullptr, nullptr, nullptr));
      if (failing == Failing::Wait) {
        ORVIK_THROW(IoException("the node was not written"));
      }
    };
  };
  CreateEntryParams params = Entry(FsEntry::Type::File, dir.linkId, "letter");
  params.beforeEntryRecord = step;

  for (const Failing where : {Failing::Start, Failing::Wait}) {
    failing = where;
    EXPECT_THROW(manager_->Create(params), IoException);
    EXPECT_FALSE(manager_->TryGetEntryInfoByName(dir.linkId, "letter", nullptr, nullptr, nullptr, nullptr, nullptr));
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(waited, 1);

  failing = Failing::None;
  const EntryKey made = manager_->Create(params);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(waited, 2);
  EXPECT_EQ(seen.back().fileId, made.fileId);
  EXPECT_EQ(seen.back().linkId, made.linkId);
  FileId stored;
  ASSERT_TRUE(manager_->TryGetEntryInfoByName(dir.linkId, "letter", nullptr, nullptr, &stored, nullptr, nullptr));
  EXPECT_EQ(stored, made.fileId);

  // A taken name fails before the step.
  EXPECT_THROW(manager_->Create(params), FileExistsException);
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(FileSystemManagerTest, NamesAreFoundWhateverTheirLetterCaseAndKeepTheirSpelling) {
  const EntryKey dir = Create(FsEntry::Type::Dir, Root(), "Music");
  const EntryKey song = Create(FsEntry::Type::File, dir.linkId, "Blue Monday.FLAC");
  for (const char* asked : {"Blue Monday.FLAC", "blue monday.flac", "BLUE MONDAY.FLAC"}) {
    SCOPED_TRACE(asked);
    std::string stored;
    LinkId link;
    FileId id;
    FsEntry::Type type = FsEntry::Type::None;
    ASSERT_TRUE(manager_->TryGetEntryInfoByName(dir.linkId, asked, &stored, &link, &id, &type, nullptr));
    EXPECT_EQ(stored, "Blue Monday.FLAC");
    EXPECT_EQ(link, song.linkId);
    EXPECT_EQ(id, song.fileId);
    EXPECT_EQ(type, FsEntry::Type::File);
  }
  // The entry's attribute records come with it when asked for, their values
  // opened with the key of the entry's link (they are stored sealed).
  const std::vector<std::pair<std::string, std::string>> values = {{"user.rating", "5"},
                                                                   {"user.comment", "played at dawn"}};
  for (const auto& [name, plain] : values) {
    kelsum_.Put(nodeHelper_->MakeAttrKey(FsEntryAttribute{song.fileId, name, -2}),
                FsManagerTest::SealedAttributeValue(*crypto_, song.linkId, plain));
  }
  FsEntryAttributeList attributes;
  std::string stored;
  FileId id;
  FsEntry::Type type = FsEntry::Type::None;
  ASSERT_TRUE(
      manager_->TryGetEntryInfoByName(dir.linkId, "blue MONDAY.flac", &stored, nullptr, &id, &type, &attributes));
  ASSERT_EQ(attributes.size(), values.size());
  std::map<std::string, std::string> opened;
  for (const auto& [name, bytes] : attributes) {
    opened[name] = std::string(bytes.Data(), bytes.Size());
  }
  EXPECT_EQ(opened, (std::map<std::string, std::string>(values.begin(), values.end())));

  LinkId untouched(FileId(5, 5));
  EXPECT_FALSE(
      manager_->TryGetEntryInfoByName(dir.linkId, "Blue Tuesday", &stored, &untouched, &id, &type, nullptr));
  EXPECT_EQ(untouched, LinkId(FileId(5, 5)));
}

TEST_F(FileSystemManagerTest, ACreateUnderATakenNameIsRefusedAndTheEntryThereKept) {
  const EntryKey dir = Create(FsEntry::Type::Dir, Root(), "Reports");
  const EntryKey file = Create(FsEntry::Type::File, Root(), "Summary.txt");
  struct Case {
    FsEntry::Type type;
    std::string name;
    std::string message;
  };
  for (const Case& c :
       std::vector<Case>{{FsEntry::Type::File, "summary.TXT", "There is a file already present."},
                         {FsEntry::Type::Dir, "SUMMARY.txt", "There is a file already present."},
                         {FsEntry::Type::File, "reports", "There is a directory already present."}}) {
    SCOPED_TRACE(c.name);
    const Thrown thrown = c.message.find("directory") != std::string::npos
                              ? ThrownBy<DirExistsException>([&] { Create(c.type, Root(), c.name); })
                              : ThrownBy<FileExistsException>([&] { Create(c.type, Root(), c.name); });
    EXPECT_EQ(thrown.message, c.message);
  }
  const QueryDirResult root = manager_->QueryDir(Root());
  ASSERT_EQ(root.size(), 2u);
  for (const QueryDirEntry& entry : root) {
    EXPECT_TRUE(entry.fileId == dir.fileId || entry.fileId == file.fileId) << entry.name;
  }
  EXPECT_EQ(Names(root), (std::vector<std::string>{"Reports", "Summary.txt"}));
}

TEST_F(FileSystemManagerTest, ARecordThatDoesNotDecryptToTheNameItsKeyHashesIsRefused) {
  const EntryKey dir = Create(FsEntry::Type::Dir, Root(), "Vault");
  const EntryKey alpha = Create(FsEntry::Type::File, dir.linkId, "alpha");
  Create(FsEntry::Type::File, dir.linkId, "gamma");
  MutableBuffer alphaHash;
  const Tuple alphaKey = manager_->MakeEncryptedChildKey(dir.linkId, "alpha", &alphaHash);
  const Tuple original = RecordOf(dir.linkId, "alpha");
  const std::string nonce = WidenIdTo12Bytes(alphaHash.GetRange());
  // The name key of a file is its entry key, which the chain resolves as
  // the entry's backward key.
  const SecureString nameKey = crypto_->GetBwdCryptoKey(alpha.linkId, FsEntryHints{});

  auto withName = [&](MemRange encryptedName) {
    Tuple value(original);
    value.SetCompact(0, TupleElement(encryptedName));
    return value;
  };
  const MutableBuffer otherName = crypto_->Encrypt("beta", AESCryptoParams{nameKey, nonce}).data;
  MutableBuffer flipped;
  nodeHelper_->Fwd().ParseValue(original, KvValueOutputs{.encryptedName = &flipped});
  flipped.Data()[flipped.Size() / 2] ^= 0x01;
  struct Case {
    std::string what;
    Tuple value;
    std::string message;  // empty: the cipher's refusal
  };
  const std::vector<Case> cases = {
      {"another name under the right key and nonce", withName(otherName.GetRange()), "HMAC mismatch."},
      {"a flipped byte of the encrypted name", withName(flipped.GetRange()), ""},
      {"the record of another name", RecordOf(dir.linkId, "gamma"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kelsum_.Put(alphaKey, c.value);
    const std::vector<std::function<void()>> readers = {
        [&] {
          std::string name;
          FileId id;
          FsEntry::Type type;
          manager_->TryGetEntryInfoByName(dir.linkId, "alpha", &name, nullptr, &id, &type, nullptr);
        },
        [&] { manager_->TryGetDecryptedEntryInfo(alphaKey, c.value, nullptr, nullptr, nullptr, nullptr); },
        [&] { manager_->GetFsEntryInfo(alphaKey, c.value, nullptr, nullptr, nullptr, nullptr); },
    };
    for (const auto& read : readers) {
      const Thrown thrown = ThrownBy<CryptoException>(read);
      if (!c.message.empty()) {
        EXPECT_EQ(thrown.message, c.message);
      }
    }
  }
  kelsum_.Put(alphaKey, original);
  std::string name;
  manager_->TryGetDecryptedEntryInfo(alphaKey, original, nullptr, nullptr, nullptr, &name);
  EXPECT_EQ(name, "alpha");
}

TEST_F(FileSystemManagerTest, MovesAndRenamesCarryTheEntryWithItsIdsKeysAndSharedFlag) {
  const EntryKey a = Create(FsEntry::Type::Dir, Root(), "A");
  const EntryKey b = Create(FsEntry::Type::Dir, Root(), "B");
  const EntryKey child = Create(FsEntry::Type::File, a.linkId, "child.txt");
  const EntryKey note = Create(FsEntry::Type::File, b.linkId, "note.txt");
  manager_->ShareGranted(a.linkId, boost::uuids::uuid{});

  // A case-only rename keeps the key: one record, the new spelling.
  manager_->MoveEntry(
      {b.linkId, b.linkId, note.fileId, FsEntry::Type::File, FileId(), FsEntry::Type::None, "note.txt", "NOTE.txt"});
  EXPECT_EQ(Names(manager_->QueryDir(b.linkId)), std::vector<std::string>{"NOTE.txt"});

  // The directory moves under B with another name; its child still decrypts
  // under the directory's unchanged forward key.
  manager_->MoveEntry(
      {Root(), b.linkId, a.fileId, FsEntry::Type::Dir, FileId(), FsEntry::Type::None, "A", "/some/path/A2"});
  EXPECT_EQ(Names(manager_->QueryDir(Root())), std::vector<std::string>{"B"});
  EXPECT_EQ(Names(manager_->QueryDir(b.linkId)), (std::vector<std::string>{"A2", "NOTE.txt"}));
  EXPECT_EQ(Names(manager_->QueryDir(a.linkId)), std::vector<std::string>{"child.txt"});
  FileId parent;
  std::string name;
  ASSERT_TRUE(manager_->TryGetEntryLink(a.linkId, FsEntryHints{}, &parent, &name));
  EXPECT_EQ(parent, FileId(b.linkId));
  EXPECT_EQ(name, "A2");
  EXPECT_EQ(kelsum_.Count(nodeHelper_->MakeParentLinkRange(a.linkId)), 1u);
  EXPECT_TRUE(manager_->GetSharedTo(a.linkId, nullptr));
  LinkId link;
  FileId id;
  FsEntry::Type type = FsEntry::Type::None;
  ASSERT_TRUE(manager_->TryGetEntryInfoByName(a.linkId, "CHILD.TXT", &name, &link, &id, &type, nullptr));
  EXPECT_EQ(id, child.fileId);

  // A link's target is sealed again under the nonce of its new name.
  CreateEntryParams linkParams = Entry(FsEntry::Type::Link, b.linkId, "shortcut");
  linkParams.linkTarget = "../A2/child.txt";
  const EntryKey shortcut = manager_->Create(linkParams);
  manager_->MoveEntry({b.linkId, a.linkId, shortcut.fileId, FsEntry::Type::Link, FileId(), FsEntry::Type::None,
                       "shortcut", "Shortcut to child"});
  std::string target;
  ASSERT_TRUE(manager_->TryGetLinkTarget(shortcut.linkId, &target));
  EXPECT_EQ(target, "../A2/child.txt");
  EXPECT_EQ(Names(manager_->QueryDir(a.linkId)), (std::vector<std::string>{"Shortcut to child", "child.txt"}));

  // A taken target name gives way only when it is named as replaced.
  const EntryKey other = Create(FsEntry::Type::Dir, b.linkId, "other");
  Create(FsEntry::Type::File, other.linkId, "inside");
  EXPECT_EQ(ThrownBy<DirExistsException>([&] {
              manager_->MoveEntry({b.linkId, b.linkId, note.fileId, FsEntry::Type::File, FileId(),
                                   FsEntry::Type::None, "NOTE.txt", "Other"});
            }).message,
            "There is a directory already present.");
  EXPECT_EQ(Names(manager_->QueryDir(b.linkId)), (std::vector<std::string>{"A2", "NOTE.txt", "other"}));
  manager_->MoveEntry(
      {b.linkId, b.linkId, note.fileId, FsEntry::Type::File, other.linkId, FsEntry::Type::Dir, "NOTE.txt", "Other"});
  EXPECT_EQ(Names(manager_->QueryDir(b.linkId)), (std::vector<std::string>{"A2", "Other"}));
  EXPECT_TRUE(manager_->QueryDir(other.linkId).empty());

  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] {
              manager_->MoveEntry({b.linkId, b.linkId, note.fileId, FsEntry::Type::File, FileId(),
                                   FsEntry::Type::None, "missing", "found"});
            }).message,
            "Invalid key.");
}

TEST_F(FileSystemManagerTest, DeletingADirectoryTakesItsChildrenAndItsNodeGoesWithItsRecords) {
  const EntryKey dir = Create(FsEntry::Type::Dir, Root(), "Old");
  Create(FsEntry::Type::File, dir.linkId, "one");
  Create(FsEntry::Type::File, dir.linkId, "two");
  const EntryKey file = Create(FsEntry::Type::File, Root(), "loose");
  ASSERT_NE(FileId(dir.linkId), dir.fileId);

  manager_->DeleteEntry(file.linkId, FsEntry::Type::File);
  FileId parent;
  EXPECT_FALSE(manager_->TryGetEntryLink(file.linkId, FsEntryHints{}, &parent, nullptr));
  manager_->DeleteEntry(dir.linkId, FsEntry::Type::Dir);
  EXPECT_TRUE(manager_->QueryDir(Root()).empty());
  EXPECT_EQ(kelsum_.Count(nodeHelper_->MakeChildrenRange(dir.linkId)), 0u);
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { manager_->DeleteEntry(dir.linkId, FsEntry::Type::Dir); }).message,
            "Invalid key.");
}

TEST_F(FileSystemManagerTest, ARemoteDeletionOfANodePurgesItsRecordsAndTheChildrenUnderItsLink) {
  const EntryKey dir = Create(FsEntry::Type::Dir, Root(), "Shared");
  Create(FsEntry::Type::File, dir.linkId, "a");
  Create(FsEntry::Type::File, dir.linkId, "b");
  ASSERT_NE(FileId(dir.linkId), dir.fileId);
  const Tuple metadataKey = nodeHelper_->MakeKind20Key(dir.fileId);
  Tuple metadataValue;
  metadataValue.AppendCompact(TupleElement(uint8_t{1}));
  kelsum_.Put(metadataKey, metadataValue);
  kelsum_.Put(nodeHelper_->MakeAttrKey(FsEntryAttribute{dir.fileId, "user.tag", -2}),
              nodeHelper_->MakeAttrValue(MemRange("v", 1)));
  ASSERT_EQ(kelsum_.Count(nodeHelper_->MakeNodeRange(dir.fileId)), 3u);
  ASSERT_EQ(kelsum_.Count(nodeHelper_->MakeChildrenRange(dir.linkId)), 2u);

  auto deletion = std::make_shared<MetaStoreRemoteUpdate>();
  deletion->operation = UpdateOperation::Delete;
  deletion->key = metadataKey;
  deletion->previousValue = metadataValue;
  deletion->previousState = 0;
  std::vector<std::shared_ptr<MetaStoreRemoteUpdate>> batch{deletion};
  InFlightDeletions inFlight;
  const auto notifications = manager_->GetNotifications(batch, &inFlight);
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0]->GetType(), FsNotificationType::FileIdDeleted);
  EXPECT_EQ(static_cast<const FileNotification&>(*notifications[0]).GetFileId(), dir.fileId);
  EXPECT_EQ(kelsum_.Count(nodeHelper_->MakeNodeRange(dir.fileId)), 0u);
  EXPECT_EQ(kelsum_.Count(nodeHelper_->MakeChildrenRange(dir.linkId)), 0u);
  // Parent links are derived records; the directory's own stays with its
  // entry.
  EXPECT_EQ(kelsum_.Count(nodeHelper_->MakeParentLinkRange(dir.linkId)), 1u);
}

TEST_F(FileSystemManagerTest, TheSharedFlagIsSetAndClearedOnTheEntrysRecord) {
  const EntryKey file = Create(FsEntry::Type::File, Root(), "report.pdf");
  const boost::uuids::uuid principal{};
  EXPECT_FALSE(manager_->GetSharedTo(file.linkId, nullptr));
  manager_->ShareGranted(file.linkId, principal);
  EXPECT_TRUE(manager_->GetSharedTo(file.linkId, nullptr));
  manager_->ShareRevoked(file.linkId, principal, false);
  EXPECT_TRUE(manager_->GetSharedTo(file.linkId, nullptr));
  manager_->ShareRevoked(file.linkId, principal, true);
  EXPECT_FALSE(manager_->GetSharedTo(file.linkId, nullptr));
  EXPECT_FALSE(manager_->GetSharedTo(Root(), nullptr));
  manager_->ShareGranted(FileId(404, 1), principal);
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { manager_->GetSharedTo(FileId(404, 1), nullptr); }).message,
            "Invalid key.");
}

TEST_F(FileSystemManagerTest, EntriesBelowTheAuditDirectoryKnowItThroughTheLinksTheyAreReachedBy) {
  manager_->Stop();
  VersionFileIdGenerator generator(kelsum_.Store(), NodeId{7}, std::nullopt,
                                   {{Root(), ".orvik_audit", FileId::ReservedId5()}});
  manager_->Start(&generator);
  const EntryKey audit = Create(FsEntry::Type::Dir, Root(), ".orvik_audit");
  EXPECT_EQ(audit.fileId, FileId::ReservedId5());
  EXPECT_EQ(FileId(audit.linkId), FileId::ReservedId5());
  const EntryKey log = Create(FsEntry::Type::File, audit.linkId, "access.log");
  const EntryKey plain = Create(FsEntry::Type::File, Root(), "plain.txt");
  EXPECT_NE(FileId(plain.linkId), plain.fileId);
  EXPECT_TRUE(crypto_->GetAccessData(log.linkId).insideAuditDir.value_or(false));
  EXPECT_TRUE(crypto_->GetAccessData(audit.linkId).insideAuditDir.value_or(false));
  EXPECT_FALSE(crypto_->GetAccessData(plain.linkId).insideAuditDir.value_or(false));
  manager_->Stop();
}

TEST_F(FileSystemManagerTest, AnEntryMadeFromATemplateKeepsItsIdAndKeysAndItsNameReadsBack) {
  const EntryKey dir = Create(FsEntry::Type::Dir, Root(), "Copies");
  struct Case {
    FsEntry::Type type;
    std::string path;
    std::string name;
  };
  uint64_t counter = 500;
  for (const Case& c : std::vector<Case>{{FsEntry::Type::File, "/elsewhere/Template.TXT", "Template.TXT"},
                                         {FsEntry::Type::Dir, "/elsewhere/Folder", "Folder"}}) {
    SCOPED_TRACE(c.name);
    FileMetadataTemplate entryTemplate;
    entryTemplate.type = c.type;
    entryTemplate.fileId = FileId(++counter, NodeId{9});
    entryTemplate.path = c.path;
    entryTemplate.key = crypto_->GenerateKey();
    // A second key that differs from the entry key: for a file the readers
    // open the name with the entry key all the same.
    entryTemplate.secondKey = crypto_->GenerateKey();
    const EntryKey made = manager_->CreateFromTemplate(entryTemplate, dir.linkId);
    EXPECT_EQ(made.fileId, entryTemplate.fileId);
    EXPECT_EQ(FileId(made.linkId), entryTemplate.fileId);
    EXPECT_EQ(made.key, entryTemplate.key);
    EXPECT_FALSE(kelsum_.Get(nodeHelper_->MakeLinkRecordKey(made.fileId, made.linkId)).has_value());

    std::string stored;
    FileId id;
    FsEntry::Type type = FsEntry::Type::None;
    ASSERT_TRUE(manager_->TryGetEntryInfoByName(dir.linkId, c.name, &stored, nullptr, &id, &type, nullptr));
    EXPECT_EQ(stored, c.name);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(crypto_->GetFwdCryptoKey(made.linkId), entryTemplate.key);
  }
  // The folder keeps its children under the template's id.
  const FileId folder(502, NodeId{9});
  const EntryKey inner = manager_->Create(Entry(FsEntry::Type::File, folder, "inner"));
  EXPECT_EQ(Names(manager_->QueryDir(folder)), std::vector<std::string>{"inner"});
  EXPECT_EQ(manager_->GetParentId(inner.linkId), folder);
}

TEST_F(FileSystemManagerTest, AParentIsReachableWhileAShareLeadsToIt) {
  const EntryKey dir = Create(FsEntry::Type::Dir, Root(), "Team");
  const EntryKey file = Create(FsEntry::Type::File, dir.linkId, "minutes.md");
  EXPECT_TRUE(manager_->HasAccessToParent(file.linkId));
  EXPECT_TRUE(manager_->HasAccessToParent(dir.linkId));
  EXPECT_FALSE(manager_->HasAccessToParent(Root()));
  EXPECT_FALSE(manager_->HasAccessToParent(FileId(404, 1)));
  EXPECT_EQ(manager_->GetAccessData(file.linkId).fwdKey, crypto_->GetFwdCryptoKey(file.linkId));

  // An entry without a parent link has no record to iterate.
  const auto none = manager_->GetFwdIterator(FileId(404, 1));
  EXPECT_FALSE(none->IsValid());
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] { none->GetKey(); }).message,
            "The current state is not valid for this operation.");

  // Without the share of the root, no key above the entry can be had.
  manager_->UpdateKeys(ShareAccessList{});
  EXPECT_FALSE(manager_->HasAccessToParent(file.linkId));
  manager_->UpdateKeys(ShareAccessList{kelsum_.Kelsum().RootShare()});
  EXPECT_TRUE(manager_->HasAccessToParent(file.linkId));
}

TEST_F(FileSystemManagerTest, IdsGoOnAcrossARestartOfTheManagerAndNeverRepeat) {
  std::set<FileId> ids;
  auto note = [&](const EntryKey& entry) {
    EXPECT_TRUE(ids.insert(entry.fileId).second) << entry.fileId;
    EXPECT_TRUE(ids.insert(FileId(entry.linkId)).second) << entry.linkId;
  };
  note(Create(FsEntry::Type::File, Root(), "one"));
  // A second start without a generator replaces the one the manager made.
  manager_->Start(nullptr);
  note(Create(FsEntry::Type::File, Root(), "two"));
  manager_->Stop();
  manager_->Start(nullptr);
  note(Create(FsEntry::Type::File, Root(), "three"));
  for (const FileId& id : ids) {
    EXPECT_EQ(id.GetNodeId(), NodeId{7});
  }
  EXPECT_EQ(ids.size(), 6u);
}

TEST_F(FileSystemManagerTest, WithoutADirectoryReaderTheListingsAreRefused) {
  const EntryKey dir = Create(FsEntry::Type::Dir, Root(), "Listed");
  const std::string message = "The file-system manager has no directory reader.";
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] { manager_->ReadDir(dir.linkId, MutableBuffer(), 10); }).message,
            message);
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] { manager_->ListDir(dir.linkId); }).message, message);
  EXPECT_TRUE(manager_->QueryDir(dir.linkId).empty());
}

}  // namespace
