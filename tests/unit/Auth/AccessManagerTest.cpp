// The access manager over a client's real metadata store (LMDB, the
// authorisation index registered as the metadata services host does) with
// real RSA key pairs: grants to users and groups, the merge of a member's
// shares, changes, revocations, the queries over every entry, and what the
// data file holds of a share.
#include "FileSystem/Auth/AccessManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Auth/AccessValueCrypto.h"
#include "FileSystem/Auth/AuthIndexBuilder.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "LogCapture.h"
#include "MetadataTestSupport.h"

namespace {

using Auth::PrincipalId;

// The seed becomes the upper hex digit: Id(1) is 10 to 1f and Id(2) is 20 to 2f. The ids therefore
// sort by seed, and expectations about key order rely on that.
PrincipalId Id(uint8_t seed) {
  PrincipalId id{};
  for (size_t i = 0; i < id.size(); ++i) {
    id.data[i] = static_cast<uint8_t>(seed * 16 + i);
  }
  return id;
}

const PrincipalId kUser = Id(1);
const PrincipalId kGroup = Id(2);
const PrincipalId kOtherGroup = Id(3);
const PrincipalId kStranger = Id(4);

const Permissions kRead{Permission::Read};
const Permissions kWrite{Permission::Write};
const Permissions kReadWrite{Permission::Read, Permission::Write};

// The crypto the session holds: a key pair per principal, answered as the
// user session answers (principals without crypto left out). `answer`, when
// set, replaces the answer of GetPrincipalCryptos.
class SessionCryptos final : public Auth::UserCryptoProvider {
 public:
  Auth::PrincipalCryptoList GetPrincipalCryptos(const std::vector<PrincipalId>& ids) override {
    // Noted before anything is answered, so requests also holds the calls that `answer` serves.
    requests.push_back(ids);
    if (answer) {
      return answer(ids);
    }
    Auth::PrincipalCryptoList list;
    for (const PrincipalId& id : ids) {
      // An id without a pair is left out rather than returned with a null pointer, so the list can
      // be shorter than the request.
      if (const auto crypto = keys.find(id); crypto != keys.end()) {
        list.emplace_back(id, crypto->second);
      }
    }
    return list;
  }
  std::shared_ptr<RSACryptoBase> GetRootUserCrypto(const PrincipalId& id) const override {
    // Counted so that a test can tell whether the manager asked for this crypto at all.
    ++rootRequests;
    return keys.at(id);
  }

  // Filled with a copy of the suite's pairs, so a test may erase or exchange one here without
  // disturbing the tests after it.
  std::map<PrincipalId, std::shared_ptr<RSACryptoBase>> keys;
  std::function<Auth::PrincipalCryptoList(const std::vector<PrincipalId>&)> answer;
  std::vector<std::vector<PrincipalId>> requests;
  mutable int rootRequests = 0;
};

// The metadata store as the manager sees it, counting the batches made and
// committed so that a test can tell an own batch from none.
class CountingStore final : public TupleKeyStore {
 public:
  // The store is borrowed. Batches made or committed directly on it are not counted, which lets a
  // test play the caller without changing the numbers it checks.
  explicit CountingStore(TupleKeyStore& store) : store_(store) {}
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override {
    ++created;
    return store_.CreateWriteBatch();
  }
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override {
    ++commits;
    // The size has to be read before the batch is moved into the store.
    lastCommitSize = batch->GetSize();
    store_.Commit(std::move(batch));
  }
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    return store_.GetIterator(query);
  }
  void Flush() override { store_.Flush(); }

  mutable int created = 0;
  int commits = 0;
  size_t lastCommitSize = 0;

 private:
  TupleKeyStore& store_;
};

class AccessManagerTest : public ::testing::Test {
 protected:
  // Making RSA key pairs is slow, so one pair per principal is made for the whole suite and shared
  // by its tests.
  static void SetUpTestSuite() {
    for (const PrincipalId& id : {kUser, kGroup, kOtherGroup, kStranger}) {
      Keys()[id] = CreateRSACryptoHelperWithNewKey(KelsumVersion::V11);
    }
  }
  static void TearDownTestSuite() { Keys().clear(); }
  // A static inside the function is created at its first use, so it does not depend on the order
  // in which globals are initialised.
  static std::map<PrincipalId, std::shared_ptr<RSACryptoBase>>& Keys() {
    static std::map<PrincipalId, std::shared_ptr<RSACryptoBase>> keys;
    return keys;
  }

  AccessManagerTest() {
    // Registered before the first grant, because the store derives index entries while records are
    // committed; queries by directory find their holders through them.
    store_.Store().RegisterIndex(Auth::AuthIndexBuilder::GetBuilderFunc());
    cryptos_.keys = Keys();
    // The manager gets the counting wrapper and not the store, so that its batches and commits
    // show up in the counters.
    manager_ = std::make_unique<Auth::AccessManager>(cryptos_, counting_);
  }
  ~AccessManagerTest() override { manager_.reset(); }

  static ShareAccess Share(const FileId& directory, std::optional<std::string> name, const std::string& key,
                           const Permissions& permissions, std::optional<std::string> secondKey = std::nullopt) {
    ShareAccess share;
    share.rootId = directory;
    share.name = std::move(name);
    // Taken as a C string, so the key texts used in these tests must not contain a zero byte.
    share.access.fwdKey = SecureString(key.c_str());
    if (secondKey) {
      share.access.bwdKey = SecureString(secondKey->c_str());
    }
    share.access.permissions = permissions;
    return share;
  }

  // Without a batch from the caller the manager makes and commits its own, so the entry is stored
  // when this returns.
  void Grant(const PrincipalId& principal, const ShareAccess& share) {
    manager_->PutAccessEntry(principal, share, nullptr);
  }

  // Every key under the range, as texts.
  std::vector<std::string> KeysIn(const Auth::KeyRangeBytes& range) {
    std::vector<std::string> keys;
    // Reads the store directly, past the counting wrapper and the manager, in key order. What it
    // returns is what is stored, whatever the manager would say about it.
    auto it = store_.Store().GetIterator(
        KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
    for (; it->IsValid(); it->MoveNext()) {
      keys.push_back(it->GetKey().ToString());
    }
    return keys;
  }
  std::vector<std::string> Entries() { return KeysIn(manager_->GetKeyHelper().EntriesRange()); }

  // The user's shares through the user and its group, in that order.
  ShareAccessList MemberShares(std::vector<PrincipalId> principals = {kUser, kGroup}) {
    Auth::PrincipalCryptoRefs refs;
    for (const PrincipalId& id : principals) {
      refs.emplace_back(id, Keys().at(id).get());
    }
    return Auth::MergePrincipalsAccess(refs, *manager_);
  }

  // A merged share names its principals by plain arrays of sixteen bytes, while the entries use
  // the uuid type.
  static std::array<uint8_t, 16> Bytes(const PrincipalId& id) {
    std::array<uint8_t, 16> bytes{};
    std::copy(id.begin(), id.end(), bytes.begin());
    return bytes;
  }

  // The version is known before the store starts and forgotten after it
  // stopped, as in a client.
  struct KelsumVersionSet {
    KelsumVersionSet() { GetKelsumContext() = KelsumContext(KelsumVersion::V11); }
    ~KelsumVersionSet() { GetKelsumContext() = KelsumContext(); }
  } version_;
  // Members are built from top to bottom and destroyed in reverse. The store therefore has to stay
  // below version_, and the wrapper and the manager below what they refer to.
  MetadataTest::MetadataTestStore store_{KelsumVersion::V11};
  CountingStore counting_{store_.Store()};
  SessionCryptos cryptos_;
  std::unique_ptr<Auth::AccessManager> manager_;
};

// The three directories differ in the counter only, on the same node, so their key order is
// kProjects, kReports, kPrivate.
const FileId kProjects(10, 7);
const FileId kReports(11, 7);
const FileId kPrivate(12, 7);

// kProjects is held by both the user and the group, kReports by the group alone and kPrivate by
// someone who is not asked about. The merge must join the first, pass on the second and leave out
// the third.
TEST_F(AccessManagerTest, AMembersSharesMergeByDirectoryInThePrincipalsOrder) {
  Grant(kUser, Share(kProjects, "Projects", "user-fwd", kRead, "user-bwd"));
  Grant(kGroup, Share(kProjects, "Team projects", "group-fwd", kWrite));
  Grant(kGroup, Share(kReports, std::nullopt, "reports-fwd", kRead));
  Grant(kStranger, Share(kPrivate, "Private", "private-fwd", kReadWrite));

  const ShareAccessList shares = MemberShares({kUser, kGroup});
  ASSERT_EQ(shares.size(), 2u);
  const ShareAccess& projects = shares[0];
  EXPECT_EQ(projects.rootId, kProjects);
  // Only the permissions are joined: read from the user and write from the group give both. Name
  // and keys are taken whole from the first entry, so a share never mixes the keys of two entries.
  EXPECT_EQ(projects.access.permissions, kReadWrite) << "the union of the user's and the group's";
  ASSERT_EQ(projects.principals.size(), 2u);
  EXPECT_EQ(projects.principals[0].principalId, Bytes(kUser));
  EXPECT_EQ(projects.principals[0].permissions, kRead);
  EXPECT_EQ(projects.principals[1].principalId, Bytes(kGroup));
  EXPECT_EQ(projects.principals[1].permissions, kWrite);
  EXPECT_EQ(projects.name, std::optional<std::string>("Projects")) << "the first entry's name";
  EXPECT_EQ(projects.access.fwdKey, SecureString("user-fwd"));
  EXPECT_EQ(projects.access.bwdKey, std::optional<SecureString>(SecureString("user-bwd")));
  EXPECT_FALSE(projects.access.insideAuditDir.has_value());

  const ShareAccess& reports = shares[1];
  EXPECT_EQ(reports.rootId, kReports);
  EXPECT_EQ(reports.name, std::nullopt) << "an entry stored without a name has none";
  EXPECT_EQ(reports.access.permissions, kRead);
  EXPECT_FALSE(reports.access.bwdKey.has_value());

  // Through the group first, the group's entry makes the share.
  const ShareAccessList groupFirst = MemberShares({kGroup, kUser});
  ASSERT_EQ(groupFirst.size(), 2u);
  EXPECT_EQ(groupFirst[0].rootId, kProjects);
  EXPECT_EQ(groupFirst[0].name, std::optional<std::string>("Team projects"));
  EXPECT_EQ(groupFirst[0].access.fwdKey, SecureString("group-fwd"));
  // The group's entry has no second key, and the one of the user's entry is not filled in for it.
  EXPECT_FALSE(groupFirst[0].access.bwdKey.has_value());
  EXPECT_EQ(groupFirst[0].principals[0].principalId, Bytes(kGroup));
  EXPECT_EQ(groupFirst[0].access.permissions, kReadWrite);

  // Leaving the group leaves the user's own share only.
  const ShareAccessList alone = MemberShares({kUser});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].access.permissions, kRead);
  // So does a group the session holds no crypto for.
  const ShareAccessList withoutCrypto =
      Auth::MergePrincipalsAccess({{kUser, Keys().at(kUser).get()}, {kGroup, nullptr}}, *manager_);
  ASSERT_EQ(withoutCrypto.size(), 1u);
  EXPECT_EQ(withoutCrypto[0].principals.size(), 1u);
}

TEST_F(AccessManagerTest, AValueOpensOnlyWithItsPrincipalsKey) {
  Grant(kGroup, Share(kProjects, "Team projects", "group-fwd", kWrite));
  // The right key opens the entry, so the failures below come from the key and not from the value.
  EXPECT_EQ(manager_->ListShares(kGroup, *Keys().at(kGroup)).size(), 1u);

  LogCapture capture("AccessManager");
  // ListShares uses the crypto it is given, whereas GetPrincipalShares further down asks the
  // session for it. The first leaves the report to its caller, the second logs a warning before it
  // throws.
  EXPECT_THROW((void)manager_->ListShares(kGroup, *Keys().at(kUser)), CryptoException);
  EXPECT_EQ(capture.Count("Failed to decrypt"), 0) << "the caller's own crypto fails without a warning";

  // A session whose crypto for the group is wrong fails the visit, naming
  // the entry's key only.
  cryptos_.keys[kGroup] = Keys().at(kStranger);
  EXPECT_THROW((void)manager_->GetPrincipalShares(kGroup), CryptoException);
  const Tuple key = manager_->GetKeyHelper().MakeAccessEntryKey(kGroup, kProjects);
  EXPECT_EQ(capture.Count(4, "Failed to decrypt share with key: " + key.ToString()), 1) << capture.Joined();
  // The share's name must not reach the log, as only the key of the entry is stored in the clear.
  EXPECT_EQ(capture.Count("Team projects"), 0);
}

TEST_F(AccessManagerTest, AValueThatOpensToNoEntryIsRefusedAsOneThatDoesNotOpen) {
  // Anybody may seal a value for a principal with its public key: what
  // opens is checked before it is read.
  const std::string name = "Crafted";
  const std::string material = "material";
  // A range of bytes becomes a blob element, while the same characters passed as a string become a
  // text element. The cases use both to get the type of the key material wrong. The range points
  // into `material`, which has to outlive it.
  const MemRange bytes(material.data(), material.size());
  struct Case {
    const char* name;
    Tuple plain;
    bool readable;
  };
  Tuple noTuple;
  noTuple.Append(TupleElement(uint8_t{1}));
  // Behind one whole element comes a text that claims 0xFFFF bytes but has a single one. The
  // explicit length 4 is the kind byte, the two length bytes and the S.
  const std::string broken = std::string(noTuple.Data(), noTuple.DataSize()) + std::string("\x01\xff\xffS", 4);
  const std::vector<Case> cases = {
      {"a well-formed value", BuildTuple({uint8_t{1}, TupleElement(name), TupleElement(bytes), uint64_t{2}}), true},
      {"bytes that are no tuple", Tuple(ConstTuple(broken)), false},
      {"three elements", BuildTuple({uint8_t{1}, TupleElement(name), TupleElement(bytes)}), false},
      {"a number for the name", BuildTuple({uint8_t{1}, uint8_t{5}, TupleElement(bytes), uint64_t{2}}), false},
      {"a text for the key material",
       BuildTuple({uint8_t{1}, TupleElement(name), TupleElement(material), uint64_t{2}}), false},
      {"a text for the permissions",
       BuildTuple({uint8_t{1}, TupleElement(name), TupleElement(bytes), TupleElement(name)}), false},
      {"a number as further key material",
       BuildTuple({uint8_t{1}, TupleElement(name), TupleElement(bytes), uint64_t{2}, uint64_t{3}}), false},
  };
  const Tuple key = manager_->GetKeyHelper().MakeAccessEntryKey(kGroup, kProjects);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = store_.Store().CreateWriteBatch();
    // Written straight to the store, past the manager, which would build a proper value. It is
    // sealed with the group's real key, so decryption succeeds and the refusal has to come from
    // the check of the contents.
    batch->Put(key, Auth::EncryptAccessValue(*Keys().at(kGroup), c.plain));
    store_.Store().Commit(batch);
    LogCapture capture("AccessManager");
    // The well-formed value takes the same path and is read, so the refusals of the other cases
    // are due to their contents and not to the way they were stored.
    if (c.readable) {
      ASSERT_EQ(manager_->ListShares(kGroup, *Keys().at(kGroup)).size(), 1u);
      EXPECT_EQ(manager_->GetPrincipalShares(kGroup).size(), 1u);
      continue;
    }
    EXPECT_THROW((void)manager_->ListShares(kGroup, *Keys().at(kGroup)), CryptoException);
    // One unreadable entry of the group fails the whole merge; the user's shares are not returned
    // without it.
    EXPECT_THROW((void)MemberShares({kUser, kGroup}), CryptoException);
    EXPECT_THROW((void)manager_->GetPrincipalShares(kGroup), CryptoException);
    // Three calls throw but one warning appears, because the first two are given their crypto by
    // the caller and stay silent.
    EXPECT_EQ(capture.Count(4, "Failed to decrypt share with key: " + key.ToString()), 1) << capture.Joined();
  }
}

TEST_F(AccessManagerTest, TheDataFileHoldsNoShareNameOrKeyInTheClear) {
  const std::string name = "Quarterly-Board-Minutes";
  const std::string key = "fwd-key-material-0123456789abcdef";
  Grant(kGroup, Share(kProjects, name, key, kReadWrite, "bwd-key-material-0123456789abcdef"));
  Grant(kUser, Share(kProjects, name, key, kRead));
  // A rename reads the value, changes it and writes it back, so the new name needs sealing just as
  // the first grant did.
  manager_->RenameShare(kUser, kProjects, "Renamed-Minutes-For-Me");
  // The file is read directly below, so what has been committed must be written out first.
  store_.Store().Flush();

  const std::string bytes = store_.DataFileBytes();
  const Tuple entryKey = manager_->GetKeyHelper().MakeAccessEntryKey(kGroup, kProjects);
  // The keys are stored in the clear: finding one shows that the file holds
  // the entries whose values are looked at.
  ASSERT_NE(bytes.find(std::string(entryKey.Data(), entryKey.DataSize())), std::string::npos);
  for (const std::string& secret :
       {name, std::string("Renamed-Minutes-For-Me"), key, std::string("bwd-key-material-0123456789abcdef")}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(bytes.find(secret), std::string::npos);
  }
}

TEST_F(AccessManagerTest, ASecondGrantChangesOnlyThePermissions) {
  Grant(kUser, Share(kProjects, "Projects", "first-fwd", kRead, "first-bwd"));
  // Everything differs from the first grant: another name, another key, no second key and more
  // permissions. The checks below show that only the permissions are taken over, so a new grant
  // cannot replace the keys of an entry.
  Grant(kUser, Share(kProjects, "Another name", "second-fwd", kReadWrite));
  // Principal and directory make up the key, so a second grant meets the same entry instead of
  // adding another.
  EXPECT_EQ(Entries().size(), 1u);

  const std::vector<Auth::AccessEntry> entries = manager_->ListShares(kUser, *Keys().at(kUser));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fileId, kProjects);
  EXPECT_EQ(entries[0].principalId, kUser);
  EXPECT_EQ(entries[0].access.permissions, kReadWrite);
  EXPECT_EQ(entries[0].name, std::optional<std::string>("Projects"));
  EXPECT_EQ(entries[0].access.fwdKey, SecureString("first-fwd"));
  EXPECT_EQ(entries[0].access.bwdKey, std::optional<SecureString>(SecureString("first-bwd")));
}

TEST_F(AccessManagerTest, AGrantWithACallersBatchWaitsForItsCommit) {
  const std::shared_ptr<TupleWriteBatch> batch = store_.Store().CreateWriteBatch();
  // With a batch from the caller the manager only adds to it. The entry is not visible and nothing
  // is committed until the caller does so.
  manager_->PutAccessEntry(kUser, Share(kProjects, "Projects", "fwd", kRead), batch);
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(counting_.commits, 0);
  // Committed on the store itself, so this commit is the test's own and does not show in
  // counting_.
  store_.Store().Commit(batch);
  EXPECT_EQ(Entries().size(), 1u);
  EXPECT_EQ(KeysIn(Auth::AuthIndexFileRange(kProjects)),
            std::vector<std::string>{Auth::MakeAuthIndexKey(kUser, kProjects).ToString()})
      << "the store derives the index entry";
}

TEST_F(AccessManagerTest, RevokingAGrantTwiceFailsTheSecondTimeAndChangesNothing) {
  Grant(kUser, Share(kProjects, "Projects", "fwd", kRead));
  Grant(kUser, Share(kReports, "Reports", "fwd", kRead));
  manager_->RevokeAccess(kUser, kProjects, nullptr);
  const std::vector<std::string> left = Entries();
  EXPECT_EQ(left.size(), 1u);
  // Taken after the first revocation, whose batch is already counted, so that a change can only
  // come from the second.
  const int batches = counting_.created;
  try {
    manager_->RevokeAccess(kUser, kProjects, nullptr);
    ADD_FAILURE() << "revoked twice";
  } catch (const InvalidArgumentException& error) {
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "The principal doesn't have this kind of access!");
  }
  EXPECT_EQ(counting_.created, batches) << "refused before any batch";
  EXPECT_EQ(Entries(), left);
  EXPECT_TRUE(KeysIn(Auth::AuthIndexFileRange(kProjects)).empty()) << "the index entry went with the entry";
}

TEST_F(AccessManagerTest, RevokingAPrincipalDeletesEveryEntryOfItsOnly) {
  Grant(kGroup, Share(kProjects, "Projects", "fwd", kRead));
  Grant(kGroup, Share(kReports, "Reports", "fwd", kRead));
  Grant(kUser, Share(kReports, "Reports", "fwd", kRead));

  const std::shared_ptr<TupleWriteBatch> batch = store_.Store().CreateWriteBatch();
  // The directories come back in key order, counter 10 before 11, and tell the caller which grants
  // the batch will delete.
  EXPECT_EQ(manager_->RevokePrincipalAccess(kGroup, batch), (std::vector<FileId>{kProjects, kReports}));
  // The group's two entries and the user's one are all still there, since the deletions only wait
  // in the batch.
  EXPECT_EQ(Entries().size(), 3u) << "nothing goes before the caller commits";
  store_.Store().Commit(batch);
  EXPECT_EQ(Entries(),
            std::vector<std::string>{manager_->GetKeyHelper().MakeAccessEntryKey(kUser, kReports).ToString()});

  const int commits = counting_.commits;
  // A principal without entries is no error here, unlike in RevokeAccess, which throws for a
  // missing entry before it makes a batch.
  EXPECT_TRUE(manager_->RevokePrincipalAccess(kStranger, nullptr).empty());
  EXPECT_EQ(counting_.commits, commits + 1) << "an own batch is committed even when empty";
  EXPECT_EQ(counting_.lastCommitSize, 0u);
}

TEST_F(AccessManagerTest, RenamingASharesNameIsForOnePrincipalAndKeepsTheKeys) {
  Grant(kUser, Share(kProjects, "Projects", "user-fwd", kRead, "user-bwd"));
  Grant(kGroup, Share(kProjects, "Team projects", "group-fwd", kWrite));
  // A stored name cannot be absent, so no name is kept as the empty text and is read back as
  // nullopt.
  manager_->RenameShare(kUser, kProjects, "");

  const std::vector<Auth::AccessEntry> mine = manager_->ListShares(kUser, *Keys().at(kUser));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].name, std::nullopt) << "the empty text makes it nameless";
  EXPECT_EQ(mine[0].access.fwdKey, SecureString("user-fwd"));
  EXPECT_EQ(mine[0].access.bwdKey, std::optional<SecureString>(SecureString("user-bwd")));
  EXPECT_EQ(mine[0].access.permissions, kRead);
  // Each principal has an entry of its own with its own name, so the group still sees the name it
  // was given.
  EXPECT_EQ(manager_->ListShares(kGroup, *Keys().at(kGroup))[0].name, std::optional<std::string>("Team projects"));

  manager_->RenameShare(kGroup, kProjects, "Renamed");
  EXPECT_EQ(manager_->ListShares(kGroup, *Keys().at(kGroup))[0].name, std::optional<std::string>("Renamed"));
  // Renaming needs an existing entry and does not create one for a principal without access.
  EXPECT_THROW(manager_->RenameShare(kStranger, kProjects, "x"), InvalidArgumentException);
}

// UpdateAccessEntries takes ownership of the list, and its two ways of holding nothing differ: a
// null pointer means every holder of the directory, while an empty list means nobody. Mixing them
// up would revoke everybody's access.
TEST_F(AccessManagerTest, RevokingADirectorysAccessTakesTheListedOrEveryHolder) {
  Grant(kUser, Share(kProjects, "Projects", "fwd", kRead));
  Grant(kGroup, Share(kProjects, "Projects", "fwd", kRead));
  Grant(kOtherGroup, Share(kProjects, "Projects", "fwd", kRead));
  Grant(kGroup, Share(kReports, "Reports", "fwd", kRead));

  {
    // A listed principal without access is logged and skipped.
    LogCapture capture("AccessManager");
    manager_->UpdateAccessEntries(
        kProjects, std::make_unique<std::vector<PrincipalId>>(std::vector<PrincipalId>{kStranger, kUser}));
    EXPECT_EQ(capture.Count(4, "The principal doesn't have this kind of access!"), 1) << capture.Joined();
    // Three principals held the directory and the user is gone, which leaves two. The stranger,
    // listed first, did not keep the user behind it from being handled.
    EXPECT_EQ(KeysIn(Auth::AuthIndexFileRange(kProjects)).size(), 2u);
  }

  // Without a list, every holder the index knows.
  manager_->UpdateAccessEntries(kProjects, nullptr);
  EXPECT_TRUE(KeysIn(Auth::AuthIndexFileRange(kProjects)).empty());
  // The group loses kProjects but keeps kReports, so the revocation stays with the one directory.
  EXPECT_EQ(Entries(),
            std::vector<std::string>{manager_->GetKeyHelper().MakeAccessEntryKey(kGroup, kReports).ToString()});

  // A directory nobody holds: no batch at all.
  const int batches = counting_.created;
  manager_->UpdateAccessEntries(kPrivate, nullptr);
  // Without a list the holders are looked up first, and when there are none the call ends before
  // it makes a batch. The empty list below takes the other way and commits.
  EXPECT_EQ(counting_.created, batches);

  // An empty list still commits its empty batch.
  const int commits = counting_.commits;
  manager_->UpdateAccessEntries(kReports, std::make_unique<std::vector<PrincipalId>>());
  EXPECT_EQ(counting_.commits, commits + 1);
  // The group's entry for kReports is still there, so the empty list was not taken for every
  // holder.
  EXPECT_EQ(Entries().size(), 1u);
}

TEST_F(AccessManagerTest, QueriesOverEveryEntrySkipPrincipalsWithoutCrypto) {
  // The names give the expected order by node and then counter: node 1 counter 3, node 1 counter
  // 9, node 9 counter 1. Sorting by the counter first would put `late` at the front.
  const FileId late(1, 9);
  const FileId early(3, 1);
  const FileId middle(9, 1);
  Grant(kGroup, Share(late, "Late", "fwd", kRead));
  Grant(kUser, Share(middle, std::nullopt, "fwd", kReadWrite));
  Grant(kGroup, Share(middle, "Middle", "fwd", kRead));
  Grant(kStranger, Share(early, "Early", "fwd", kRead));
  Grant(kUser, Share(early, "Early", "fwd", kWrite));
  // Removed only after the grants, because a grant needs the principal's crypto to seal the value.
  cryptos_.keys.erase(kStranger);
  // Drops the requests made by the grants, so that the count below is that of the query alone.
  cryptos_.requests.clear();

  // By node id, then counter; within a directory in key order.
  const std::vector<Auth::ShareInfo> all = manager_->ListShareInfo();
  // Five entries in three directories: entries of the same directory are gathered into one result.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].fileId, early);
  EXPECT_EQ(all[1].fileId, middle);
  EXPECT_EQ(all[2].fileId, late);
  // The stranger also holds this directory, but its entry cannot be opened. It is passed over and
  // the directory stays listed for the user.
  ASSERT_EQ(all[0].principals.size(), 1u) << "the principal without crypto is left out";
  EXPECT_EQ(all[0].principals[0].principalId, kUser);
  ASSERT_EQ(all[1].principals.size(), 2u);
  EXPECT_EQ(all[1].principals[0].principalId, kUser);
  EXPECT_EQ(all[1].principals[0].name, std::nullopt);
  EXPECT_EQ(all[1].principals[0].permissions, kReadWrite);
  EXPECT_EQ(all[1].principals[1].principalId, kGroup);
  EXPECT_EQ(all[1].principals[1].name, std::optional<std::string>("Middle"));
  ASSERT_EQ(cryptos_.requests.size(), 1u) << "one provider call for every principal found";
  // User, group and stranger are asked for once each although there are five entries, and the
  // stranger is part of the request even though no crypto comes back for it.
  EXPECT_EQ(cryptos_.requests[0].size(), 3u);

  const Auth::ShareInfo info = manager_->GetShareInfo(early);
  EXPECT_EQ(info.fileId, early);
  ASSERT_EQ(info.principals.size(), 1u);
  EXPECT_EQ(info.principals[0].permissions, kWrite);
  // A directory without holders gives its own id and an empty list, not an exception.
  const Auth::ShareInfo nobody = manager_->GetShareInfo(kPrivate);
  EXPECT_EQ(nobody.fileId, kPrivate);
  EXPECT_TRUE(nobody.principals.empty());

  const Auth::SharePermissionsList groupShares = manager_->GetPrincipalShares(kGroup);
  ASSERT_EQ(groupShares.size(), 2u);
  EXPECT_EQ(groupShares[0].fileId, middle);
  EXPECT_EQ(groupShares[1].fileId, late);
  EXPECT_EQ(groupShares[1].name, std::optional<std::string>("Late"));
  // The stranger still has an entry, but without crypto the answer is empty. Callers cannot tell
  // this from having no shares.
  EXPECT_TRUE(manager_->GetPrincipalShares(kStranger).empty());
}

TEST_F(AccessManagerTest, PermissionsOfSeveralPrincipalsListEveryRequestedOne) {
  Grant(kUser, Share(kProjects, "Projects", "fwd", kRead));
  Grant(kUser, Share(kReports, "Reports", "fwd", kReadWrite));
  cryptos_.requests.clear();

  const Auth::PrincipalSharePermissions twice = manager_->GetPermissions({kUser, kUser});
  ASSERT_EQ(twice.size(), 1u);
  const Auth::SharePermissionsList& mine = twice.at(kUser);
  // Two shares for an id that is asked for twice make four in the list under its single map key.
  // Callers who want each share once have to pass distinct ids.
  ASSERT_EQ(mine.size(), 4u) << "each share of an id listed twice, twice";
  EXPECT_EQ(mine[0].fileId, kProjects);
  EXPECT_EQ(mine[1].fileId, kReports);
  EXPECT_EQ(mine[1].permissions, kReadWrite);
  EXPECT_EQ(mine[2].fileId, kProjects);
  EXPECT_EQ(cryptos_.requests, (std::vector<std::vector<PrincipalId>>{{kUser, kUser}})) << "asked as given";

  const Auth::PrincipalSharePermissions none = manager_->GetPermissions({kGroup});
  // An id without shares still gets its place in the map, so at() can be used with the ids that
  // were asked for.
  ASSERT_EQ(none.count(kGroup), 1u);
  EXPECT_TRUE(none.at(kGroup).empty());
}

TEST_F(AccessManagerTest, OneShareIsReadWithTheRootUsersCrypto) {
  Grant(kGroup, Share(kProjects, "Projects", "group-fwd", kRead, "group-bwd"));
  // This path takes the crypto from GetRootUserCrypto instead of GetPrincipalCryptos, hence the
  // separate counter.
  const Auth::AccessEntry entry = manager_->GetShareAccess(kGroup, kProjects);
  EXPECT_EQ(cryptos_.rootRequests, 1);
  EXPECT_EQ(entry.fileId, kProjects);
  EXPECT_EQ(entry.principalId, kGroup);
  EXPECT_EQ(entry.name, std::optional<std::string>("Projects"));
  EXPECT_EQ(entry.access.fwdKey, SecureString("group-fwd"));
  EXPECT_EQ(entry.access.permissions, kRead);

  // A missing entry is answered with a default one and not with an exception. Even fileId and
  // principalId are then empty rather than those asked for, so callers have to look before they
  // use the result.
  const Auth::AccessEntry absent = manager_->GetShareAccess(kUser, kProjects);
  EXPECT_EQ(cryptos_.rootRequests, 1) << "no crypto asked for an entry that is not there";
  EXPECT_TRUE(absent.access.fwdKey.empty());
  EXPECT_TRUE(absent.access.permissions.IsEmpty());
  EXPECT_EQ(absent.fileId, FileId());
  EXPECT_EQ(absent.principalId, PrincipalId{});
  EXPECT_EQ(absent.name, std::nullopt);
}

// The provider's answer is not taken on trust: it has to be one pair, with the id that was asked
// for and with crypto in it. Otherwise a value could be sealed with a key that is not the
// principal's.
TEST_F(AccessManagerTest, APrincipalsCryptoIsTakenOnlyAsExactlyItsOwnPair) {
  const auto mine = Keys().at(kUser);
  struct Case {
    const char* name;
    Auth::PrincipalCryptoList answer;
  };
  const std::vector<Case> cases = {
      {"no pair", {}},
      {"two pairs", {{kUser, mine}, {kUser, mine}}},
      {"another principal's pair", {{kGroup, Keys().at(kGroup)}}},
      {"its pair without crypto", {{kUser, nullptr}}},
  };
  const std::string expected = "Could not get crypto keys for principal with ID " + boost::uuids::to_string(kUser);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda refers to the current case, which lives in `cases` until the test ends, and it is
    // replaced on the next turn.
    cryptos_.answer = [&c](const std::vector<PrincipalId>&) { return c.answer; };
    try {
      (void)manager_->GetPrincipalCrypto(kUser);
      ADD_FAILURE() << "accepted";
    } catch (const UserException& error) {
      EXPECT_EQ(std::string(GetOriginalExceptionMessage(error)), expected);
    }
    // A grant gets the crypto through the same check, before it writes anything.
    EXPECT_THROW(Grant(kUser, Share(kProjects, "Projects", "fwd", kRead)), UserException);
    EXPECT_TRUE(Entries().empty()) << "a refused grant writes nothing";
  }
  // With no function set, the provider answers from its key map again.
  cryptos_.answer = nullptr;
  EXPECT_EQ(manager_->GetPrincipalCrypto(kUser), mine);
  EXPECT_EQ(cryptos_.requests.back(), std::vector<PrincipalId>{kUser});
}

TEST_F(AccessManagerTest, TheKeyPrefixFollowsTheKelsumVersion) {
  Grant(kUser, Share(kProjects, "Projects", "fwd", kRead));
  {
    GetKelsumContext() = KelsumContext(KelsumVersion::V6);
    // Both managers work on the same store at the same time, and only the prefix of their keys
    // keeps them apart.
    const Auth::AccessManager older(cryptos_, counting_);
    EXPECT_EQ(older.GetKeyHelper().GetPrefix(), 6);
    EXPECT_TRUE(older.ListShares(kUser, *Keys().at(kUser)).empty()) << "the other prefix's entries are not seen";
    // Stored with prefix 6 next to the first grant with prefix 16. Each manager lists one share,
    // its own, so entries written under one prefix are not found under the other.
    older.PutAccessEntry(kUser, Share(kReports, "Reports", "fwd", kRead), nullptr);
    ASSERT_EQ(older.ListShares(kUser, *Keys().at(kUser)).size(), 1u);
  }
  // The version is process-wide, so it is set back before the first manager is used again.
  GetKelsumContext() = KelsumContext(KelsumVersion::V11);
  EXPECT_EQ(manager_->GetKeyHelper().GetPrefix(), 16);
  const std::vector<Auth::AccessEntry> current = manager_->ListShares(kUser, *Keys().at(kUser));
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].fileId, kProjects);

  GetKelsumContext() = KelsumContext();
  try {
    // The constructor itself throws, so a manager without a prefix cannot come into being.
    const Auth::AccessManager unknown(cryptos_, counting_);
    ADD_FAILURE() << "built before the version was known";
  } catch (const AssertionFailedException& error) {
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Querying the kelsum version before it is known.");
  }
  // The store is still running, and the fixture expects the version to be known until it has
  // stopped.
  GetKelsumContext() = KelsumContext(KelsumVersion::V11);
}

}  // namespace
