// What the session of a logged-in user makes of the changes an administrator
// makes on another client: the user renamed (the new name from then on),
// demoted (the admin-status observers told, and the shares of a regular user
// handed on), deleted (the deletion observers told, the user still logged
// in). The changes travel as they do between clients: through the hub's
// principal service into the hub's metadata store, and from there to the
// user's client at its next synchronisation. A batch of updates is handled
// whole, also where one of its updates is one the user may not read.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorEventHandler.h"
#include "BoundedCall.h"
#include "Common/ExceptionWrapper.h"
#include "DevSupport/DebugPointControl.h"
#include "ScopedDebugPoints.h"
#include "FileSystem/Auth/Interface/UserStateObserver.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "FileSystem/Auth/V6/UserSession/ClientPrincipalManager.h"
#include "FileSystem/Auth/V6/UserSession/ShareManager.h"
#include "LogCapture.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "SessionTestKelsum.h"
#include "TestDeadline.h"

namespace SessionV6Test {
namespace {

using Auth::V6::ClientPrincipalManager;

constexpr char kPassword[] = "Us3r-Passw0rd!";

PrincipalKey User(const std::string& name) { return PrincipalKey{name, "orvik", PrincipalType::User}; }

// Hears the user's state as the kelsum client would.
class StateListener final : public CallableActor<Auth::UserStateObserver> {
 public:
  StateListener(std::shared_ptr<Inbox<bool>> admin, std::shared_ptr<Inbox<bool>> deleted)
      : admin_(std::move(admin)), deleted_(std::move(deleted)) {}
  void OnUserDeleted() override { deleted_->Add(true); }
  void OnAdminStatusChanged(bool isAdmin) override { admin_->Add(isAdmin); }

 private:
  std::shared_ptr<Inbox<bool>> admin_;
  std::shared_ptr<Inbox<bool>> deleted_;
};

class RemoteUpdatesTest : public SessionKelsum {
 protected:
  void CreateUser(const UserSide& by, const std::string& name) {
    CallExternal(0, by.Session(), &ClientPrincipalManager::CreateUser,
                 Auth::V6::NewUserRequest{User(name), SecureString(kPassword)}, Auth::V6::PrincipalProfile{});
  }
  /// The session's observers, heard by a listener of the test.
  void Listen(const UserSide& user) {
    const ActorRef listener = Make("StateListener" + user.login, [admin = admin_, deleted = deleted_] {
      return new StateListener(admin, deleted);
    });
    CallExternal(
        0, user.Session(), &Auth::UserStateObservable::AddPrivilegeChangedHandler,
        std::shared_ptr<EventHandlerBase<bool>>(std::make_shared<ActorEventHandler<Auth::UserStateObserver, bool>>(
            listener, &Auth::UserStateObserver::OnAdminStatusChanged)));
    CallExternal(0, user.Session(), &Auth::UserStateObservable::AddUserDeletedHandler,
                 std::shared_ptr<EventHandlerBase<>>(std::make_shared<ActorEventHandler<Auth::UserStateObserver>>(
                     listener, &Auth::UserStateObserver::OnUserDeleted)));
  }
  static std::string CurrentName(const UserSide& user) {
    return CallExternal(0, user.Session(), &Auth::SessionInfoProvider::GetCurrentPrincipal).name;
  }
  static Auth::PrincipalId CurrentId(const UserSide& user) {
    return CallExternal(0, user.Session(), &Auth::SessionInfoProvider::GetCurrentPrincipal).id;
  }

  std::shared_ptr<Inbox<bool>> admin_ = std::make_shared<Inbox<bool>>();
  std::shared_ptr<Inbox<bool>> deleted_ = std::make_shared<Inbox<bool>>();
};

using RemoteUpdatesOverTheHubTest = RemoteUpdatesTest;

TEST_P(RemoteUpdatesOverTheHubTest, TheSessionFollowsTheRenameTheDemotionAndTheDeletionOfItsUser) {
  UserSide root = StartRoot(1);
  CreateUser(root, "bob");
  CallExternal(0, root.Session(), &ClientPrincipalManager::AddRole, User("bob"), std::string("$admin"));
  Sync(*root.side.client);  // the root share, for bob's administrator view

  UserSide bob = StartUser(2, "bob", kPassword);
  Sync(*bob.side.client);
  Listen(bob);
  LogIn(bob);
  ASSERT_TRUE(CallExternal(0, bob.Session(), &Auth::UserSession::IsAdmin));
  ASSERT_TRUE(bob.shares->WaitFor(1)) << "the login hands the shares on";
  ASSERT_EQ(bob.shares->At(0).size(), 1u) << "an administrator's one root share";

  LogCapture capture(bob.side.name);
  CallExternal(0, root.Session(), &ClientPrincipalManager::RenamePrincipal, User("bob"), std::string("robert"));
  Sync(*bob.side.client);
  ASSERT_TRUE(bob.shares->WaitFor(2)) << "a change of the user's own record hands the shares on again";
  EXPECT_EQ(CurrentName(bob), "robert");
  EXPECT_EQ(capture.Count("The current user was renamed to robert by an administrator!"), 1) << capture.Joined();
  EXPECT_EQ(admin_->Size(), 0u) << "the administrator status did not change";

  CallExternal(0, root.Session(), &ClientPrincipalManager::RemoveRole, User("robert"), std::string("$admin"));
  Sync(*bob.side.client);
  ASSERT_TRUE(admin_->WaitFor(1));
  EXPECT_FALSE(admin_->At(0)) << "told with the new state";
  EXPECT_FALSE(CallExternal(0, bob.Session(), &Auth::UserSession::IsAdmin));
  EXPECT_EQ(capture.Count("The current user was demoted to a regular user!"), 1) << capture.Joined();
  ASSERT_TRUE(bob.shares->WaitFor(3));
  EXPECT_TRUE(bob.shares->At(2).empty()) << "a regular user without shares";

  const Auth::PrincipalId id = CurrentId(bob);
  CallExternal(0, root.Session(), &ClientPrincipalManager::DeleteUser, User("robert"));
  Sync(*bob.side.client);
  ASSERT_TRUE(deleted_->WaitFor(1));
  EXPECT_EQ(CurrentId(bob), id) << "the user stays logged in until the client acts";
  EXPECT_EQ(capture.Count("The current user was deleted by an administrator!"), 1) << capture.Joined();
  EXPECT_EQ(admin_->Size(), 1u);
  EXPECT_EQ(deleted_->Size(), 1u);
}

TEST_P(RemoteUpdatesOverTheHubTest, AShareOfTheUsersGroupReachesTheUserAndOneOfAnotherUserDoesNot) {
  UserSide root = StartRoot(1);
  CreateUser(root, "bob");
  CreateUser(root, "carl");
  CallExternal(0, root.Session(), &ClientPrincipalManager::CreateGroup,
               PrincipalKey{"crew", "orvik", PrincipalType::Group}, Auth::V6::PrincipalProfile{});
  CallExternal(0, root.Session(), &ClientPrincipalManager::AddUserToGroup, User("bob"),
               PrincipalKey{"crew", "orvik", PrincipalType::Group});
  UserSide bob = StartUser(2, "bob", kPassword);
  Sync(*bob.side.client);
  LogIn(bob);
  ASSERT_TRUE(bob.shares->WaitFor(1));
  EXPECT_TRUE(bob.shares->At(0).empty());

  const auto grant = [&](const PrincipalKey& key) {
    CallExternal(0, root.Session(), &Auth::ShareManager::GrantAccess, key, std::string("/projects"),
                 Permissions(Permission::Read));
    Sync(*root.side.client);
    Sync(*bob.side.client);
  };
  grant(User("carl"));
  grant(PrincipalKey{"crew", "orvik", PrincipalType::Group});
  ASSERT_TRUE(bob.shares->WaitFor(2));
  // The notices of one session reach the file system in order: a list for
  // carl's share would have come first.
  EXPECT_EQ(bob.shares->Size(), 2u) << "carl's share is none of bob's business";
  const ShareAccessList shares = bob.shares->At(1);
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].rootId, kProjects);
  EXPECT_EQ(shares[0].access.permissions, Permissions(Permission::Read));
}

// A member taken out of a group while the session's copy of the principals
// was being loaded: the answer on its way still names the membership, but
// the session's shares afterwards are those of a user outside the group.
TEST_P(RemoteUpdatesOverTheHubTest, AMemberRemovedFromAGroupWhileALoadWasUnderWayLosesTheGroupsShare) {
  UserSide root = StartRoot(1);
  CreateUser(root, "bob");
  const PrincipalKey crew{"crew", "orvik", PrincipalType::Group};
  CallExternal(0, root.Session(), &ClientPrincipalManager::CreateGroup, crew, Auth::V6::PrincipalProfile{});
  CallExternal(0, root.Session(), &ClientPrincipalManager::AddUserToGroup, User("bob"), crew);
  CallExternal(0, root.Session(), &Auth::ShareManager::GrantAccess, crew, std::string("/projects"),
               Permissions(Permission::Read));
  Sync(*root.side.client);
  relayPrincipals_ = true;
  UserSide bob = StartUser(2, "bob", kPassword);
  Sync(*bob.side.client);
  LogIn(bob);
  ASSERT_TRUE(bob.shares->WaitFor(1));
  ASSERT_EQ(bob.shares->At(0).size(), 1u) << "the group's share";

  // A full load (bob lists the users), its answer of memberships held.
  CallExternal(0, bob.side.principals, &HeldAnswers::HoldMemberships);
  std::future<Auth::V6::PrincipalInfoList> listing =
      MakeExternalCall(0, bob.Session(), &ClientPrincipalManager::ListUsers);
  ASSERT_TRUE(
      test_support::PollFor([&] { return CallExternal(0, bob.side.principals, &HeldAnswers::Parked) == 1; }));
  CallExternal(0, root.Session(), &ClientPrincipalManager::RemoveFromGroup, User("bob"), crew);
  Sync(*root.side.client);
  Sync(*bob.side.client);
  EXPECT_TRUE(bob.shares->WaitFor(2)) << "the change of bob's group hands the shares on";
  CallExternal(0, bob.side.principals, &HeldAnswers::Release);
  const Auth::V6::PrincipalInfoList users = test_support::FinishCall(
      std::move(listing), "The held listing of users", "its answer of memberships",
      [&] {
        CallExternal(0, bob.side.principals, &HeldAnswers::Release);
        return true;
      },
      __FILE__, __LINE__);
  EXPECT_EQ(users.size(), 2u);
  EXPECT_TRUE(CallExternal(0, bob.Session(), &Auth::UserSession::ListShares).empty())
      << "bob is in the group no more";
  EXPECT_TRUE(bob.shares->At(bob.shares->Size() - 1).empty());
}

// A change the session cannot take in now because the principal service
// does not answer in time comes back as a message of its own a second later.
// (The mock's login items carry no memberships, so there a group's change
// does not concern the user.)
TEST_P(RemoteUpdatesOverTheHubTest, AnUpdateThatTimesOutIsHandledAgainLater) {
  UserSide root = StartRoot(1);
  CreateUser(root, "bob");
  const PrincipalKey crew{"crew", "orvik", PrincipalType::Group};
  const Auth::PrincipalId crewId =
      CallExternal(0, root.Session(), &ClientPrincipalManager::CreateGroup, crew, Auth::V6::PrincipalProfile{});
  CallExternal(0, root.Session(), &ClientPrincipalManager::AddUserToGroup, User("bob"), crew);
  UserSide bob = StartUser(2, "bob", kPassword, root.side.client->actor);
  LogIn(bob);
  ASSERT_TRUE(bob.shares->WaitFor(1));

  // A change of bob's group: the session reads bob's login items again,
  // and the first reading times out.
  ScopedDebugPoints timeout;
  timeout.SetCondition("TimeoutListLoginItems", 1);
  LogCapture capture(bob.side.name);
  const Auth::V6::PrincipalKeyValueHelper helper;
  auto changed = std::make_shared<MetaStoreRemoteUpdate>();
  changed->key = helper.MakePrincipalKey(crewId);
  changed->value = Tuple();
  CallExternal(0, bob.Session(), &MetaStoreObserver::OnRemoteUpdates,
               MetaStoreObserver::MetaStoreTransaction{changed});
  EXPECT_EQ(capture.Count("Failed to handle a remote update due to: I/O timeout."), 1) << capture.Joined();
  EXPECT_EQ(bob.shares->Size(), 1u) << "nothing handed on yet";
  ASSERT_TRUE(bob.shares->WaitFor(2)) << "the retry hands the shares on";
  EXPECT_EQ(capture.Count("Failed to handle a remote update"), 1) << capture.Joined();
}

INSTANTIATE_TEST_SUITE_P(Backends, RemoteUpdatesOverTheHubTest, testing::Values(Backend{KelsumVersion::V6, true}),
                         BackendName);

using RemoteUpdateBatchTest = RemoteUpdatesTest;

// An update of the kelsum's single-sign-on key record is one a regular user
// cannot read; the rename after it in the same batch still reaches the
// session.
TEST_P(RemoteUpdateBatchTest, AnUpdateTheUserMayNotReadLeavesTheRestOfTheBatchHandled) {
  UserSide root = StartRoot(1);
  CreateUser(root, "bob");
  UserSide bob = StartUser(2, "bob", kPassword, root.side.client->actor);
  LogIn(bob);
  ASSERT_FALSE(CallExternal(0, bob.Session(), &Auth::UserSession::IsAdmin));
  const Auth::PrincipalId id = CurrentId(bob);
  LoggingIn("root");
  CallExternal(0, root.Session(), &ClientPrincipalManager::RenamePrincipal, User("bob"), std::string("robert"));

  const Auth::V6::PrincipalKeyValueHelper helper;
  auto keyRecord = std::make_shared<MetaStoreRemoteUpdate>();
  keyRecord->key = helper.MakeSsoKeyRecordKey();
  keyRecord->value = helper.MakeSsoKeyRecordValue("public key", Auth::V6::KeyEnvelope{});
  auto renamed = std::make_shared<MetaStoreRemoteUpdate>();
  renamed->key = helper.MakePrincipalKey(id);
  renamed->value = Tuple();
  LoggingIn("bob");
  CallExternal(0, bob.Session(), &MetaStoreObserver::OnRemoteUpdates,
               MetaStoreObserver::MetaStoreTransaction{keyRecord, renamed});
  EXPECT_EQ(CurrentName(bob), "robert");
}

// An update that fails for an administrator does not keep the session from
// the next one; the failure still reaches the caller.
TEST_P(RemoteUpdateBatchTest, AFailingUpdateDoesNotEndTheBatchAndItsFailurePassesOn) {
  UserSide root = StartRoot(1);
  CreateUser(root, "ann");
  CallExternal(0, root.Session(), &ClientPrincipalManager::AddRole, User("ann"), std::string("$admin"));
  UserSide ann = StartUser(2, "ann", kPassword, root.side.client->actor);
  LogIn(ann);
  ASSERT_TRUE(CallExternal(0, ann.Session(), &Auth::UserSession::IsAdmin));
  const Auth::PrincipalId id = CurrentId(ann);
  LoggingIn("root");
  CallExternal(0, root.Session(), &ClientPrincipalManager::RenamePrincipal, User("ann"), std::string("anna"));

  const Auth::V6::PrincipalKeyValueHelper helper;
  auto broken = std::make_shared<MetaStoreRemoteUpdate>();
  broken->key = helper.MakeSsoKeyRecordKey();
  broken->value = Tuple();  // no envelope to read
  auto renamed = std::make_shared<MetaStoreRemoteUpdate>();
  renamed->key = helper.MakePrincipalKey(id);
  renamed->value = Tuple();
  LoggingIn("ann");
  EXPECT_THROW(CallExternal(0, ann.Session(), &MetaStoreObserver::OnRemoteUpdates,
                            MetaStoreObserver::MetaStoreTransaction{broken, renamed}),
               std::out_of_range);
  EXPECT_EQ(CurrentName(ann), "anna");
}

INSTANTIATE_TEST_SUITE_P(Backends, RemoteUpdateBatchTest,
                         testing::Values(Backend{KelsumVersion::V6, true}, Backend{KelsumVersion::V6, false}),
                         BackendName);

}  // namespace
}  // namespace SessionV6Test
