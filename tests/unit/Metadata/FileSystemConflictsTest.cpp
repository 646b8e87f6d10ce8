// The conflict strategy of directory entries, rule by rule: for every case of
// the decision table a local transaction and another client's transaction on
// one directory, resolved the way the metadata store asks, and the outcome on
// real stores: ours (the base, our transaction, then the resolution) and
// theirs (the base, their transaction, then the resolution, which is what the
// hub holds once our resolution arrives there) list the same entries.
#include "Metadata/FileSystemConflicts.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <tuple>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Utf8.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "LogCapture.h"
#include "MetaStore/Common/ConflictResolver.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreBuilder.h"
#include "MetadataTestSupport.h"
#include "Metadata/MoveCycleGuard.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "unit/Metadata/ConflictTestSupport.h"

namespace {

using ConflictTest::EntryRecords;
using Listing = std::map<std::string, uint64_t>;

// Every entry id here carries node 7, whichever side writes the entry, so ids differ by their
// counter alone. Our store runs as node 7 and theirs as node 8.
constexpr NodeId kNode = 7;

FileId Id(uint64_t counter) { return FileId(counter, kNode); }

/// A client store of the builder's chain on its own LMDB file.
class Store {
 public:
  // The LMDB file is opened before the chain is built over it, and the chain is opened last. A
  // corruption report becomes a test failure through the handler, so a damaged record cannot pass
  // unseen while the listings happen to match.
  Store(const boost::filesystem::path& path, NodeId node) {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(path, PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb_;
    params.nodeId = node;
    params.hashParams.emptyMetadata = true;
    params.hashParams.corruptionHandler = [](KeyStoreCorruptionError, const std::string& text) {
      ADD_FAILURE() << "corruption reported: " << text;
    };
    store_ = CreateClientMetaStore(params);
    store_->Open();
  }
  // The chain is closed while the key store under it still exists: the destructor body runs before
  // the members are destroyed.
  ~Store() { store_->Close(); }

  MetaStore& Get() { return *store_; }

  // Applies the updates as one transaction, in one batch. A delete uses only its key; the value
  // the update also carries is ignored here, though the strategy gets it through Provider().
  void Commit(const TransactionUpdates& updates) {
    auto batch = store_->CreateWriteBatch();
    for (const KeyValueUpdate& update : updates) {
      if (update.operation == KeyStoreOperation::Put) {
        batch->Put(update.key, update.value);
      } else {
        batch->Delete(update.key);
      }
    }
    store_->Commit(batch);
  }

 private:
  // Declared before store_, so that it is destroyed after the chain built on top of it.
  std::shared_ptr<LMDBStore> lmdb_;
  std::unique_ptr<MetaStore> store_;
};

/// One update of a side: a put or a delete of entry `id` under `name`.
struct Op {
  // The first three fields have no defaults and must be given. The others default to a plain,
  // unshared file without a target.
  KeyStoreOperation operation;
  std::string name;
  uint64_t id;
  FsEntry::Type type = FsEntry::Type::File;
  bool shared = false;
  std::string linkTarget;
};

Op Put(std::string name, uint64_t id) {
  return {KeyStoreOperation::Put, std::move(name), id, FsEntry::Type::File, false, ""};
}
// A delete names its entry id as well, because Update() makes a whole record for it. This is how
// the table can tell a delete of entry 1 met by a put of entry 1 (the delete wins) from one met by
// a put of entry 2 (the put stands).
Op Del(std::string name, uint64_t id) {
  return {KeyStoreOperation::Delete, std::move(name), id, FsEntry::Type::File, false, ""};
}
// Takes the operation by value and returns the changed copy, so the helpers nest around Put() or
// Del(), as in Shared(Put("a", 1)).
Op Shared(Op op) {
  op.shared = true;
  return op;
}
// Also wraps Del(): a move of a link needs its type and target on both halves, as in
// Linking(Del("a", 1), "x") with Linking(Put("c", 1), "x").
Op Linking(Op op, std::string target) {
  op.type = FsEntry::Type::Link;
  op.linkTarget = std::move(target);
  return op;
}

// The base is committed on both stores, then ours and theirs as one transaction on each side. The
// number and mix of operations in a list matter: a delete with a put is a move, while two puts are
// no known shape.
struct Case {
  const char* title;
  std::vector<Op> base;
  std::vector<Op> ours;
  std::vector<Op> theirs;
  // Name to id counter, the same for both stores. It is keyed by name because one id may stand
  // under two names, as with the links "l" and "l_conflicted", both 1.
  Listing expected;
  /// A line the strategy logs for this case.
  const char* logLine;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the title of a failing
// case, not the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.title; }

// The members depend on their order of declaration: the directory outlives the stores whose files
// lie in it, dir_ is made in the kelsum, and records_ takes both the kelsum and our opened store.
class FileSystemConflictsTest : public ::testing::Test {
 protected:
  FileSystemConflictsTest()
      : ours_(directory_.Path() / "ours", kNode), theirs_(directory_.Path() / "theirs", kNode + 1) {}

  // The entry is built in full whatever the operation, and the operation is set afterwards. The
  // key follows from the directory and the name, not the id, so Put("a", 1) and Put("a", 2) get
  // equal keys and meet as a conflict.
  KeyValueUpdate Update(const Op& op) {
    KeyValueUpdate update = records_.Entry(dir_, op.name, Id(op.id), op.type, op.shared, op.linkTarget);
    update.operation = op.operation;
    return update;
  }
  TransactionUpdates Updates(const std::vector<Op>& ops) {
    TransactionUpdates updates;
    for (const Op& op : ops) {
      updates.push_back(Update(op));
    }
    return updates;
  }

  /// The conflicts as the metadata store finds them: in their order, each
  /// key both sides wrote.
  static ConflictResolver Provider(const TransactionUpdates& ours, const TransactionUpdates& theirs) {
    // The outer loop runs over their updates, so the pairs come in their order. When ours is
    // delete "a", put "b" and theirs is delete "b", put "a", the first pair is the one on "b" and
    // the second the one on "a".
    TransactionConflicts conflicts;
    for (const KeyValueUpdate& their : theirs) {
      for (const KeyValueUpdate& our : ours) {
        if (ConstTuple::Compare(our.key, their.key, true) == 0) {
          conflicts.emplace_back(our, their);
        }
      }
    }
    ConflictResolver provider;
    provider.SetConflicts(std::move(conflicts));
    // The provider gets both whole transactions besides the pairs. With ours as delete "a", put
    // "c" and theirs as put "a", the only pair is on "a", and just the full list shows that our
    // side was a move. Copies are moved in, so a caller can go on using its own lists.
    TransactionUpdates ourCopy = ours;
    TransactionUpdates theirCopy = theirs;
    provider.SetOurUpdates(std::move(ourCopy));
    provider.SetTheirUpdates(std::move(theirCopy));
    return provider;
  }

  Listing List(Store& store) {
    Listing listing;
    // The range covers the children keyed under dir_, so the listing shows what a store really
    // holds for the directory, including a record the resolution should have removed.
    const MutableBufferPair range = helper().MakeChildrenRange(dir_);
    auto found = store.Get().GetIterator(
        KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
    for (; found->IsValid(); found->MoveNext()) {
      const ConflictEntry entry = records_.Strategy().ParseEntryKeyValue(found->GetKey(), found->GetValue());
      EXPECT_EQ(entry.parent, dir_);
      // A renamed entry keeps the link its children are keyed under.
      EXPECT_EQ(entry.link.GetCounter(), entry.entry.GetCounter() + ConflictTest::kLinkOffset) << entry.name;
      // An insertion under a present name leaves the map unchanged, so the result is checked;
      // otherwise two records with one name would look like one entry.
      EXPECT_TRUE(listing.emplace(entry.name, entry.entry.GetCounter()).second) << entry.name;
    }
    return listing;
  }

  /// Resolves on our store and applies the result on both.
  std::vector<TransactionUpdates> Run(const Case& c) {
    // Both stores must start from the same base, or a difference in the final listings would say
    // nothing about the resolution.
    const TransactionUpdates base = Updates(c.base);
    ours_.Commit(base);
    theirs_.Commit(base);
    const TransactionUpdates ours = Updates(c.ours);
    const TransactionUpdates theirs = Updates(c.theirs);
    ours_.Commit(ours);
    theirs_.Commit(theirs);
    // Our transaction is committed before the strategy runs over our store, so names already in
    // use there count when a suffix is chosen. Their transaction reaches the strategy only through
    // the provider.
    std::vector<TransactionUpdates> result = records_.Strategy().ResolveConflict(Provider(ours, theirs));
    // The same transactions go to both stores and must suit either state. When ours has "a" as 1
    // and theirs has "a" as 2, they have to bring "a" as 2 to our store and "a_conflicted" as 1 to
    // theirs, and do no harm where a record is already right.
    for (const TransactionUpdates& transaction : result) {
      ours_.Commit(transaction);
      theirs_.Commit(transaction);
    }
    return result;
  }

  const NodeKvHelper& helper() { return kelsum_.Store().Helper(); }

  // Declared first and so destroyed last, after both stores have closed their files.
  TempDir directory_;
  Store ours_;
  Store theirs_;
  // The kelsum holds the directory the entries are in, and the keys.
  MetadataTest::MetadataTestKelsum kelsum_;
  // This is the directory's link id, not its file id, since children are keyed under the link. It
  // must follow kelsum_, which makes the entry.
  const FileId dir_ = kelsum_.PutEntry(FileId::Root(), "dir", FsEntry::Type::Dir).linkId;
  // Bound to our store alone: the strategy plays the client that resolves, and theirs_ only
  // receives the outcome.
  EntryRecords records_{kelsum_, kelsum_.Context(), ours_.Get()};
};

// Each row reads: title, base, ours, theirs, expected listing, log text. The first suffix has no
// number and the next is 2, so with "a_conflicted" and "a_conflicted2" taken, our "a" becomes
// "a_conflicted3". Some log texts are only the start of a line, where the rest names an update. A
// row's position gives its test name, so a row inserted in the middle renames those after it.
const std::vector<Case> kCases = {
    // Put against put.
    {"the same entry created on both sides is one entry, shared when either side's is",
     {},
     {Shared(Put("a", 1))},
     {Put("a", 1)},
     {{"a", 1}},
     "Using their value in incidental conflict for "},
    {"link targets that differ only in letter case are the same entry",
     {},
     {Linking(Put("l", 1), "Target")},
     {Linking(Put("l", 1), "tARGET")},
     {{"l", 1}},
     "Using their value in incidental conflict for "},
    {"two entries created under one name: theirs keeps it, ours gets the suffix",
     {},
     {Put("a", 1)},
     {Put("a", 2)},
     {{"a", 2}, {"a_conflicted", 1}},
     "Resolved conflicting names by creating _conflicted entry"},
    {"the same entry with other link targets is two entries under one name",
     {},
     {Linking(Put("l", 1), "x")},
     {Linking(Put("l", 1), "y")},
     {{"l", 1}, {"l_conflicted", 1}},
     "Resolved name conflict by renaming our entry to '_conflicted'"},
    {"a suffixed name that exists is never replaced: the next free number is taken",
     {Put("a_conflicted", 3), Put("a_conflicted2", 4)},
     {Put("a", 1)},
     {Put("a", 2)},
     {{"a", 2}, {"a_conflicted", 3}, {"a_conflicted2", 4}, {"a_conflicted3", 1}},
     "Resolved conflicting names by creating _conflicted entry"},
    {"a name that already ends in the suffix gets it once more",
     {},
     {Put("b_conflicted", 1)},
     {Put("b_conflicted", 2)},
     {{"b_conflicted", 2}, {"b_conflicted_conflicted", 1}},
     "Resolved conflicting names by creating _conflicted entry"},
    // Put against delete.
    {"our change of an entry they deleted: their delete wins",
     {Put("a", 1)},
     {Shared(Put("a", 1))},
     {Del("a", 1)},
     {},
     "Resolved default conflict by using their side: "},
    {"our delete of an entry they changed: our delete wins",
     {Put("a", 1)},
     {Del("a", 1)},
     {Shared(Put("a", 1))},
     {},
     "Resolved default conflict by using our side: "},
    {"a put of another entry under a deleted name stands",
     {Put("a", 1)},
     {Del("a", 1)},
     {Put("a", 2)},
     {{"a", 2}},
     "Resolved trivial put-delete conflict by keeping updates from sides"},
    // Delete against delete, and shapes no rule knows.
    {"both delete one entry",
     {Put("a", 1)},
     {Del("a", 1)},
     {Del("a", 1)},
     {},
     "Resolved default conflict by using their side: "},
    {"two puts on our side against a put: theirs wins and our other put is taken back",
     {},
     {Put("a", 1), Put("b", 3)},
     {Put("a", 2)},
     {{"a", 2}},
     "Resolved default conflict by using their side: "},
    // Move against put.
    {"they put another entry on the name we moved away from: both stand",
     {Put("a", 1)},
     {Del("a", 1), Put("c", 1)},
     {Put("a", 2)},
     {{"a", 2}, {"c", 1}},
     "Resolved trivial move-put conflict by keeping updates from sides"},
    {"we move onto a name they created for another entry: ours is suffixed, our old name gone",
     {Put("a", 1)},
     {Del("a", 1), Put("c", 1)},
     {Put("c", 2)},
     {{"c", 2}, {"c_conflicted", 1}},
     "Resolved conflicting names by creating _conflicted entry"},
    {"we move onto a name they put for the same entry: one entry, our old name gone",
     {Put("a", 1)},
     {Del("a", 1), Put("c", 1)},
     {Shared(Put("c", 1))},
     {{"c", 1}},
     "Resolved a move-put same id conflict by keeping our delete."},
    {"they move onto a name we put for the same entry: their delete is kept",
     {Put("a", 1)},
     {Put("c", 1)},
     {Del("a", 1), Put("c", 1)},
     {{"c", 1}},
     "Resolved a move-put same id conflict by keeping their delete."},
    {"we move onto a name they put for the same entry with another link target: their put wins",
     {Linking(Put("a", 1), "x")},
     {Linking(Del("a", 1), "x"), Linking(Put("c", 1), "x")},
     {Linking(Put("c", 1), "y")},
     {{"c", 1}},
     "Resolved move-put conflict by getting their updates (winning operation is put)."},
    {"we move an entry they changed in place: their put wins, our move is taken back",
     {Put("a", 1)},
     {Del("a", 1), Put("c", 1)},
     {Shared(Put("a", 1))},
     {{"a", 1}},
     "Resolved move-put conflict by getting their updates (winning operation is put)."},
    {"they move an entry we changed in place: their move wins with our shared flag",
     {Put("a", 1)},
     {Shared(Put("a", 1))},
     {Del("a", 1), Put("c", 1)},
     {{"c", 1}},
     "Resolved move-put conflict by getting their updates (winning operation is move)."},
    // Move against move.
    {"both rename one entry to one name: one entry under the new name",
     {Put("a", 1)},
     {Del("a", 1), Put("c", 1)},
     {Del("a", 1), Put("c", 1)},
     {{"c", 1}},
     "Using their value in incidental conflict for "},
    {"two entries moved onto one name: theirs keeps it, ours is suffixed, both old names gone",
     {Put("a", 1), Put("b", 2)},
     {Del("a", 1), Put("c", 1)},
     {Del("b", 2), Put("c", 2)},
     {{"c", 2}, {"c_conflicted", 1}},
     "Resolved conflicting names by creating _conflicted entry"},
    {"two entries swap names: both keep their new names",
     {Put("a", 1), Put("b", 2)},
     {Del("a", 1), Put("b", 1)},
     {Del("b", 2), Put("a", 2)},
     {{"a", 2}, {"b", 1}},
     "Resolved a trivial move conflict by keeping updates from both sides"},
    {"we move onto the name they move away from: both moves stand",
     {Put("a", 1), Put("c", 3)},
     {Del("a", 1), Put("c", 1)},
     {Del("c", 3), Put("d", 3)},
     {{"c", 1}, {"d", 3}},
     "Resolved move conflict (different source and destination, but with equal our src and their dst or vice "
     "versa)"},
    {"they move onto the name we move away from: both moves stand",
     {Put("a", 1), Put("c", 3)},
     {Del("a", 1), Put("d", 1)},
     {Del("c", 3), Put("a", 3)},
     {{"a", 3}, {"d", 1}},
     "Resolved move conflict (different source and destination, but with equal our src and their dst or vice "
     "versa)"},
    {"one entry moved to two names: their move wins, our new name is taken back",
     {Put("a", 1)},
     {Del("a", 1), Put("c", 1)},
     {Del("a", 1), Put("d", 1)},
     {{"d", 1}},
     "Resolved move conflict (to different targets) by getting their updates and deleting ours"},
    // Move against delete.
    {"we move an entry they deleted: their delete wins",
     {Put("a", 1), Put("b", 2)},
     {Del("a", 1), Put("c", 1)},
     {Del("a", 1)},
     {{"b", 2}},
     "Resolved move-delete conflict by deleting (winning side is theirs)."},
    {"we delete an entry they moved: our delete wins",
     {Put("a", 1)},
     {Del("a", 1)},
     {Del("a", 1), Put("c", 1)},
     {},
     "Resolved move-delete conflict by deleting (winning side is ours)."},
    {"we move onto a name whose entry they deleted: our move stands",
     {Put("a", 1), Put("c", 3)},
     {Del("a", 1), Put("c", 1)},
     {Del("c", 3)},
     {{"c", 1}},
     "Resolved a trivial move-delete conflict by keeping the move updates"},
};

// The parameter is added in a class of its own, so that the plain TEST_F tests can use the fixture
// without one.
class DecisionTable : public FileSystemConflictsTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DecisionTable, BothStoresListTheExpectedEntriesAfterTheResolution) {
  const Case& c = GetParam();
  LogCapture log("Conflicts.FileSystem");
  const std::vector<TransactionUpdates> result = Run(c);
  // An empty result is how the strategy declines a conflict, so it has to be ruled out before the
  // listings are compared.
  ASSERT_FALSE(result.empty());
  for (const TransactionUpdates& transaction : result) {
    for (const KeyValueUpdate& update : transaction) {
      // The resolution may write directory entries only; an update on another kind of key would
      // fail here even if the listings agreed.
      EXPECT_TRUE(FileSystemConflictsBase::IsEntryKey(update.key)) << KeyValueUpdate::ToString(update);
    }
  }
  EXPECT_EQ(List(ours_), c.expected);
  EXPECT_EQ(List(theirs_), c.expected);
  // Equal listings do not show which rule produced them: several rules can end in the same
  // entries. The log line ties the outcome to the intended rule, and at least one is asked for
  // because a rule may log more than once in a resolution.
  EXPECT_GE(log.Count(c.logLine), 1) << log.Joined();
}

INSTANTIATE_TEST_SUITE_P(Rules, DecisionTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Test names may not hold the spaces and punctuation of the titles, so
                           // the index is used; PrintTo() supplies the title on failure.
                           return "Case" + std::to_string(info.index);
                         });

// The lines that name an update print it in the key store's common form,
// key and value as tuple texts, so that a reader of the log sees names and
// ids, not bytes.
TEST_F(FileSystemConflictsTest, LogLinesPrintTheWinningUpdateInItsTextForm) {
  // The title, expected listing and log line inside run stay empty, as this test checks none of
  // them. The winner is the update expected in the log.
  struct Named {
    const char* title;
    Case run;
    Op winner;
    const char* prefix;
  };
  // Each case on names and ids of its own, so that they share the stores.
  const Named cases[] = {
      {"their delete wins",
       {"", {Put("a", 1)}, {Shared(Put("a", 1))}, {Del("a", 1)}, {}, ""},
       Del("a", 1),
       "Resolved default conflict by using their side: "},
      {"our delete wins",
       {"", {Put("b", 2)}, {Del("b", 2)}, {Shared(Put("b", 2))}, {}, ""},
       Del("b", 2),
       "Resolved default conflict by using our side: "},
      {"their move takes our shared flag",
       {"", {Put("d", 3)}, {Shared(Put("d", 3))}, {Del("d", 3), Put("e", 3)}, {}, ""},
       Shared(Put("e", 3)),
       "On detected conflict transfering shared flag on winning side: "},
  };
  for (const Named& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh capture for each case, made before Run(), keeps the lines of earlier cases out of
    // the count.
    LogCapture log("Conflicts.FileSystem");
    Run(c.run);
    // The winner is built anew, so the match needs two builds of one operation to print the same
    // text. In the last case the winner is on neither side: their put of "e" is unshared, and the
    // shared flag comes from our put of "d".
    const std::string text = KeyValueUpdateToString(Update(c.winner));
    // Pins the start of the text form itself; without this, a change of form in both the log and
    // the expected text would go unnoticed.
    EXPECT_EQ(text.rfind("KeyValueUpdate2(", 0), 0u) << text;
    EXPECT_EQ(log.Count(c.prefix + text), 1) << log.Joined();
  }
}

TEST_F(FileSystemConflictsTest, TheSharedFlagOfEitherSideSurvivesAnIncidentalConflict) {
  // Only our side is shared, while it is their value that wins an incidental conflict, so the flag
  // survives only if the resolution carries it over.
  Run({"", {}, {Shared(Put("a", 1))}, {Put("a", 1)}, {}, ""});
  const MutableBufferPair range = helper().MakeChildrenRange(dir_);
  auto found = ours_.Get().GetIterator(
      KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
  // "a" is the only entry in the directory, so the first record found is the one to look at. The
  // flag is read from the stored value because a Listing holds just names and ids.
  ASSERT_TRUE(found->IsValid());
  EXPECT_TRUE(helper().Fwd().IsShared(found->GetValue()));
}

TEST_F(FileSystemConflictsTest, AConflictOnAnotherKindOfKeyIsLeftToTheNextStrategy) {
  TransactionUpdates ours = Updates({Put("a", 1)});
  TransactionUpdates theirs = Updates({Put("a", 2)});
  KeyValueUpdate attribute;
  // The key starts with the prefix of the same directory, yet is not an entry key, so the filter
  // has to look past the directory to tell them apart.
  attribute.key = Tuple(helper().MakeDirPrefix(dir_));
  attribute.key.SetCompact(2, TupleElement(uint8_t{10}));
  attribute.key.AppendCompact(TupleElement("name"));
  attribute.value = MakeTuple("x");
  // With the attribute on both sides the provider holds two conflicts, one on "a" that the
  // strategy could settle and one it does not serve. The result must be empty as a whole, not a
  // partial resolution of "a".
  ours.push_back(attribute);
  theirs.push_back(attribute);
  EXPECT_TRUE(records_.Strategy().ResolveConflict(Provider(ours, theirs)).empty());
  EXPECT_FALSE(records_.Strategy().GetKeyFilter()(attribute.key));
  EXPECT_TRUE(records_.Strategy().GetKeyFilter()(ours.front().key));
}

TEST_F(FileSystemConflictsTest, ARecordWhoseNameDoesNotMatchItsKeyEndsTheResolution) {
  KeyValueUpdate ours = Update(Put("a", 1));
  // The same nonce (the first 8 bytes of the name hash), so everything
  // decrypts, but a name hash the name does not have.
  MutableBuffer hash;
  helper().ParseChildKey(ours.key, nullptr, &hash);
  std::string tampered(hash.Data(), hash.Size());
  // Flipping one bit of the last byte leaves the leading nonce bytes as they were, so only the
  // comparison of the name with its hash can fail.
  tampered.back() = static_cast<char>(tampered.back() ^ 1);
  ours.key = helper().MakeChildKey(dir_, MemRange(tampered.data(), tampered.size()));
  KeyValueUpdate theirs = Update(Put("a", 2));
  // Both sides need the same altered key, or Provider() would find no conflict and the records
  // would not be paired.
  theirs.key = ours.key;
  const Thrown thrown =
      ThrownBy<CryptoException>([&] { records_.Strategy().ResolveConflict(Provider({ours}, {theirs})); });
  EXPECT_TRUE(thrown.wrapped);
  EXPECT_EQ(thrown.message, "HMAC mismatch.");
}

TEST_F(FileSystemConflictsTest, TheRenamedRecordIsWhatTheManagersWriterWritesUnderThatName) {
  const std::vector<std::pair<FsEntry::Type, std::optional<std::string>>> kinds = {
      {FsEntry::Type::File, std::nullopt}, {FsEntry::Type::Dir, std::nullopt}, {FsEntry::Type::Link, "../Target"}};
  // Incremented before use, so the three kinds get the ids 51, 52 and 53. The names repeat in one
  // directory, so each round replaces the records of the round before.
  uint64_t counter = 50;
  for (const auto& [type, target] : kinds) {
    MetadataTest::TestEntry written;
    written.fileId = Id(++counter);
    written.linkId = ConflictTest::LinkOf(written.fileId);
    written.type = type;
    written.keys = MakeEntryKeys(type, kelsum_.Context());
    const Tuple key = kelsum_.Put(dir_, "Old Name", written, target);
    // A range whose ends are the same key selects that single record.
    auto found = kelsum_.Store().Store().GetIterator(
        KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    ASSERT_TRUE(found->IsValid());
    const ConflictEntry entry = records_.Strategy().ParseEntryKeyValue(found->GetKey(), found->GetValue());
    EXPECT_EQ(entry.name, "Old Name");
    EXPECT_EQ(entry.parent, dir_);
    EXPECT_EQ(entry.link, written.linkId);
    EXPECT_EQ(entry.entry, written.fileId);
    EXPECT_EQ(entry.type, type);
    EXPECT_EQ(entry.linkTarget, target.value_or(""));
    EXPECT_TRUE(entry.entryKey == written.keys.entryKey);

    // Byte for byte the record the writer makes for the entry under the new
    // name: same keys, same identifiers, every wrapping under the new nonce.
    const auto [renamedKey, renamedValue] = records_.Strategy().MakeEntryUnderName(entry, "New Name");
    // The writer stores the new name only after the strategy has built its record, so the strategy
    // cannot have copied it from the store.
    const Tuple expectedKey = kelsum_.Put(dir_, "New Name", written, target);
    found = kelsum_.Store().Store().GetIterator(
        KeyRangeQuery(TupleRange(expectedKey.GetRange(), expectedKey.GetRange()), kNoSnapshotId));
    ASSERT_TRUE(found->IsValid());
    EXPECT_EQ(ConstTuple::Compare(renamedKey, expectedKey, true), 0);
    // The strings are built with explicit sizes, because record bytes may include zeros that would
    // cut a plain C string short.
    EXPECT_EQ(std::string(renamedValue.Data(), renamedValue.DataSize()),
              std::string(found->GetValue().Data(), found->GetValue().DataSize()))
        << FsEntry::TypeToString(type);
  }
}

/// A remote update as the store's notifier hands it over.
std::shared_ptr<MetaStoreRemoteUpdate> Remote(const KeyValueUpdate& update, std::optional<Tuple> previous = {}) {
  // A delete leaves the value unset, so the record it removed can only travel as previousValue. A
  // put without a previous value stands for a key that held nothing before.
  auto remote = std::make_shared<MetaStoreRemoteUpdate>();
  remote->operation = update.operation == KeyStoreOperation::Put ? UpdateOperation::Put : UpdateOperation::Delete;
  remote->key = update.key;
  if (update.operation == KeyStoreOperation::Put) {
    remote->value = update.value;
  }
  remote->previousValue = std::move(previous);
  return remote;
}

TEST_F(FileSystemConflictsTest, ARemoteMoveThatClosesALoopIsTakenBackBesideANameTakenSince) {
  // The kelsum's own store, whose records the context resolves keys over.
  MetaStore& store = kelsum_.Store().Store();
  // Each call is one transaction, so a move is given as its delete and its put together.
  const auto commit = [&](const TransactionUpdates& updates) {
    auto batch = store.CreateWriteBatch();
    for (const KeyValueUpdate& update : updates) {
      if (update.operation == KeyStoreOperation::Put) {
        batch->Put(update.key, update.value);
      } else {
        batch->Delete(update.key);
      }
    }
    store.Commit(batch);
  };
  const auto list = [&](const FileId& directory) {
    Listing listing;
    const MutableBufferPair range = helper().MakeChildrenRange(directory);
    auto found =
        store.GetIterator(KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
    for (; found->IsValid(); found->MoveNext()) {
      const ConflictEntry entry = records_.Strategy().ParseEntryKeyValue(found->GetKey(), found->GetValue());
      listing.emplace(entry.name, entry.entry.GetCounter());
    }
    return listing;
  };
  const auto dirRecord = [&](const FileId& parent, const std::string& name, uint64_t id,
                             KeyStoreOperation operation = KeyStoreOperation::Put) {
    KeyValueUpdate update = records_.Entry(parent, name, Id(id), FsEntry::Type::Dir, false, "");
    update.operation = operation;
    return update;
  };
  // Directories are named by the links of entries 30 and 31, which stay the same when an entry
  // moves. Moving a directory therefore takes its children along without touching their records.
  const LinkId left = ConflictTest::LinkOf(Id(30));
  const LinkId right = ConflictTest::LinkOf(Id(31));
  const KeyValueUpdate leftGone = dirRecord(dir_, "left", 30, KeyStoreOperation::Delete);
  const KeyValueUpdate keepGone = dirRecord(dir_, "keep", 32, KeyStoreOperation::Delete);
  commit({dirRecord(dir_, "left", 30), dirRecord(dir_, "right", 31), dirRecord(dir_, "keep", 32)});
  const KeyValueUpdate leftInRight = dirRecord(right, "left", 30);
  const KeyValueUpdate keepInLeft = dirRecord(left, "keep", 32);
  // Our move of right into left, then theirs of left into right, and a new
  // entry under the name left had; then theirs of keep into left, which
  // closes no loop.
  commit({dirRecord(dir_, "right", 31, KeyStoreOperation::Delete), dirRecord(left, "right", 31)});
  commit({leftGone, leftInRight});
  // Entry 40 takes the name "left" in dir_, so the take-back cannot simply restore the old record
  // there.
  commit({Update(Put("left", 40))});
  // At this point dir_ holds only "left" as 40. Directory 30 holds 31 and 32, and directory 31
  // holds 30, so 30 and 31 are a loop that is not reachable from dir_.
  commit({keepGone, keepInLeft});

  LogCapture log("Conflicts.FileSystem");
  MoveCycleGuard guard(records_.Strategy(), store);
  // The result counts the moves taken back. The chain above 30 already loops when this is asked,
  // but 32 is not on it, so the move of 32 must stand and the walk must still come to an end.
  EXPECT_EQ(guard.OnRemoteTransaction({Remote(keepGone, keepGone.value), Remote(keepInLeft)}), 0u);
  // From the new parent 31 the way up leads to 30, the directory that moved, so this move closes
  // the loop and is undone.
  EXPECT_EQ(guard.OnRemoteTransaction({Remote(leftGone, leftGone.value), Remote(leftInRight)}), 1u);
  EXPECT_EQ(log.Count("Took back the move of a directory into its own subtree: "), 1) << log.Joined();

  const Listing top = list(dir_);
  // Entry 30 returns to dir_ beside entry 40 under a suffixed name, and entry 40 keeps "left".
  EXPECT_EQ(top.count("left_conflicted"), 1u) << ::testing::PrintToString(top);
  EXPECT_EQ(top.at("left"), 40u);
  EXPECT_EQ(top.at("left_conflicted"), 30u);
  // Directory 30 still holds both children: our earlier move of 31 into it is kept, and only the
  // remote move is undone.
  EXPECT_EQ(list(left), (Listing{{"keep", 32}, {"right", 31}}));
  EXPECT_EQ(list(right), Listing{});

  // A directory put under its own link is a loop of one.
  const LinkId keep = ConflictTest::LinkOf(Id(32));
  // The delete must carry the key under left, where the entry stands now, not the one under dir_
  // it had at first.
  KeyValueUpdate keepLeavesLeft = keepInLeft;
  keepLeavesLeft.operation = KeyStoreOperation::Delete;
  const KeyValueUpdate keepInItself = dirRecord(keep, "keep", 32);
  commit({keepLeavesLeft, keepInItself});
  // The new parent is the moved directory's own link, so the loop shows at the first step up. The
  // name "keep" is still free in left, so the entry returns there without a suffix.
  EXPECT_EQ(guard.OnRemoteTransaction({Remote(keepLeavesLeft, keepInLeft.value), Remote(keepInItself)}), 1u);
  EXPECT_EQ(list(left), (Listing{{"keep", 32}, {"right", 31}}));
  EXPECT_EQ(list(keep), Listing{});
}

TEST(TransactionShapes, EachMixOfUpdatesHasItsShapeAndEachPairItsKind) {
  // The updates have an operation but no key or value, so the shape must follow from the
  // operations alone.
  const auto shape = [](std::vector<KeyStoreOperation> operations) {
    TransactionUpdates updates;
    for (KeyStoreOperation operation : operations) {
      KeyValueUpdate update;
      update.operation = operation;
      updates.push_back(update);
    }
    return GetTransactionShape(updates);
  };
  using O = KeyStoreOperation;
  using S = TransactionShape;
  EXPECT_EQ(shape({}), S::None);
  EXPECT_EQ(shape({O::Put}), S::Put);
  EXPECT_EQ(shape({O::Delete}), S::Delete);
  // A move is exactly one put and one delete, in either order.
  EXPECT_EQ(shape({O::Put, O::Delete}), S::Move);
  EXPECT_EQ(shape({O::Delete, O::Put}), S::Move);
  // Two puts have no shape of their own, which is why the table's case with two puts on our side
  // ends in the default rule.
  EXPECT_EQ(shape({O::Put, O::Put}), S::None);
  EXPECT_EQ(shape({O::Delete, O::Delete}), S::None);
  EXPECT_EQ(shape({O::Put, O::Delete, O::Delete}), S::None);

  // All nine pairs of put, delete and move are listed, with mixed pairs in both orders, since the
  // kind does not depend on which side did what. A pair with a shapeless side is Other.
  const std::vector<std::tuple<S, S, ConflictKind>> kinds = {
      {S::Put, S::Put, ConflictKind::PutPut},
      {S::Put, S::Move, ConflictKind::MovePut},
      {S::Move, S::Put, ConflictKind::MovePut},
      {S::Put, S::Delete, ConflictKind::PutDelete},
      {S::Delete, S::Put, ConflictKind::PutDelete},
      {S::Move, S::Move, ConflictKind::MoveMove},
      {S::Move, S::Delete, ConflictKind::MoveDelete},
      {S::Delete, S::Move, ConflictKind::MoveDelete},
      {S::Delete, S::Delete, ConflictKind::DeleteDelete},
      {S::None, S::Put, ConflictKind::Other},
      {S::Move, S::None, ConflictKind::Other},
      {S::None, S::None, ConflictKind::Other},
  };
  for (const auto& [ours, theirs, kind] : kinds) {
    EXPECT_EQ(GetConflictKind(ours, theirs), kind) << static_cast<int>(ours) << "/" << static_cast<int>(theirs);
  }
}

}  // namespace
