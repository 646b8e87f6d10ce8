// One kelsum of format 6 as three clients meet it, each with the session of
// its own user: the root user made on the new kelsum, who creates users and a
// group and grants a share; a user who logs in on a second client and moves
// to the newer login scheme; an administrator who renames, demotes and
// deletes that user from a third client while the second one follows each
// change. One table of steps runs on two back ends: the hub's principal
// service with every client on its own LMDB store synchronised with the hub,
// and the in-memory principal manager, where the clients share one store and
// the changes of the principal records reach the sessions as the metadata
// store would hand them on. Every step gives the same outcome on both; no
// line any of them logs holds a password or a key.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorEventHandler.h"
#include "Common/ExceptionWrapper.h"
#include "FileSystem/Auth/Interface/UserStateObserver.h"
#include "FileSystem/Auth/V6/UserSession/ClientPrincipalManager.h"
#include "FileSystem/Auth/V6/UserSession/CurrentUserManager.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "LogCapture.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "SessionTestKelsum.h"

namespace SessionV6Test {
namespace {

using Auth::V6::ClientPrincipalManager;
using Auth::V6::CurrentUserManager;
using Remote = Auth::V6::RemotePrincipalManager;

constexpr char kAdaPassword[] = "Copper-Kettle-1815!";
constexpr char kBobPassword[] = "Amber-Lantern-2024!";
constexpr char kNoAccess[] = "The user doesn't have access to this operation!";

PrincipalKey User(const std::string& name) { return PrincipalKey{name, "orvik", PrincipalType::User}; }
PrincipalKey Group(const std::string& name) { return PrincipalKey{name, "orvik", PrincipalType::Group}; }

// Hears a session's user state as the kelsum client would.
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

std::string Outcome(const std::function<std::string()>& step) {
  try {
    return step();
  } catch (const std::exception& error) {
    return std::string("refused: ") + GetOriginalExceptionMessage(error);
  }
}

std::string Names(const std::vector<Auth::V6::PrincipalRecord>& records) {
  std::vector<std::string> names;
  for (const Auth::V6::PrincipalRecord& record : records) {
    names.push_back(record.name);
  }
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& name : names) {
    joined += (joined.empty() ? "" : ",") + name;
  }
  return joined.empty() ? "-" : joined;
}

std::string HexOf(const std::string& bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    text.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    text.push_back(kDigits[static_cast<uint8_t>(c) & 15]);
  }
  return text;
}

class ThreeClientsTest : public SessionKelsum {
 protected:
  /// A user's session on client `node`: on the hub its own store, on the
  /// in-memory back end the root client's.
  UserSide StartClient(NodeId node, const std::string& login, const std::string& password, const UserSide& root) {
    return StartUser(node, login, password, GetParam().hub ? nullptr : root.side.client->actor);
  }

  /// Every principal and membership record the service holds.
  std::map<std::string, Remote::KeyValue> ServiceRecords(const UserSide& reader) {
    std::map<std::string, Remote::KeyValue> records;
    for (Remote::KeyValue& record :
         CallExternal(0, reader.side.principals, &Remote::ListPrincipals, Remote::ListPrincipalsParams{}).records) {
      records.emplace(Hex(record.key), std::move(record));
    }
    for (Remote::KeyValue& record :
         CallExternal(0, reader.side.principals, &Remote::ListMemberships, Remote::ListMembershipsParams{})
             .records) {
      records.emplace(Hex(record.key), std::move(record));
    }
    return records;
  }

  /// The changes of the last step reach every client: on the hub each
  /// client synchronises (the one that follows last, so it also takes what
  /// the others pushed); in memory the principal records changed since the
  /// last delivery are handed to each logged-in session as one transaction,
  /// as the metadata store hands on a synchronised change.
  void Deliver(const std::vector<UserSide*>& sides, UserSide& follower) {
    if (GetParam().hub) {
      for (UserSide* side : sides) {
        if (side != &follower) {
          Sync(*side->side.client);
        }
      }
      Sync(*follower.side.client);
      return;
    }
    std::map<std::string, Remote::KeyValue> now = ServiceRecords(follower);
    MetaStoreObserver::MetaStoreTransaction changes;
    for (const auto& [hex, record] : now) {
      const auto before = delivered_.find(hex);
      if (before == delivered_.end() || Hex(before->second.value) != Hex(record.value)) {
        auto update = std::make_shared<MetaStoreRemoteUpdate>();
        update->key = record.key;
        update->value = record.value;
        changes.push_back(std::move(update));
      }
    }
    for (const auto& [hex, record] : delivered_) {
      if (now.count(hex) == 0) {
        auto update = std::make_shared<MetaStoreRemoteUpdate>();
        update->operation = UpdateOperation::Delete;
        update->key = record.key;
        changes.push_back(std::move(update));
      }
    }
    delivered_ = std::move(now);
    if (changes.empty()) {
      return;
    }
    for (UserSide* side : sides) {
      LoggingIn(side->login);
      try {
        CallExternal(0, side->Session(), &MetaStoreObserver::OnRemoteUpdates, changes);
      } catch (const std::exception&) {
        // The metadata store's notifier drops the answer too: a failure
        // reaches only the session's log.
      }
    }
  }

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

  /// The secrets a user's session holds: the user's private key and the
  /// kelsum key, raw and in hex.
  void CollectSecrets(const UserSide& user) {
    const std::shared_ptr<::UserCryptoConfig> config =
        CallExternal(0, user.Session(), &Auth::SessionInfoProvider::GetUserCryptoConfig);
    const auto& crypto = dynamic_cast<const Auth::UserCryptoConfig&>(*config);
    const std::string privateKey = crypto.ExportUserKeyPair().second;
    // A line of the key's body: a log line with any part of the key in it
    // holds whole lines of it.
    const size_t body = privateKey.find('\n');
    ASSERT_NE(body, std::string::npos);
    secrets_.push_back(privateKey.substr(body + 1, 64));
    const SecureString kelsumKey = crypto.GetKelsumKey();
    const std::string kelsum(kelsumKey.data(), kelsumKey.size());
    secrets_.push_back(kelsum);
    secrets_.push_back(HexOf(kelsum));
  }

  std::map<std::string, Remote::KeyValue> delivered_;
  std::shared_ptr<Inbox<bool>> admin_ = std::make_shared<Inbox<bool>>();
  std::shared_ptr<Inbox<bool>> deleted_ = std::make_shared<Inbox<bool>>();
  std::vector<std::string> secrets_{kRootPassword, kAdaPassword, kBobPassword};
};

TEST_P(ThreeClientsTest, TheAdministratorsChangesReachTheUserOnItsOwnClient) {
  // Every line anybody logs, from the start.
  std::vector<std::unique_ptr<LogCapture>> captures;
  for (const char* name : {"", "UserSessionActor1", "UserSessionActor2", "UserSessionActor3", "Client1", "Client2",
                           "Client3", "PrincipalManagerProxy1", "PrincipalManagerProxy2", "PrincipalManagerProxy3",
                           "PrincipalManagerProxyMock", "FileSystem1", "FileSystem2", "FileSystem3"}) {
    captures.push_back(std::make_unique<LogCapture>(name));
  }
  UserSide root = StartUser(1, "root", kRootPassword);
  UserSide bob = StartClient(2, "bob", kBobPassword, root);
  UserSide ada = StartClient(3, "ada", kAdaPassword, root);
  const std::vector<UserSide*> sides{&root, &bob, &ada};
  LogCapture bobLog(bob.side.name);
  Listen(bob);
  const auto as = [this](const UserSide& user) { LoggingIn(user.login); };
  const auto isAdmin = [](const UserSide& user) {
    return CallExternal(0, user.Session(), &Auth::UserSession::IsAdmin) ? std::string("admin")
                                                                        : std::string("regular");
  };
  const auto logIn = [&](UserSide& user) {
    LogIn(user);
    CollectSecrets(user);
    return isAdmin(user);
  };
  const auto detailsOf = [&](const UserSide& by, const PrincipalKey& key) {
    return Names(CallExternal(0, by.Session(), &ClientPrincipalManager::GetPrincipalDetails, key).related);
  };
  const auto sharesOf = [&](const UserSide& by, const std::string& path) {
    std::string held;
    for (const Auth::SharePrincipalAccess& principal :
         CallExternal(0, by.Session(), &Auth::ShareManager::GetShareInfo, path).principals) {
      held += (held.empty() ? "" : ",") + principal.principalName + ":" + principal.permissions.ToString();
    }
    return held.empty() ? std::string("-") : held;
  };
  const Permissions read(Permission::Read);

  struct Step {
    std::string what;
    UserSide* by;
    std::function<std::string()> act;
    std::string expected;
  };
  const std::vector<Step> steps = {
      {"the root user of the new kelsum", &root,
       [&] {
         CallExternal(0, root.Session(), &Auth::V6::AuthInitializer::CreateRootUser, SecureString(kRootPassword));
         return logIn(root);
       },
       "admin"},
      {"a user who becomes an administrator", &root,
       [&] {
         CallExternal(0, root.Session(), &ClientPrincipalManager::CreateUser,
                      Auth::V6::NewUserRequest{User("ada"), SecureString(kAdaPassword)},
                      Auth::V6::PrincipalProfile{});
         CallExternal(0, root.Session(), &ClientPrincipalManager::AddRole, User("ada"), std::string("$admin"));
         return std::string("ok");
       },
       "ok"},
      {"a second administrator", &root,
       [&] {
         CallExternal(0, root.Session(), &ClientPrincipalManager::CreateUser,
                      Auth::V6::NewUserRequest{User("bob"), SecureString(kBobPassword)},
                      Auth::V6::PrincipalProfile{});
         CallExternal(0, root.Session(), &ClientPrincipalManager::AddRole, User("bob"), std::string("$admin"));
         return std::string("ok");
       },
       "ok"},
      {"a group with the second one in it", &root,
       [&] {
         CallExternal(0, root.Session(), &ClientPrincipalManager::CreateGroup, Group("staff"),
                      Auth::V6::PrincipalProfile{});
         CallExternal(0, root.Session(), &ClientPrincipalManager::AddUserToGroup, User("bob"), Group("staff"));
         return detailsOf(root, Group("staff"));
       },
       "bob"},
      {"the group's share", &root,
       [&] {
         CallExternal(0, root.Session(), &Auth::ShareManager::GrantAccess, Group("staff"), std::string("/projects"),
                      read);
         return sharesOf(root, "/projects");
       },
       "staff:" + read.ToString()},
      {"the user logs in on the second client", &bob,
       [&] {
         // The root share and the group's share reach the client first.
         Deliver(sides, bob);
         return logIn(bob);
       },
       "admin"},
      {"and moves to the newer login scheme", &bob,
       [&] {
         CallExternal(0, bob.Session(), &CurrentUserManager::UpgradeToScramAuth,
                      Credentials(User("bob"), kBobPassword));
         return detailsOf(bob, User("bob"));
       },
       "staff"},
      {"the third administrator logs in", &ada, [&] { return logIn(ada); }, "admin"},
      {"the user is renamed from the third client", &ada,
       [&] {
         CallExternal(0, ada.Session(), &ClientPrincipalManager::RenamePrincipal, User("bob"),
                      std::string("robert"));
         bob.login = "robert";
         Deliver(sides, bob);
         if (!bobLog.WaitFor("The current user was renamed to robert by an administrator!")) {
           return std::string("not renamed: ") + bobLog.Joined();
         }
         return CallExternal(0, bob.Session(), &Auth::SessionInfoProvider::GetCurrentPrincipal).name;
       },
       "robert"},
      {"the renamed user in the group", &ada, [&] { return detailsOf(ada, Group("staff")); }, "robert"},
      {"demoted from the third client", &ada,
       [&] {
         CallExternal(0, ada.Session(), &ClientPrincipalManager::RemoveRole, User("robert"), std::string("$admin"));
         Deliver(sides, bob);
         if (!admin_->WaitFor(1)) {
           return std::string("no observer told");
         }
         return std::string(admin_->At(0) ? "told admin " : "told regular ") + isAdmin(bob);
       },
       "told regular regular"},
      {"the regular user reaches the group's share", &bob,
       [&] {
         const ShareAccessList shares = CallExternal(0, bob.Session(), &Auth::UserSession::ListShares);
         std::string held;
         for (const ShareAccess& share : shares) {
           held += share.rootId.ToString() + ":" + share.access.permissions.ToString();
         }
         return held;
       },
       kProjects.ToString() + ":" + read.ToString()},
      {"and may no longer rename anybody", &bob,
       [&] {
         CallExternal(0, bob.Session(), &ClientPrincipalManager::RenamePrincipal, User("ada"),
                      std::string("augusta"));
         return std::string("renamed");
       },
       std::string("refused: ") + kNoAccess},
      {"deleted from the third client", &ada,
       [&] {
         CallExternal(0, ada.Session(), &ClientPrincipalManager::DeleteUser, User("robert"));
         Deliver(sides, bob);
         if (!deleted_->WaitFor(1)) {
           return std::string("no observer told");
         }
         // The rest of the batch has run once the session answers: the
         // membership that went with the user is no change of a user that
         // is gone.
         CallExternal(0, bob.Session(), &Auth::SessionInfoProvider::GetCurrentPrincipal);
         if (bobLog.Count("Failed to handle a remote update") != 0) {
           return "the rest of the batch failed: " + bobLog.Joined();
         }
         return std::string("told deleted");
       },
       "told deleted"},
      {"the group without the deleted user", &ada, [&] { return detailsOf(ada, Group("staff")); }, "-"},
      {"no membership outlives the deleted user", &ada,
       [&] {
         // A membership holds the group's key for its member: none may stay
         // behind, whether the lookups above show it or not.
         return std::to_string(
             CallExternal(0, ada.side.principals, &Remote::ListMemberships, Remote::ListMembershipsParams{})
                 .records.size());
       },
       "0"},
      {"the users left", &root,
       [&] {
         std::vector<Auth::V6::PrincipalRecord> users;
         for (const Auth::V6::PrincipalInfo& user :
              CallExternal(0, root.Session(), &ClientPrincipalManager::ListUsers)) {
           users.push_back(user.record);
         }
         return Names(users);
       },
       "ada,root"},
      {"the group's share stays", &root, [&] { return sharesOf(root, "/projects"); }, "staff:" + read.ToString()},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    as(*step.by);
    EXPECT_EQ(Outcome(step.act), step.expected) << step.what;
  }
  EXPECT_EQ(admin_->Size(), 1u) << "one demotion";
  EXPECT_EQ(deleted_->Size(), 1u) << "one deletion";

  size_t lines = 0;
  for (const std::unique_ptr<LogCapture>& capture : captures) {
    for (const auto& [priority, line] : capture->Lines()) {
      ++lines;
      for (const std::string& secret : secrets_) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "a secret in: " << line;
      }
    }
  }
  EXPECT_GT(lines, 0u) << "the notices were captured";
  EXPECT_EQ(secrets_.size(), 3u + 3u * 3u) << "three sessions' keys collected";
}

INSTANTIATE_TEST_SUITE_P(Backends, ThreeClientsTest,
                         testing::Values(Backend{KelsumVersion::V6, true}, Backend{KelsumVersion::V6, false}),
                         BackendName);

}  // namespace
}  // namespace SessionV6Test
