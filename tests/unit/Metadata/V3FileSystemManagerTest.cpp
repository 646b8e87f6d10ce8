// The file-system manager of kelsums below V4 as the file-system actor holds
// it: over a client metadata store on LMDB, a real crypto context over a
// share of the root with the raw manager of that format attached, and an id
// generator of its own. Entries are created, found by name in any letter
// case, listed, renamed, replaced, deleted and shared through it, and the
// LMDB file never holds a name or link target in plain text.
#include "Metadata/V10/FileSystemManager.h"
#include "Metadata/V3/FileSystemManager.h"
#include "Metadata/V4/FileSystemManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "ConfigManager/BasicTypesKvHelper.h"
#include "Crypto/AESCrypto.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "Metadata/KvHelpers/V3/PathKvHelper.h"
#include "Metadata/MetadataQuery.h"
#include "Metadata/V3/PathKvHelperWrapper.h"
#include "Metadata/V3/RawFileSystemManager.h"
#include "MetadataTestSupport.h"
#include "ThrownBy.h"

using MetadataTest::MetadataTestStore;
using V3::PathKvHelper;

namespace {

boost::uuids::uuid Share(uint8_t n) {
  boost::uuids::uuid id{};
  id.data[0] = n;
  return id;
}

// The parent is always the root. A target is passed for links only and otherwise stays unset.
CreateEntryParams Entry(FsEntry::Type type, const std::string& name, std::optional<std::string> target = {}) {
  CreateEntryParams params;
  params.type = type;
  params.parent = FileId::Root();
  params.name = name;
  params.linkTarget = std::move(target);
  return params;
}

std::vector<std::string> Names(const QueryDirResult& entries) {
  std::vector<std::string> names;
  for (const QueryDirEntry& entry : entries) {
    names.push_back(entry.name);
  }
  // Sorting makes the comparison independent of the listing order. It goes by bytes, so capitals
  // come first: "Docs", "README.TXT", "ln".
  std::sort(names.begin(), names.end());
  return names;
}

/// A client of a format-3 kelsum: its store, crypto context and manager.
class V3Client {
 public:
  V3Client() : raw_(store_.Store()) {
    const AESCrypto cipher;
    ShareAccess root;
    root.rootId = FileId::Root();
    root.name = std::string("root");
    root.principals.push_back({{1}, Permissions{1, 2}});
    root.access.fwdKey = cipher.GenerateKey();
    root.access.permissions = Permissions{1, 2};
    context_ = std::make_unique<FsCryptoContext>(ShareAccessList{root}, std::make_unique<AESCrypto>(), 64,
                                                 KelsumVersion::V3);
    // The raw manager is attached before the file-system manager is made and started, so no
    // operation runs on a context without it. The context gets a bare pointer, and raw_ is
    // declared before context_ so that it outlives it.
    context_->SetRawFileSystemManager(&raw_);
    manager_ = MakeManager();
    manager_->Start(nullptr);
  }
  // The manager is already gone after DataFileBytes, hence the check. Otherwise it is stopped
  // here, while the store, raw manager and context it works on are still alive.
  ~V3Client() {
    if (manager_) {
      manager_->Stop();
    }
  }

  // Returns a manager that is not started, on the same store and context. The constructor starts
  // the one it keeps; the filter test uses a second one only to ask for its filter.
  std::unique_ptr<V3::FileSystemManager> MakeManager() {
    FileSystemManagerParams params;
    params.keyStore = &store_.Store();
    params.nodeId = store_.Node();
    params.cryptoContext = context_.get();
    return std::make_unique<V3::FileSystemManager>(std::move(params));
  }

  V3::FileSystemManager& Manager() { return *manager_; }
  MetaStore& Store() { return store_.Store(); }
  FsCryptoContext& Context() { return *context_; }

  // Counts the records of the whole path key range, whatever entry they belong to, so a leftover
  // of any operation shows up. A file or directory accounts for 2 records and a link for 3.
  size_t PathRecords() {
    size_t count = 0;
    for (auto it = Store().GetIterator(MakeMetadataQuery(PathKvHelper::GetKeyRange())); it->IsValid();
         it->MoveNext()) {
      ++count;
    }
    return count;
  }
  bool Exists(const ConstTuple& key) {
    // The range begins and ends at the same key, so the iterator is valid only when exactly that
    // key is stored.
    return Store()
        .GetIterator(MakeMetadataQuery({MutableBuffer(key.GetRange()), MutableBuffer(key.GetRange())}))
        ->IsValid();
  }
  /// The stored value of a key, which must exist.
  Tuple Value(const ConstTuple& key) {
    auto it = Store().GetIterator(MakeMetadataQuery({MutableBuffer(key.GetRange()), MutableBuffer(key.GetRange())}));
    // A fatal assertion cannot be used in a function that returns a value. A missing key is
    // recorded as a failure, and the empty tuple below avoids reading from an iterator that is not
    // valid.
    EXPECT_TRUE(it->IsValid()) << key.ToString();
    return it->IsValid() ? Tuple(it->GetValue()) : Tuple();
  }
  // Ends the client's work: the manager is stopped and destroyed before the flush, so that nothing
  // more is written and the file holds what was. Manager() must not be called afterwards, since
  // its pointer is then null.
  std::string DataFileBytes() {
    manager_->Stop();
    manager_.reset();
    Store().Flush();
    return store_.DataFileBytes();
  }

 private:
  // The order matters: raw_ is constructed from the store, the context points to raw_, and the
  // manager uses the store and the context. Reverse destruction takes the users down first.
  MetadataTestStore store_{KelsumVersion::V3};
  V3::RawFileSystemManager raw_;
  std::unique_ptr<FsCryptoContext> context_;
  std::unique_ptr<V3::FileSystemManager> manager_;
};

// Each test gets a new fixture and with it a new store, so the record counts in the tests start
// from zero.
class V3FileSystemManagerTest : public ::testing::Test {
 protected:
  V3::FileSystemManager& Manager() { return client_.Manager(); }
  V3Client client_;
};

}  // namespace

TEST_F(V3FileSystemManagerTest, EntriesAreFoundByNameInAnyCaseListedAndReadBack) {
  const EntryKey file = Manager().Create(Entry(FsEntry::Type::File, "README.TXT"));
  const EntryKey dir = Manager().Create(Entry(FsEntry::Type::Dir, "Docs"));
  const EntryKey link = Manager().Create(Entry(FsEntry::Type::Link, "ln", "../target/path"));
  for (const EntryKey* entry : {&file, &dir, &link}) {
    EXPECT_EQ(static_cast<const FileId&>(entry->linkId), entry->fileId);
    EXPECT_EQ(entry->key.size(), 32u);
  }
  // Forward, backward and the link's own record.
  EXPECT_EQ(client_.PathRecords(), 7u);

  struct Case {
    std::string asked;
    bool found;
    std::string stored;
    FileId id;
    FsEntry::Type type;
  };
  const std::vector<Case> cases = {
      {"Readme.txt", true, "README.TXT", file.fileId, FsEntry::Type::File},
      {"README.TXT", true, "README.TXT", file.fileId, FsEntry::Type::File},
      {"docs", true, "Docs", dir.fileId, FsEntry::Type::Dir},
      {"LN", true, "ln", link.fileId, FsEntry::Type::Link},
      {"missing", false, "untouched", FileId(1, 1), FsEntry::Type::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    // The outputs start with values that no stored entry has. The row for "missing" expects
    // exactly these back, which shows that a failed lookup leaves its outputs alone.
    std::string stored = "untouched";
    LinkId linkId(FileId(1, 1));
    FileId id(1, 1);
    FsEntry::Type type = FsEntry::Type::None;
    EXPECT_EQ(
        Manager().TryGetEntryInfoByName(LinkId(FileId::Root()), c.asked, &stored, &linkId, &id, &type, nullptr),
        c.found);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(static_cast<const FileId&>(linkId), c.id);
    EXPECT_EQ(type, c.type);
  }

  EXPECT_EQ(Names(Manager().QueryDir(LinkId(FileId::Root()))),
            (std::vector<std::string>{"Docs", "README.TXT", "ln"}));
  EXPECT_TRUE(Manager().QueryDir(dir.linkId).empty());
  std::string target;
  ASSERT_TRUE(Manager().TryGetLinkTarget(link.fileId, &target));
  EXPECT_EQ(target, "../target/path");
  // Asking a file for a link target must return false and leave the string as it was, so it is set
  // to a known word first.
  target = "kept";
  EXPECT_FALSE(Manager().TryGetLinkTarget(file.fileId, &target));
  EXPECT_EQ(target, "kept");

  FileId parent;
  std::string name;
  ASSERT_TRUE(Manager().TryGetEntryLink(dir.fileId, {}, &parent, &name));
  EXPECT_EQ(parent, FileId::Root());
  EXPECT_EQ(name, "Docs");
  EXPECT_FALSE(Manager().TryGetEntryLink(FileId(999, 1), {}, &parent, &name));
  EXPECT_TRUE(Manager().HasAccessToParent(file.fileId));
  EXPECT_EQ(Manager().GetParentId(file.fileId), FileId::Root());
  // The root is its own parent, so code that climbs by GetParentId has to stop at the root itself;
  // no nil id or exception ends the walk.
  EXPECT_EQ(Manager().GetParentId(FileId::Root()), FileId::Root());
  EXPECT_EQ(WrappedMessageOf<InvalidKeyException>([&] { Manager().GetParentId(FileId(999, 1)); }), "Invalid key.");
  // The key the entry was made with is the one the key chain derives.
  EXPECT_EQ(Manager().GetAccessData(file.linkId).fwdKey, file.key);
}

TEST_F(V3FileSystemManagerTest, RefusedAndUnknownTypesWriteNothing) {
  EXPECT_EQ(WrappedMessageOf<KelsumVersionException>(
                [&] { Manager().Create(Entry(FsEntry::Type::DataStream, "stream")); }),
            "DataStream type is not available in kelsum version <= 7");
  // These values are not refused with an exception as DataStream is above. Create returns an entry
  // with an empty key, a nil id and type None, so a caller has to look at the result.
  for (const uint8_t type : {0, 5, 200}) {
    SCOPED_TRACE(static_cast<int>(type));
    const EntryKey entry = Manager().Create(Entry(static_cast<FsEntry::Type>(type), "odd"));
    EXPECT_TRUE(entry.key.empty());
    EXPECT_TRUE(entry.fileId.IsNil());
    EXPECT_EQ(entry.type, FsEntry::Type::None);
  }
  EXPECT_EQ(WrappedMessageOf<KelsumVersionException>(
                [&] { Manager().CreateFromTemplate(FileMetadataTemplate{}, FileId::Root()); }),
            "This method should only be used with the latest kelsum version.");
  EXPECT_EQ(client_.PathRecords(), 0u);
  // An id that already has a backward record (a record another client wrote
  // under this node's next id) is refused, and the batch with its forward
  // record is dropped.
  const EntryKey first = Manager().Create(Entry(FsEntry::Type::File, "first"));
  // Predicts the id the manager will hand out next: the same node and the counter one higher. The
  // test depends on the generator counting up by one.
  const FileId next(first.fileId.GetCounter() + 1, first.fileId.GetNodeId());
  // The record goes straight into the store, past the manager, so the id generator does not learn
  // that the id is taken. Its contents are placeholders: the creation is refused because the
  // record exists.
  auto batch = client_.Store().CreateWriteBatch();
  batch->Put(PathKvHelper::MakeIdKeyTuple(next),
             PathKvHelper::MakeBwdValue({FileId::Root(), "iv", "sealed", "", {}}));
  client_.Store().Commit(batch);
  const Thrown thrown =
      ThrownBy<InvalidStateException>([&] { Manager().Create(Entry(FsEntry::Type::File, "again")); });
  EXPECT_EQ(thrown.message, "Duplicating id: ");
  // The id travels in the exception's extras and not in its message, which therefore ends after
  // the colon.
  EXPECT_EQ(thrown.extras, std::vector<std::string>{next.ToString()});
  EXPECT_FALSE(
      Manager().TryGetEntryInfoByName(LinkId(FileId::Root()), "again", nullptr, nullptr, nullptr, nullptr, nullptr));
  // Two records of "first" and the planted one. A fourth would be the forward record of "again",
  // left behind by the refused creation.
  EXPECT_EQ(client_.PathRecords(), 3u);
}

// The caller's step before the entry's records (the file system writes the
// entry's file node there) runs with the new ids while no record names the
// entry yet: a creation cut off before the records leaves nothing of them.
TEST_F(V3FileSystemManagerTest, TheStepBeforeTheEntryRecordsRunsFirstAndItsFailureWritesNone) {
  std::vector<EntryKey> seen;
  bool failing = true;
  CreateEntryParams params = Entry(FsEntry::Type::File, "letter");
  // The hook has two stages. The outer function receives the new ids and key and returns a second
  // function, which Create runs later but still before it writes the entry's records. Both stages
  // check that no path record exists yet.
  params.beforeEntryRecord = [&](const EntryKey& entry) -> std::function<void()> {
    seen.push_back(entry);
    EXPECT_EQ(client_.PathRecords(), 0u);
    // Captures by reference, so it reads the value that failing has when it runs. It may only be
    // called while this test's locals are alive, as it is within Create.
    return [&] {
      EXPECT_EQ(client_.PathRecords(), 0u);
      if (failing) {
        ORVIK_THROW(IoException("the node was not written"));
      }
    };
  };
  EXPECT_THROW(Manager().Create(params), IoException);
  EXPECT_EQ(client_.PathRecords(), 0u);
  ASSERT_EQ(seen.size(), 1u);

  failing = false;
  const EntryKey made = Manager().Create(params);
  // The same parameters serve again, and the retry calls the hook a second time. The entry it saw
  // last must be the one Create returned and stored.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.back().fileId, made.fileId);
  FileId stored;
  ASSERT_TRUE(Manager().TryGetEntryInfoByName(LinkId(FileId::Root()), "letter", nullptr, nullptr, &stored, nullptr,
                                              nullptr));
  EXPECT_EQ(stored, made.fileId);
}

TEST_F(V3FileSystemManagerTest, SharesAreListedInTheBackwardRecordOnceEach) {
  const EntryKey dir = Manager().Create(Entry(FsEntry::Type::Dir, "Shared"));
  // The list starts with one share so that two ways of returning false can be told apart: the root
  // leaves the list as it was, while an entry that is shared with nobody empties it.
  std::vector<boost::uuids::uuid> shares = {Share(9)};
  EXPECT_FALSE(Manager().GetSharedTo(FileId::Root(), &shares));
  EXPECT_EQ(shares.size(), 1u);
  // Granting and revoking on the root is accepted without an exception and writes no path record;
  // the count of 2 at the end of the test belongs to the directory alone.
  Manager().ShareGranted(FileId::Root(), Share(1));
  Manager().ShareRevoked(FileId::Root(), Share(1), false);

  EXPECT_FALSE(Manager().GetSharedTo(dir.fileId, &shares));
  EXPECT_TRUE(shares.empty());
  Manager().ShareGranted(dir.fileId, Share(1));
  Manager().ShareGranted(dir.fileId, Share(2));
  // A repeated grant is not added again, and the order of first grants is kept: 1, 2, 1 gives the
  // list 1, 2.
  Manager().ShareGranted(dir.fileId, Share(1));
  ASSERT_TRUE(Manager().GetSharedTo(dir.fileId, &shares));
  EXPECT_EQ(shares, (std::vector<boost::uuids::uuid>{Share(1), Share(2)}));
  // Revoking a share that is not listed, or one of an entry that does not exist, does nothing.
  // Granting to an unknown entry throws, as checked below.
  Manager().ShareRevoked(dir.fileId, Share(7), false);
  Manager().ShareRevoked(FileId(999, 1), Share(1), false);
  Manager().ShareRevoked(dir.fileId, Share(1), true);
  ASSERT_TRUE(Manager().GetSharedTo(dir.fileId, &shares));
  EXPECT_EQ(shares, (std::vector<boost::uuids::uuid>{Share(2)}));
  // The rewritten forward record still finds the directory by name and type.
  FsEntry::Type type = FsEntry::Type::None;
  ASSERT_TRUE(
      Manager().TryGetEntryInfoByName(LinkId(FileId::Root()), "shared", nullptr, nullptr, nullptr, &type, nullptr));
  EXPECT_EQ(type, FsEntry::Type::Dir);
  // Grants and revokes rewrite the two records under their own keys, so the count does not grow.
  EXPECT_EQ(client_.PathRecords(), 2u);
  EXPECT_EQ(WrappedMessageOf<InvalidKeyException>([&] { Manager().ShareGranted(FileId(999, 1), Share(1)); }),
            "Invalid key.");
  EXPECT_EQ(WrappedMessageOf<InvalidKeyException>([&] { Manager().GetSharedTo(FileId(999, 1), &shares); }),
            "Invalid key.");
}

TEST_F(V3FileSystemManagerTest, RenamesReplaceAndDeleteKeepOnlyLiveRecords) {
  const EntryKey link = Manager().Create(Entry(FsEntry::Type::Link, "old-link", "/somewhere"));
  const EntryKey victim = Manager().Create(Entry(FsEntry::Type::File, "victim"));
  Manager().ShareGranted(link.fileId, Share(3));

  FileSystemManagerBase::MoveEntryParams move;
  move.sourceParent = LinkId(FileId::Root());
  move.targetParent = LinkId(FileId::Root());
  move.entry = link.fileId;
  move.entryType = FsEntry::Type::Link;
  move.replacedEntry = victim.fileId;
  move.replacedType = FsEntry::Type::File;
  // The names may carry a leading slash. It is not stored: the lookup below finds the entry as
  // "VICTIM" without it.
  move.sourceName = "/old-link";
  move.targetName = "/victim";
  Manager().MoveEntry(move);

  FileId id;
  ASSERT_TRUE(
      Manager().TryGetEntryInfoByName(LinkId(FileId::Root()), "VICTIM", nullptr, nullptr, &id, nullptr, nullptr));
  EXPECT_EQ(id, link.fileId);
  EXPECT_FALSE(Manager().TryGetEntryInfoByName(LinkId(FileId::Root()), "old-link", nullptr, nullptr, nullptr,
                                               nullptr, nullptr));
  std::string target;
  ASSERT_TRUE(Manager().TryGetLinkTarget(link.fileId, &target));
  EXPECT_EQ(target, "/somewhere");
  std::vector<boost::uuids::uuid> shares;
  EXPECT_TRUE(Manager().GetSharedTo(link.fileId, &shares));
  EXPECT_EQ(shares, std::vector<boost::uuids::uuid>{Share(3)});
  EXPECT_FALSE(client_.Exists(PathKvHelper::MakeIdKeyTuple(victim.fileId)));
  // The link started with 3 records and the victim with 2. After the move only the link's 3
  // remain: the old forward record and both of the victim's are gone.
  EXPECT_EQ(client_.PathRecords(), 3u);

  Manager().DeleteEntry(link.fileId, FsEntry::Type::Link);
  // Deleting the link removes its target record together with the forward and backward ones; a
  // leftover would keep the count above zero.
  EXPECT_EQ(client_.PathRecords(), 0u);
  EXPECT_EQ(WrappedMessageOf<InvalidKeyException>([&] { Manager().DeleteEntry(link.fileId, FsEntry::Type::Link); }),
            "Invalid key.");
}

TEST_F(V3FileSystemManagerTest, AReplacingMoveThatFailsLeavesTheEntryItWouldReplace) {
  const EntryKey victim = Manager().Create(Entry(FsEntry::Type::File, "victim"));
  const size_t before = client_.PathRecords();
  // The moved entry has no records: the move fails before it can commit.
  FileSystemManagerBase::MoveEntryParams move;
  move.sourceParent = LinkId(FileId::Root());
  move.targetParent = LinkId(FileId::Root());
  // An id that was never created, so there is no backward record to move.
  move.entry = FileId(77, 3);
  move.entryType = FsEntry::Type::File;
  move.replacedEntry = victim.fileId;
  move.replacedType = FsEntry::Type::File;
  move.sourceName = "/gone";
  move.targetName = "/victim";
  // The kind of exception is left open. What counts is the state afterwards: the removal of the
  // replaced entry must not be committed apart from the move itself.
  EXPECT_ANY_THROW(Manager().MoveEntry(move));
  FileId id;
  ASSERT_TRUE(
      Manager().TryGetEntryInfoByName(LinkId(FileId::Root()), "victim", nullptr, nullptr, &id, nullptr, nullptr))
      << "the entry the failed move would have replaced is gone";
  EXPECT_EQ(id, victim.fileId);
  EXPECT_TRUE(client_.Exists(PathKvHelper::MakeIdKeyTuple(victim.fileId)));
  EXPECT_EQ(client_.PathRecords(), before);
}

TEST_F(V3FileSystemManagerTest, NamesAndLinkTargetsNeverReachTheFileInPlainText) {
  Manager().Create(Entry(FsEntry::Type::File, "PlainNameOfAFile"));
  Manager().Create(Entry(FsEntry::Type::Dir, "PlainNameOfADirectory"));
  Manager().Create(Entry(FsEntry::Type::Link, "PlainNameOfALink", "PlainLinkTargetText"));
  const std::string bytes = client_.DataFileBytes();
  // An empty read would let every search below succeed without proving anything.
  ASSERT_FALSE(bytes.empty());
  // The lower-case form is searched too: names are found in any letter case, so a folded copy kept
  // for lookups would give a name away as surely as the original.
  for (const std::string plain : {"PlainNameOf", "plainnameof", "PlainLinkTargetText"}) {
    EXPECT_EQ(bytes.find(plain), std::string::npos) << plain;
  }
}

TEST(V3FileSystemManagerFactory, TheFormatIsChosenByKelsumVersion) {
  V3Client client;
  MetadataTest::MetadataTestKelsum newest;
  // Passes procedure calls on to the newest kelsum's store. It keeps a reference, so it must not
  // outlive that kelsum, which is declared before it.
  struct StoreProcedures final : MetaStoreBase {
    explicit StoreProcedures(MetaStore& store) : store(store) {}
    MetaStoreProcResult InvokeProc(const ProcParams& params) override { return store.InvokeProc(params); }
    MetaStore& store;
  } procedures(newest.Store().Store());

  enum class Made { V3, V4, V10, Refused, Newest };
  // Builds new parameters on each call, because the factory takes them by move. They carry what
  // the various formats need, so that the version alone decides the outcome. The dynamic type of
  // the manager gives the answer; a version exception, or a type that matches none of the four,
  // counts as Refused.
  auto made = [&](uint16_t version) {
    FileSystemManagerParams params;
    params.keyStore = &client.Store();
    params.procedureStore = &procedures;
    params.nodeId = 7;
    params.cryptoContext = &newest.Context();
    params.nodeHelper = &newest.Store().Helper();
    try {
      const auto manager = CreateFileSystemManager(KelsumVersion(version), std::move(params));
      if (dynamic_cast<V3::FileSystemManager*>(manager.get()) != nullptr) {
        return Made::V3;
      }
      if (dynamic_cast<V4::FileSystemManager*>(manager.get()) != nullptr) {
        return Made::V4;
      }
      if (dynamic_cast<V10::FileSystemManager*>(manager.get()) != nullptr) {
        return Made::V10;
      }
      return dynamic_cast<FileSystemManager*>(manager.get()) != nullptr ? Made::Newest : Made::Refused;
    } catch (const KelsumVersionException&) {
      return Made::Refused;
    }
  };
  // Indexed by version: 0 to 3 give V3, 4 gives V4, 5 to 10 give V10, and 11 and 12 the newest
  // manager. Entry 0 holds only while the context set below is V3.
  const Made expected[13] = {Made::V3,  Made::V3,  Made::V3,  Made::V3,  Made::V4,     Made::V10,   Made::V10,
                             Made::V10, Made::V10, Made::V10, Made::V10, Made::Newest, Made::Newest};
  // Version 0 is the kelsum context's: a V3 kelsum is linked.
  const KelsumContext before = GetKelsumContext();
  GetKelsumContext() = KelsumContext(KelsumVersion::V3);
  for (uint16_t version = 0; version <= 12; ++version) {
    SCOPED_TRACE(version);
    EXPECT_EQ(made(version), expected[version]);
  }
  // The same version 0 now gives another manager, which shows that it is looked up in the context
  // at the time of the call.
  GetKelsumContext() = KelsumContext(KelsumVersion::V11);
  EXPECT_EQ(made(0), Made::Newest);
  GetKelsumContext() = before;
}

namespace {

using Batch = std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>;

// Leaving out the previous value describes a key that did not exist before. The creation case
// relies on this to differ from a rewrite of a backward record.
std::shared_ptr<MetaStoreRemoteUpdate> Put(const Tuple& key, const Tuple& value,
                                           std::optional<Tuple> previous = std::nullopt) {
  auto update = std::make_shared<MetaStoreRemoteUpdate>();
  update->operation = UpdateOperation::Put;
  update->key = key;
  update->value = value;
  update->previousValue = std::move(previous);
  return update;
}

// A delete has no new value, so what was removed can be learned from the previous value only. The
// parameter has no default, and a case without one must say so.
std::shared_ptr<MetaStoreRemoteUpdate> Delete(const Tuple& key, std::optional<Tuple> previous) {
  auto update = std::make_shared<MetaStoreRemoteUpdate>();
  update->operation = UpdateOperation::Delete;
  update->key = key;
  update->previousValue = std::move(previous);
  return update;
}

Tuple Key(std::initializer_list<TupleElement> elements) { return BuildTuple(elements); }

/// Each notification as text: its type and fields.
std::vector<std::string> Told(const std::vector<std::unique_ptr<FsNotification>>& notifications) {
  // The expected lists are compared whole and in order. A notification of no known type becomes
  // "other", so an unexpected one fails the comparison instead of vanishing.
  std::vector<std::string> told;
  for (const auto& n : notifications) {
    if (const auto* moved = dynamic_cast<const PathMovedNotification*>(n.get())) {
      told.push_back("moved " + moved->GetFileId().ToString() + " '" + moved->name + "' " +
                     std::to_string(static_cast<int>(moved->entryType)) + " " + moved->oldParent.ToString() + "->" +
                     moved->newParent.ToString());
    } else if (const auto* removed = dynamic_cast<const PathDelNotification*>(n.get())) {
      told.push_back("deleted " + removed->GetFileId().ToString() + " " + removed->name);
    } else if (const auto* gone = dynamic_cast<const FileIdDeletedNotification*>(n.get())) {
      told.push_back("id gone " + gone->GetFileId().ToString());
    } else if (const auto* changed = dynamic_cast<const PathChangedNotification*>(n.get())) {
      told.push_back("changed " + changed->GetFileId().ToString());
    } else if (const auto* meta = dynamic_cast<const MetadataNotification*>(n.get())) {
      told.push_back("metadata " + meta->GetFileId().ToString());
    } else if (const auto* size = dynamic_cast<const DataSizeChangedNotification*>(n.get())) {
      told.push_back("size " + std::to_string(size->value));
    } else if (const auto* count = dynamic_cast<const EntriesNumberChangedNotification*>(n.get())) {
      told.push_back("entries " + std::to_string(count->value));
    } else if (const auto* used = dynamic_cast<const UsedStorageChangedNotification*>(n.get())) {
      told.push_back("used " + std::to_string(used->value));
    } else {
      told.push_back("other");
    }
  }
  return told;
}

}  // namespace

TEST_F(V3FileSystemManagerTest, TheFilterSelectsSixKeySpaces) {
  // Declared outside the block, so that it is used after the manager it came from has been
  // destroyed.
  std::function<bool(const ConstTuple&)> filter;
  {
    const auto manager = client_.MakeManager();
    filter = manager->GetNotificationFilter();
  }
  // The filter holds its own ranges: the manager is gone.
  const FileId id(5, 7);
  // The six selected rows stand for one key space each. Link records are left out although they
  // are path records, so a changed link target alone does not pass the filter.
  const std::vector<std::pair<Tuple, bool>> cases = {
      {Key({uint8_t{4}, uint8_t{2}, uint8_t{1}}), true},
      {Key({uint8_t{1}, TupleElement(id)}), true},
      {Key({uint8_t{132}, TupleElement(id), "name", uint32_t{0}}), true},
      {Key({uint8_t{131}, TupleElement(id)}), true},
      {PathKvHelper::MakeFwdKey(id, MemRange("token", 5)), true},
      {PathKvHelper::MakeIdKeyTuple(id), true},
      {PathKvHelper::MakeLinkKey(id), false},
      {Key({uint8_t{2}, TupleElement(id), uint8_t{20}}), false},
      {Key({uint8_t{133}, uint32_t{1}, TupleElement(id)}), false},
      {Key({uint8_t{0}, uint8_t{5}, uint32_t{7}}), false},
  };
  for (const auto& [key, selected] : cases) {
    EXPECT_EQ(filter(key), selected) << key.ToString();
  }
}

TEST_F(V3FileSystemManagerTest, RemoteBatchesBecomeNotifications) {
  // Real records of this format: a file in the root moved into a directory.
  const V3::PathKvHelperWrapper paths(client_.Context());
  const EntryKey dir = Manager().Create(Entry(FsEntry::Type::Dir, "dir"));
  const EntryKey file = Manager().Create(Entry(FsEntry::Type::File, "f.txt"));
  const EntryKey other = Manager().Create(Entry(FsEntry::Type::File, "other"));
  const Tuple bwdKey = PathKvHelper::MakeIdKeyTuple(file.fileId);
  const Tuple oldFwdKey = paths.MakeFwdKey(FileId::Root(), "f.txt");
  // Both old values have to be read before the move: it removes the old forward record and
  // overwrites the backward one under the same key.
  const Tuple oldFwd = client_.Value(oldFwdKey);
  const Tuple oldBwd = client_.Value(bwdKey);
  // The nil id with type None says that the move replaces no entry.
  Manager().MoveEntry({LinkId(FileId::Root()), dir.linkId, file.fileId, FsEntry::Type::File, FileId(),
                       FsEntry::Type::None, "f.txt", "g.txt"});
  const Tuple newFwdKey = paths.MakeFwdKey(dir.fileId, "g.txt");
  const Tuple newFwd = client_.Value(newFwdKey);
  const Tuple newBwd = client_.Value(bwdKey);
  // This entry is not moved. Its backward record serves as the second deleted id in one of the
  // cases.
  const Tuple otherBwdKey = PathKvHelper::MakeIdKeyTuple(other.fileId);
  const Tuple otherBwd = client_.Value(otherBwdKey);
  const BasicTypesKvHelper counters;
  const std::string f = file.fileId.ToString();
  const std::string root = FileId::Root().ToString();
  const std::string d = dir.fileId.ToString();

  struct Case {
    std::string name;
    Batch batch;
    // The moved text gives the old name and the type, both taken from the deleted forward record:
    // 'f.txt' and 1, not 'g.txt'. Without that delete they come out as '' and 0, while the parents
    // are still known from the old and new backward values.
    std::vector<std::string> told;
    // GetNotifications takes updates it has dealt with out of the batch. A full move uses up all 3
    // and leaves 0; a backward rewrite among other updates loses just itself, so 2 of 3 remain.
    size_t left;
  };
  // The cases differ in which records of a move arrive together. All three give a move; without
  // the new forward record the same delete is told as a deletion; a backward record without a
  // previous value is told as a change. Of the counters, the keys ending in 1, 2 and 3 are told as
  // size, entries and used, even when deleted, where the previous value is reported. The key
  // ending in 4 is not told.
  const std::vector<Case> cases = {
      {"a move's batch",
       {Delete(oldFwdKey, oldFwd), Put(newFwdKey, newFwd), Put(bwdKey, newBwd, oldBwd)},
       {"moved " + f + " 'f.txt' 1 " + root + "->" + d},
       0},
      {"two updates are no move",
       {Delete(oldFwdKey, oldFwd), Put(bwdKey, newBwd, oldBwd)},
       {"deleted " + f + " f.txt"},
       2},
      {"a rewrite without its forward delete",
       {Put(bwdKey, newBwd, oldBwd), Put(Key({uint8_t{4}, uint8_t{2}, uint8_t{4}}), counters.EncodeUInt64(1)),
        Put(PathKvHelper::MakeLinkKey(file.fileId), PathKvHelper::MakeLinkValue("iv", "x"))},
       {"moved " + f + " '' 0 " + root + "->" + d},
       2},
      {"a creation", {Put(newFwdKey, newFwd), Put(bwdKey, newBwd)}, {"changed " + f}, 2},
      {"two deleted ids and the counters",
       {Delete(bwdKey, newBwd), Delete(otherBwdKey, otherBwd),
        Put(Key({uint8_t{4}, uint8_t{2}, uint8_t{1}}), counters.EncodeUInt64(7)),
        Delete(Key({uint8_t{4}, uint8_t{2}, uint8_t{2}}), counters.EncodeUInt64(3)),
        Put(Key({uint8_t{4}, uint8_t{2}, uint8_t{3}}), counters.EncodeUInt64(9))},
       {"id gone " + f, "size 7", "entries 3", "used 9"},
       4},
      {"file metadata, links and empty deletes",
       {Put(Key({uint8_t{131}, TupleElement(file.fileId)}), Key({"meta"})),
        Delete(Key({uint8_t{131}, TupleElement(other.fileId)}), Key({"meta"})),
        Delete(PathKvHelper::MakeLinkKey(file.fileId), PathKvHelper::MakeLinkValue("iv", "x")),
        Delete(oldFwdKey, std::nullopt)},
       {"metadata " + f},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call shrinks the batch it is given and the cases are const, so each one works on a copy
    // of the list.
    Batch batch = c.batch;
    EXPECT_EQ(Told(Manager().GetNotifications(batch, nullptr)), c.told);
    EXPECT_EQ(batch.size(), c.left);
  }
}
