// The conflict strategy of the path records of kelsums below V4, over records
// sealed for real with a crypto context of that format (one share of the
// root) and conflicts handed over by the metadata store's own provider: the
// incidental case takes their value, a name taken by two entries renames ours,
// and otherwise the side that deleted an entry wins whole.
#include "Metadata/V3/FileSystemConflicts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Crypto/AESCrypto.h"
#include "MetaStore/Common/ConflictResolver.h"
#include "Metadata/FsCryptoContext.h"
#include "Metadata/KvHelpers/V3/PathKvHelper.h"
#include "Metadata/V3/PathKvHelperWrapper.h"
#include "ThrownBy.h"

using V3::PathKvHelper;

namespace {

// Only the first byte is set, so different values of n give different ids. Zero would give the nil
// uuid, and the tests start from 1.
boost::uuids::uuid Share(uint8_t n) {
  boost::uuids::uuid id{};
  id.data[0] = n;
  return id;
}

// The members form a chain: the path helper is built from the context and the strategy from the
// path helper. They are declared in that order, so they are destroyed in reverse and each goes
// before the one it was built from.
class V3FileSystemConflictsTest : public ::testing::Test {
 protected:
  V3FileSystemConflictsTest() {
    const AESCrypto cipher;
    ShareAccess root;
    root.rootId = FileId::Root();
    root.name = std::string("root");
    root.principals.push_back({{1}, Permissions{1, 2}});
    root.access.fwdKey = cipher.GenerateKey();
    root.access.permissions = Permissions{1, 2};
    context_ = std::make_unique<FsCryptoContext>(ShareAccessList{root}, std::make_unique<AESCrypto>(), 64,
                                                 KelsumVersion::V3);
    paths_ = std::make_unique<V3::PathKvHelperWrapper>(*context_);
    strategy_ = std::make_unique<V3::FileSystemConflicts>(*paths_);
  }

  // The node part of the id is fixed at 7, so the counter alone tells entries apart: 10 and 20 are
  // two entries. The key is generated on each call, so a second call with the same counter would
  // give the same id with another key; tests that need one entry must reuse the returned value.
  EntryKey NewEntry(uint64_t counter, FsEntry::Type type = FsEntry::Type::File) {
    EntryKey entry;
    entry.fileId = FileId(counter, 7);
    entry.linkId = LinkId(entry.fileId);
    entry.type = type;
    entry.key = context_->GenerateKey();
    return entry;
  }
  // The key comes from the parent and the name, the value from the entry. Two entries of one name
  // therefore collide on this key, whatever their ids.
  KeyValueUpdate Fwd(const EntryKey& entry, const std::string& name) const {
    return Put(paths_->MakeFwdKey(FileId::Root(), name), paths_->MakeFwdValue(FileId::Root(), name, entry));
  }
  // The key holds the entry's id alone. A changed name or share list stays under the same key, so
  // two sides that touch one entry always meet here.
  KeyValueUpdate Bwd(const EntryKey& entry, const std::string& name,
                     const std::vector<boost::uuids::uuid>& shares = {}) const {
    return Put(PathKvHelper::MakeIdKeyTuple(entry.fileId),
               paths_->MakeBwdValue(entry, FileId::Root(), name, shares));
  }
  // The version is deliberately not nil: Shape expects nil ones, so an update that kept its
  // incoming version would fail there.
  static KeyValueUpdate Put(const Tuple& key, const Tuple& value) {
    return {KeyStoreOperation::Put, key, value, Version(3, 9)};
  }
  static KeyValueUpdate Deleted(const KeyValueUpdate& update) {
    return {KeyStoreOperation::Delete, update.key, Tuple(), Version(3, 9)};
  }

  /// The conflicts as the metadata store finds them: each key both sides
  /// wrote, in their order.
  static ConflictResolver Provider(const TransactionUpdates& ours, const TransactionUpdates& theirs) {
    TransactionConflicts conflicts;
    // Their updates drive the outer loop, which gives the conflicts their order. Keys are
    // compared, not values, so a delete on one side pairs with a put on the other.
    for (const KeyValueUpdate& their : theirs) {
      for (const KeyValueUpdate& our : ours) {
        if (ConstTuple::Compare(our.key, their.key, true) == 0) {
          conflicts.emplace_back(our, their);
        }
      }
    }
    ConflictResolver provider;
    provider.SetConflicts(std::move(conflicts));
    // The arguments are const and the tests compare results with them afterwards, so copies are
    // moved into the provider.
    TransactionUpdates ourCopy = ours;
    TransactionUpdates theirCopy = theirs;
    provider.SetOurUpdates(std::move(ourCopy));
    provider.SetTheirUpdates(std::move(theirCopy));
    return provider;
  }

  /// Each update as "PUT|DELETE <key>", every version nil.
  static std::vector<std::string> Shape(const TransactionUpdates& updates) {
    std::vector<std::string> shape;
    for (const KeyValueUpdate& update : updates) {
      // This check does not stop the loop: a version that is not nil marks the test as failed, and
      // the full shape is still returned for the caller's comparison.
      EXPECT_TRUE(update.version.IsNil());
      shape.push_back((update.operation == KeyStoreOperation::Put ? "PUT " : "DELETE ") + update.key.ToString());
    }
    return shape;
  }

  std::unique_ptr<FsCryptoContext> context_;
  std::unique_ptr<V3::PathKvHelperWrapper> paths_;
  std::unique_ptr<V3::FileSystemConflicts> strategy_;
};

TEST_F(V3FileSystemConflictsTest, OnlyPathAndAttributeKeysAreHandled) {
  // Both sides write this key, so the provider does hand over a conflict. The empty result shows
  // that the strategy passes over key spaces it does not own, and the filter below must refuse the
  // same key.
  const KeyValueUpdate other = Put(BuildTuple({uint8_t{2}, TupleElement(FileId(1, 7)), uint8_t{20}}), Tuple());
  EXPECT_TRUE(strategy_->ResolveConflict(Provider({other}, {other})).empty());
  const auto filter = strategy_->GetKeyFilter();
  EXPECT_TRUE(filter(PathKvHelper::MakeFwdKey(FileId(1, 7), MemRange("t", 1))));
  EXPECT_TRUE(filter(PathKvHelper::MakeIdKeyTuple(FileId(1, 7))));
  EXPECT_TRUE(filter(PathKvHelper::MakeLinkKey(FileId(1, 7))));
  EXPECT_FALSE(filter(other.key));
  EXPECT_FALSE(filter(BuildTuple({uint8_t{132}, TupleElement(FileId(1, 7))})));
}

TEST_F(V3FileSystemConflictsTest, TheSameRecordWrittenTwiceTakesTheirValue) {
  const EntryKey entry = NewEntry(10);
  // Sealed afresh on each side, the names differing in case only.
  const KeyValueUpdate ours = Bwd(entry, "Report.txt", {Share(1)});
  const KeyValueUpdate theirs = Bwd(entry, "REPORT.TXT", {Share(1)});
  // Sealing must give different bytes here, or the check below for their value could not tell
  // which side was taken.
  ASSERT_NE(ConstTuple::Compare(ours.value, theirs.value, true), 0);
  const auto result = strategy_->ResolveConflict(Provider({ours}, {theirs}));
  ASSERT_EQ(result.size(), 1u);
  ASSERT_EQ(result[0].size(), 1u);
  EXPECT_EQ(ConstTuple::Compare(result[0][0].value, theirs.value, true), 0);
  EXPECT_EQ(Shape(result[0]), std::vector<std::string>{"PUT " + theirs.key.ToString()});

  // Different shares are a real conflict: no delete on either side, theirs
  // wins whole.
  const KeyValueUpdate changed = Bwd(entry, "Report.txt", {Share(2)});
  const auto other = strategy_->ResolveConflict(Provider({ours}, {changed}));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(Shape(other[0]),
            (std::vector<std::string>{"DELETE " + ours.key.ToString(), "PUT " + ours.key.ToString()}));
  EXPECT_EQ(ConstTuple::Compare(other[0][1].value, changed.value, true), 0);
}

TEST_F(V3FileSystemConflictsTest, TwoEntriesOfOneNameKeepTheirsAndRenameOurs) {
  const EntryKey mine = NewEntry(10);
  const EntryKey yours = NewEntry(20);
  // Only the forward keys collide. The backward keys come from the ids 10 and 20 and differ, so
  // the provider reports a single conflict, the case in which a rename is tried.
  const TransactionUpdates ours = {Fwd(mine, "a.txt"), Bwd(mine, "a.txt", {Share(4)})};
  const TransactionUpdates theirs = {Fwd(yours, "a.txt"), Bwd(yours, "a.txt")};
  const auto result = strategy_->ResolveConflict(Provider(ours, theirs));
  ASSERT_EQ(result.size(), 1u);
  const TransactionUpdates& updates = result[0];
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_EQ(Shape(updates),
            (std::vector<std::string>{"PUT " + theirs[0].key.ToString(),
                                      "PUT " + paths_->MakeFwdKey(FileId::Root(), "a.txt_conflicted").ToString(),
                                      "PUT " + theirs[1].key.ToString(), "PUT " + ours[1].key.ToString()}));
  EXPECT_EQ(ConstTuple::Compare(updates[0].value, theirs[0].value, true), 0);
  FileId parent;
  std::string name;
  EntryKey renamed;
  // The shape compares keys only. Opening the values shows that the new name was sealed into our
  // records while the id, key and shares stayed ours.
  paths_->ParseFwdKeyValue(updates[1].key, updates[1].value, &parent, &name, &renamed);
  EXPECT_EQ(name, "a.txt_conflicted");
  EXPECT_EQ(renamed.fileId, mine.fileId);
  std::vector<boost::uuids::uuid> shares;
  paths_->ParseBwdKeyValue(updates[3].key, updates[3].value, &renamed, &parent, &name, &shares);
  EXPECT_EQ(name, "a.txt_conflicted");
  EXPECT_EQ(renamed.key, mine.key);
  EXPECT_EQ(shares, std::vector<boost::uuids::uuid>{Share(4)});

  // Without our backward record the rename cannot be made.
  const Thrown thrown =
      ThrownBy<ConflictException>([&] { strategy_->ResolveConflict(Provider({ours[0]}, theirs)); });
  EXPECT_EQ(thrown.message, "Unsupported conflict in the path manager.");
}

TEST_F(V3FileSystemConflictsTest, OtherwiseTheSideThatDeletedAnEntryWinsWhole) {
  const EntryKey entry = NewEntry(10);
  const KeyValueUpdate fwd = Fwd(entry, "f");
  const KeyValueUpdate bwd = Bwd(entry, "f");
  const TransactionUpdates deleting = {Deleted(fwd), Deleted(bwd)};
  const TransactionUpdates sharing = {Fwd(entry, "f"), Bwd(entry, "f", {Share(1)})};
  // The name differs in case only, so its forward record has the same key as the one for "f" and
  // the two sides still conflict on it.
  const TransactionUpdates renaming = {Fwd(entry, "F"), Bwd(entry, "f", {Share(2)})};
  const EntryKey other = NewEntry(20);
  // Entry 20 takes the name while entry 10's backward record gets another share, so this side
  // conflicts with the sharing one on both keys.
  const TransactionUpdates otherTakesName = {Fwd(other, "f"), Bwd(entry, "f", {Share(3)})};
  const std::string f = fwd.key.ToString();
  const std::string b = bwd.key.ToString();
  struct Case {
    std::string name;
    TransactionUpdates ours;
    TransactionUpdates theirs;
    std::vector<std::string> shape;
    // Points at one of the update lists above, which must outlive the cases.
    const TransactionUpdates* winner;
  };
  // The expected shapes read as deletes of the losing side's keys followed by the winner's
  // updates. With "ours deletes", sharing loses, so f and b are deleted for it, and the two
  // deletes of the winner follow. "nobody deletes" has a fifth update in front: the forward
  // conflict, settled on its own as their put.
  const std::vector<Case> cases = {
      {"ours deletes", deleting, sharing, {"DELETE " + f, "DELETE " + b, "DELETE " + f, "DELETE " + b}, &deleting},
      {"theirs deletes", sharing, deleting, {"DELETE " + f, "DELETE " + b, "DELETE " + f, "DELETE " + b}, &deleting},
      // The forward records name the same entry (taken as theirs); the
      // backward conflict remains, is no name conflict, and theirs wins.
      {"nobody deletes",
       sharing,
       renaming,
       {"PUT " + f, "DELETE " + f, "DELETE " + b, "PUT " + f, "PUT " + b},
       &renaming},
      // Two real conflicts, one of them a name taken by another entry: no
      // rename is tried, theirs wins.
      {"two conflicts remain",
       sharing,
       otherTakesName,
       {"DELETE " + f, "DELETE " + b, "PUT " + f, "PUT " + b},
       &otherTakesName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = strategy_->ResolveConflict(Provider(c.ours, c.theirs));
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(Shape(result[0]), c.shape);
    // The winner's updates come last, as they were.
    const size_t n = c.winner->size();
    // Stops before the subtraction below, which is unsigned and would wrap if the result were
    // shorter than the winner's list.
    ASSERT_GE(result[0].size(), n);
    for (size_t i = 0; i < n; ++i) {
      // Counts from the end: with 5 updates and a winner of 2, the indexes are 3 and 4.
      EXPECT_EQ(result[0][result[0].size() - n + i].operation, (*c.winner)[i].operation);
      EXPECT_EQ(ConstTuple::Compare(result[0][result[0].size() - n + i].value, (*c.winner)[i].value, true), 0);
    }
  }
}

}  // namespace
