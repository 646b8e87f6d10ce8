// The principal changes of the common principal manager over a kelsum's
// principal records in a real metadata store: single-sign-on users and
// groups with their checks (conflicts, reserved and malformed names, the
// kelsum format), memberships, renames, group removals and deletions. A
// refused change makes no store call and leaves every record as it was; a
// deletion takes the principal's memberships, SCRAM record and login items
// with it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <Poco/Message.h>

#include "Common/Exceptions.h"
#include "FileSystem/Auth/V6/CommonPrincipalManager.h"
#include "LogCapture.h"
#include "PrincipalTestKelsum.h"
#include "ThrownBy.h"

namespace {

using Auth::PrincipalKey;
using Auth::PrincipalType;
using Auth::V6::CommonPrincipalManager;
using Auth::V6::ConflictingPrincipalException;
using Auth::V6::GroupParams;
using Auth::V6::SsoUserParams;
using PrincipalTest::CountingPrincipalStore;
using PrincipalTest::Id;
using PrincipalTest::MessageOf;
using PrincipalTest::PrincipalTestKelsum;

// Sets up the kelsum, the counting adapter and the manager for tests that change principals.
// Records added through the kelsum bypass the adapter, so the counter shows the manager's own
// changes alone and starts at zero even after the setup. A derived fixture can pass another kelsum
// version and run the same manager against an older format.
class PrincipalChangesTest : public testing::Test {
 protected:
  // The manager is built from the kelsum's helper, which works because the kelsum is declared
  // before it.
  explicit PrincipalChangesTest(KelsumVersion version = KelsumVersion::V6) : manager(kelsum.Helper(), 7, version) {
    manager.SetKeyStoreAdapter(&counting);
  }

  /// Runs a change that must be refused with E: returns its message after
  /// checking that no change reached the store and no record changed.
  template <typename E>
  std::string Refused(const std::function<void()>& change) {
    // Both snapshots have to be taken before the change runs. They complement each other: the
    // counter catches a store call that wrote back identical content, and the record comparison
    // catches a write that did not go through the adapter.
    const std::vector<std::string> before = kelsum.Records();
    const int changes = counting.Changes();
    std::string message = MessageOf<E>(change);
    EXPECT_EQ(counting.Changes(), changes) << message;
    EXPECT_EQ(kelsum.Records(), before) << message;
    return message;
  }

  PrincipalTestKelsum kelsum;
  CountingPrincipalStore counting{kelsum.Principals()};
  CommonPrincipalManager manager;
};

TEST_F(PrincipalChangesTest, ClientsDrawDifferentIdsForTheirPrincipals) {
  // Another client of the kelsum, in a process of its own: its manager is a
  // fresh one over the same records.
  CommonPrincipalManager other(kelsum.Helper(), 8, KelsumVersion::V6);
  // Both managers share one adapter, so the two creations are added up in the same counter at the
  // end.
  other.SetKeyStoreAdapter(&counting);
  const auto mine = manager.CreateSsoUser(SsoUserParams{PrincipalKey{"carol", "sso", PrincipalType::User}, {}});
  const auto theirs = other.CreateSsoUser(SsoUserParams{PrincipalKey{"dave", "sso", PrincipalType::User}, {}});
  // Principal records are keyed by id. If two fresh managers started from the same sequence, their
  // first ids would be equal, and dave's record would land on carol's key.
  EXPECT_NE(mine.id, theirs.id);
  EXPECT_EQ(counting.Changes(), 2);
}

TEST_F(PrincipalChangesTest, NewNamesConflictWithAnyPrincipalIgnoringCase) {
  // A group and a user are present, so that each kind of new principal can be tried against each
  // kind of existing one.
  kelsum.AddGroup(1, "bob");
  kelsum.AddUser(2, "alice");

  struct Case {
    const char* name;
    std::function<void()> create;
    std::vector<std::string> texts;  // requested name, type, existing name, type
  };
  // A name is taken for the whole kelsum, across types and providers: alice under azure conflicts
  // with the alice of orvik although their keys differ. The spelling asked for and the spelling
  // found are reported separately, as in Bob over bob.
  const std::vector<Case> cases = {
      {"user over group",
       [&] {
         manager.CreateSsoUser({{"Bob", "sso", PrincipalType::User}, {}});
       },
       {"Bob", "user", "bob", "group"}},
      {"group over user",
       [&] {
         manager.CreateSsoGroup({"ALICE", "sso", {}});
       },
       {"ALICE", "group", "alice", "user"}},
      {"same name and type",
       [&] {
         manager.CreateSsoGroup({"bob", "sso", {}});
       },
       {"bob", "group", "bob", "group"}},
      {"other provider",
       [&] {
         manager.CreateSsoUser({{"alice", "azure", PrincipalType::User}, {}});
       },
       {"alice", "user", "alice", "user"}},
  };
  // Refused() returns just the message, while this test reads the exception's fields, so it
  // catches the exception itself and repeats the comparison of the records.
  for (const Case& c : cases) {
    const std::vector<std::string> before = kelsum.Records();
    try {
      c.create();
      // Without this line a creation that succeeded would fall through without throwing and the
      // row would pass unnoticed.
      ADD_FAILURE() << c.name << ": created";
    } catch (const ConflictingPrincipalException& e) {
      // The message uses the name as it is stored, so a request for "Bob" is answered with "bob
      // already exists.".
      EXPECT_EQ(GetOriginalExceptionMessage(e), c.texts[2] + " already exists.") << c.name;
      EXPECT_EQ((std::vector<std::string>{e.GetRequestedName(), e.GetRequestedType(), e.GetExistingName(),
                                          e.GetExistingType()}),
                c.texts)
          << c.name;
      // The thrown object also derives from the wrapper base, which a cast across the hierarchy
      // reaches. Its detailed message has to contain the source path of the manager, so the
      // exception must be thrown from there with its location attached.
      const auto* wrapper = dynamic_cast<const ExceptionWrapperBase*>(&e);
      ASSERT_NE(wrapper, nullptr) << c.name;
      EXPECT_NE(std::string(wrapper->GetDetailedMessage()).find("FileSystem/Auth/V6/CommonPrincipalManager"),
                std::string::npos)
          << wrapper->GetDetailedMessage();
    }
    EXPECT_EQ(kelsum.Records(), before) << c.name;
  }
  EXPECT_EQ(counting.Changes(), 0);
}

TEST_F(PrincipalChangesTest, SingleSignOnUsersAndGroupsAreStoredWithoutKeysAndWithTheirProfile) {
  LogCapture log;
  // The provider is given in capitals on purpose of the check below: it is stored as "sso", while
  // the name keeps its spelling "Dana".
  SsoUserParams params{{"Dana", "SSO", PrincipalType::User}, {}};
  params.profile.externalId = "azure-id-1";
  params.profile.text = "Dana D.";
  const Auth::V6::CreatedLogin user = manager.CreateSsoUser(params);
  // Single-sign-on principals get no key pair, so there is nothing to hand back to the caller.
  EXPECT_EQ(user.crypto, nullptr);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_INFORMATION, "Created sso user Dana"), 1);
  const Auth::V6::CreatedLogin group = manager.CreateSsoGroup({"Ops", "sso", {}});
  EXPECT_NE(user.id, group.id);
  EXPECT_EQ(counting.Changes(), 2);

  auto stored = manager.FindPrincipalRequiredById(user.id);
  const ConstTuple value = stored->GetValue();
  // The length of the value is part of the stored layout; the principal has no crypto elements in
  // it, which the next check asks the helper to confirm.
  EXPECT_EQ(value.Size(), 6u);
  EXPECT_FALSE(kelsum.Helper()->HasCrypto(value));
  const Auth::V6::PrincipalRecord record = manager.ReadPrincipalRecord(stored->GetKey(), value);
  EXPECT_EQ(record.name, "Dana");
  EXPECT_EQ(record.provider, "sso");
  EXPECT_EQ(record.type, PrincipalType::User);
  EXPECT_EQ(record.profile.externalId, std::optional<std::string>("azure-id-1"));
  EXPECT_EQ(record.profile.text, std::optional<std::string>("Dana D."));
  // A profile field that was not given must come back as absent, not as false, after being encoded
  // and decoded.
  EXPECT_FALSE(record.profile.passwordChangeRequired.has_value());
  // No SCRAM record or anything else beside the two principals.
  EXPECT_EQ(kelsum.Records().size(), 2u);
  EXPECT_TRUE(manager.FindPrincipal({"ops", "sso", PrincipalType::Group})->IsValid());

  // Both keys are written in another letter case than the stored names, so the membership below
  // can exist only if they were resolved to the ids first.
  manager.AddSsoUserToGroup({"dana", "sso", PrincipalType::User}, {"OPS", "sso", PrincipalType::Group});
  const Tuple membership = kelsum.Helper()->MakeMembershipKey(user.id, group.id);
  // Start and end of the range are the membership's own key, so the query asks for that one
  // record.
  auto found = kelsum.Store().GetIterator(
      KeyRangeQuery(TupleRange(membership.GetRange(), membership.GetRange()), kNoSnapshotId));
  ASSERT_TRUE(found->IsValid());
  // The record exists but its value holds no data: there are no group keys to protect for this
  // user, and the key alone states the membership.
  EXPECT_EQ(found->GetValue().DataSize(), 0u);
  EXPECT_TRUE(manager.IsUserMemberOfGroup(user.id, group.id));
}

TEST_F(PrincipalChangesTest, NewPrincipalsPassTheNameRulesFirst) {
  kelsum.AddUser(1, "alice");
  struct Case {
    const char* name;
    std::function<void()> create;
    bool userException;  // else InvalidArgumentException
    std::string message;
  };
  // Reserved names are refused ignoring case, both with an empty provider and with orvik, and the
  // message repeats the spelling of the request. The unknown provider is answered with the list of
  // allowed ones, in which the empty one stands first, before the comma. The last row has a valid
  // name but cannot be made this way, because an orvik principal needs keys that these calls do
  // not create.
  const std::vector<Case> cases = {
      {"reserved",
       [&] {
         manager.CreateSsoUser({{"Admin", "", PrincipalType::User}, {}});
       },
       true, "Principal Admin is reserved."},
      {"reserved as orvik",
       [&] {
         manager.CreateSsoGroup({"administrators", "orvik", {}});
       },
       true, "Principal administrators is reserved."},
      {"unknown provider",
       [&] {
         manager.CreateSsoUser({{"dan", "google", PrincipalType::User}, {}});
       },
       false, "Invalid provider for user 'Username': 'google'. Allowed providers: ,orvik,azure,okta,sso"},
      {"empty name",
       [&] {
         manager.CreateSsoUser({{"", "sso", PrincipalType::User}, {}});
       },
       false, "Username must not be empty."},
      {"own provider without keys",
       [&] {
         manager.CreateSsoGroup({"team", "orvik", {}});
       },
       false,
       "A principal of provider 'orvik' keeps its profile under its own keys and cannot be made without them."},
  };
  for (const Case& c : cases) {
    // The exception type is a template argument and has to be known when compiling, so the flag
    // picks between two instantiations.
    const std::string message =
        c.userException ? Refused<UserException>(c.create) : Refused<InvalidArgumentException>(c.create);
    EXPECT_EQ(message, c.message) << c.name;
  }
}

// Runs the manager against kelsum version 3, in which single-sign-on is not available, with
// everything else taken from the base fixture.
class OldKelsumChangesTest : public PrincipalChangesTest {
 protected:
  OldKelsumChangesTest() : PrincipalChangesTest(KelsumVersion::V3) {}
};

TEST_F(OldKelsumChangesTest, SingleSignOnChangesAreRefusedBeforeAnyCheck) {
  const auto alice = kelsum.AddUser(1, "alice");
  const auto staff = kelsum.AddGroup(2, "staff");
  const std::string invalid = "The current state is not valid for this operation.";
  // The reserved and conflicting names would fail their checks: the state
  // check comes first.
  EXPECT_EQ(Refused<InvalidStateException>([&] {
              manager.CreateSsoUser({{"admin", "sso", PrincipalType::User}, {}});
            }),
            invalid);
  EXPECT_EQ(Refused<InvalidStateException>([&] { manager.CreateSsoGroup({"alice", "sso", {}}); }), invalid);
  // Both ids exist and nothing else stands against the membership, so the kelsum's version is the
  // one reason left to refuse it.
  EXPECT_EQ(Refused<InvalidStateException>([&] { manager.DoAddSsoUserToGroup(alice, staff); }), invalid);
  // Without single-sign-on, "sso" is no provider.
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] {
              // The list of providers depends on the version: here it ends at okta, while a V6
              // kelsum also names sso.
              manager.ValidatePrincipalRename({"alice", "sso", PrincipalType::User}, alice, "alicia");
            }),
            "Invalid provider for user 'Username': 'sso'. Allowed providers: ,orvik,azure,okta");
}

TEST_F(PrincipalChangesTest, RenamesCheckTheNewNameAndSkipAnUnchangedOne) {
  const auto alice = kelsum.AddUser(1, "alice");
  kelsum.AddUser(2, "bob");
  kelsum.AddGroup(3, "staff");
  const PrincipalKey key{"alice", "orvik", PrincipalType::User};
  // Fetches the record by id anew for each rename and keeps the iterator alive through the call,
  // which receives a bare pointer. The key keeps the spelling "alice" even after the record was
  // renamed, which does no harm since the record is found by its id.
  auto renameAlice = [&](const std::string& newName) {
    auto principal = manager.FindPrincipalRequiredById(alice);
    manager.DoRenamePrincipal(principal.get(), key, newName);
  };

  struct Refusal {
    std::string newName;
    bool userException;
    std::string message;
  };
  // The new name must be free among users and groups alike, not reserved, not empty and made of
  // allowed characters. A conflict is reported with the new spelling, "BOB already exists.",
  // unlike a creation, which reports the stored one.
  const std::vector<Refusal> refusals = {
      {"BOB", true, "BOB already exists."},
      {"Staff", true, "Staff already exists."},
      {"ADMINS", true, "Principal ADMINS is reserved."},
      {"alice smith", false,
       "Username 'alice smith' contains invalid characters. Allowed characters: a-z, A-Z, 0-9, #-_.@"},
      {"", false, "Username must not be empty."},
  };
  for (const Refusal& r : refusals) {
    const std::function<void()> change = [&] { renameAlice(r.newName); };
    const std::string message =
        r.userException ? Refused<UserException>(change) : Refused<InvalidArgumentException>(change);
    EXPECT_EQ(message, r.message) << r.newName;
  }

  // Its own name exactly: nothing to do, no store call.
  renameAlice("alice");
  EXPECT_EQ(counting.Changes(), 0);

  // A change of letter case is no conflict with itself; every other element
  // and record stays.
  const std::vector<std::string> before = kelsum.Records();
  auto stored = manager.FindPrincipalRequiredById(alice);
  // The old value is needed after the rename, so it is taken into a tuple of its own before the
  // iterator is released.
  const Tuple oldValue(stored->GetValue());
  stored.reset();
  renameAlice("Alice");
  EXPECT_EQ(counting.Changes(), 1);
  auto renamed = manager.FindPrincipalRequiredById(alice);
  EXPECT_EQ(kelsum.Helper()->GetKeyFieldText1(renamed->GetValue()), "Alice");
  const ConstTuple newValue = renamed->GetValue();
  // Element 1 holds the name and is left out. The others are compared byte for byte as hexadecimal
  // text, so a rename that encoded them anew in another way would show.
  for (uint64_t index : {0, 2, 3, 4}) {
    EXPECT_EQ(PrincipalTest::Hex(newValue.SubTuple(index, 1)), PrincipalTest::Hex(oldValue.SubTuple(index, 1)))
        << index;
  }
  renamed.reset();
  const std::vector<std::string> after = kelsum.Records();
  // A rename replaces the record under its id. Had it added a second one, the counts would differ
  // and the comparison by position below would make no sense.
  ASSERT_EQ(after.size(), before.size());
  size_t differing = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    differing += after[i] != before[i] ? 1 : 0;
  }
  // The key does not change, so the record keeps its place in the list and exactly one position
  // may differ.
  EXPECT_EQ(differing, 1u);

  // Goes through the allowed punctuation, a dot and an at sign, and is then found again ignoring
  // case.
  renameAlice("alice.smith@example");
  EXPECT_TRUE(manager.FindPrincipal({"ALICE.SMITH@example", "orvik", PrincipalType::User})->IsValid());
}

TEST_F(PrincipalChangesTest, RemovingFromAGroupNeedsTheMembership) {
  const auto alice = kelsum.AddUser(1, "alice");
  const auto bob = kelsum.AddUser(2, "bob");
  const auto staff = kelsum.AddGroup(0x40, "staff");
  kelsum.AddMember(alice, staff);
  const int changes = counting.Changes();

  // Both principals exist here, so what is missing is the membership itself, and that is an error
  // rather than a removal that does nothing.
  EXPECT_EQ(
      Refused<InvalidArgumentException>([&] {
        manager.RemoveFromGroup({"bob", "orvik", PrincipalType::User}, {"staff", "orvik", PrincipalType::Group});
      }),
      "The user is not a member of this group!");
  // Bob exists as a user but is asked for as a group. The lookup of the principals fails before
  // any membership is considered, hence the different exception type.
  EXPECT_EQ(Refused<UserException>([&] {
              manager.RemoveFromGroup({"bob", "orvik", PrincipalType::User}, {"bob", "orvik", PrincipalType::Group});
            }),
            "bob [group] does not exist");

  manager.RemoveFromGroup({"ALICE", "orvik", PrincipalType::User}, {"Staff", "orvik", PrincipalType::Group});
  // Exactly one store change: the membership record goes and nothing else is rewritten.
  EXPECT_EQ(counting.Changes(), changes + 1);
  EXPECT_FALSE(manager.IsUserMemberOfGroup(alice, staff));
  EXPECT_FALSE(manager.IsUserMemberOfGroup(bob, staff));
  // The user stays in the kelsum after leaving its last group.
  EXPECT_TRUE(manager.FindPrincipalById(alice)->IsValid());
}

TEST_F(PrincipalChangesTest, DeletingAPrincipalTakesItsMembershipsScramRecordAndLoginItems) {
  const auto alice = kelsum.AddUser(1, "alice");
  const auto bob = kelsum.AddUser(2, "bob");
  const auto staff = kelsum.AddGroup(0x40, "staff");
  const auto ops = kelsum.AddGroup(0x50, "ops");
  kelsum.AddMember(alice, staff);
  kelsum.AddMember(alice, ops);
  // Bob shares ops with alice, so the test can tell removing alice's memberships from removing all
  // memberships of the group.
  kelsum.AddMember(bob, ops);
  const auto& helper = *kelsum.Helper();

  // The type in the key has to fit an existing principal: alice as a group and staff as a user are
  // both unknown, and nothing may be deleted on the way to finding that out.
  EXPECT_EQ(Refused<UserException>([&] {
              manager.DeleteUser({"alice", "orvik", PrincipalType::Group});
            }),
            "alice [group] does not exist");
  EXPECT_EQ(Refused<UserException>([&] {
              manager.DeleteGroup({"staff", "orvik", PrincipalType::User});
            }),
            "staff [user] does not exist");

  manager.DeleteUser({"Alice", "orvik", PrincipalType::User});
  EXPECT_FALSE(manager.FindPrincipalById(alice)->IsValid());
  // The memberships hold the groups' keys protected for alice: none may stay.
  EXPECT_FALSE(kelsum.Has(helper.MakeMembershipKey(alice, staff)));
  EXPECT_FALSE(kelsum.Has(helper.MakeMembershipKey(alice, ops)));
  EXPECT_FALSE(kelsum.Has(helper.MakeScramKey(alice)));
  EXPECT_FALSE(kelsum.Has(helper.MakeLoginItemKey(alice, 1)));
  // Bob's records are untouched.
  EXPECT_TRUE(kelsum.Has(helper.MakeMembershipKey(bob, ops)));
  EXPECT_TRUE(kelsum.Has(helper.MakeScramKey(bob)));
  EXPECT_TRUE(kelsum.Has(helper.MakeLoginItemKey(bob, 1)));

  // Membership keys name the user first and the group second, so this time the records to remove
  // are found from the other side. The counts work out as follows: two users with three records
  // each, two groups and three memberships make 11. Deleting alice takes her three records and two
  // memberships, leaving 6, and deleting ops takes the group and bob's membership, leaving 4.
  manager.DeleteGroup({"OPS", "orvik", PrincipalType::Group});
  EXPECT_FALSE(kelsum.Has(helper.MakeMembershipKey(bob, ops)));
  // Alice's memberships went with her and bob's went with ops, so not even an empty entry for a
  // user may remain.
  EXPECT_TRUE(manager.GetGroupIds().empty());
  // Bob with his SCRAM record and login item, and staff.
  EXPECT_EQ(kelsum.Records().size(), 4u);
}

}  // namespace
