// The logic of the user session of a kelsum of the current format: logs the
// current user in and out, answers who is logged in and with which keys,
// lists the shares the user reaches, checks administrator rights, and keeps
// the published shares current when the kelsum's access entries or the
// user's principal keys change. The identity service (who the user is, the
// keys) and the access manager (shares from keys) do the real work; the
// session helper does the metadata-store bookkeeping.
//
// A plain object owned by the user session actor and called only on that
// actor's turn; every call to the identity service is awaited there, so other
// calls of the actor may run meanwhile.
#pragma once

#include <cstdint>
#include <memory>

#include "Actors/ActorRef.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "FileSystem/Auth/Interface/IdService.h"
#include "FileSystem/Auth/UserSession/UserSessionHelper.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "MetaStore/Interface/StaleMetadata.h"
#include "Platform/SecureString.h"

class CallableActorBase;
struct MetaStoreRemoteUpdate;

namespace Auth {

class AccessManager;

struct UserSessionManagerParams {
  /// The actor inside whose calls the manager runs (not owned).
  CallableActorBase* owner = nullptr;
  /// Serves IdService and IdGuard.
  ActorRef idService;
  /// Owned by the same actor; not owned here.
  AccessManager* accessManager = nullptr;
  /// The metadata-store actor and the stale-metadata registry, for the
  /// session helper.
  ActorRef metaStore;
  ActorRef staleMetadataRegistry;
  KelsumVersion kelsumVersion;
};

class UserSessionManager final : public UserSession, public SessionInfoProvider, public StaleMetadataObserver {
 public:
  explicit UserSessionManager(const UserSessionManagerParams& params);
  ~UserSessionManager() override;
  UserSessionManager(const UserSessionManager&) = delete;
  UserSessionManager& operator=(const UserSessionManager&) = delete;

  // -- UserSession --
  /// Takes who is logged in from the identity service and checks the
  /// credentials against it: a workspace token must be the logged-in
  /// member's, a name must be the user's e-mail (one of the two is needed);
  /// a refusal is WrongCredentialsException or the identity service's
  /// refusal. A login that fails after the checks leaves no user and no
  /// registration behind.
  std::shared_ptr<::UserCryptoConfig> Login(const UserCredentials& credentials) override;
  void Logout() override;
  ShareAccessList ListShares() const override;
  /// UnauthorizedException "Admin access required" unless the credentials'
  /// workspace token names an administrator of the kelsum.
  void CheckAdminPrivileges(const UserCredentials& credentials) const override;
  bool IsAdmin() const override;

  // -- StaleMetadataObserver --
  void OnStaleMetadata() override {}
  /// Loads the access entries into the cache again.
  void OnStaleMetadataInvalidated() override;

  // -- SessionInfoProvider --
  std::shared_ptr<LoggedInUser> GetLoggedInUser() const override;
  std::shared_ptr<::UserCryptoConfig> GetUserCryptoConfig() const override;
  Principal GetCurrentPrincipal() const override;

  /// LoggedOutUserException "There's no logged in user!" while logged out.
  std::shared_ptr<LoggedInUser> GetCurrentUser() const;
  /// Loads the access entries into the cache and pins them there.
  void Start();
  void SetAccessObserver(ActorRef observer);
  /// Recomputes the shares from `cryptos` and hands them to the access
  /// observer; nothing while logged out.
  void OnCryptoChanged(const PrincipalCryptoMap& cryptos);
  /// Recomputes and hands on the shares when the update is an access entry
  /// of a principal whose key the user holds.
  void HandleRemoteUpdate(const MetaStoreRemoteUpdate& update);
  /// Whether the logged-in member still exists at the web service: false
  /// only when the identity service finds no such member any more. True
  /// when nobody is logged in or the login gave no token to ask with; any
  /// other failure of the question passes on.
  bool CheckUserExists() const;
  /// Whether the login gave a token to ask with.
  bool CanCheckUserExists() const { return currentUser_ != nullptr && !memberToken_.empty(); }

 private:
  ShareAccessList MergeShares(const PrincipalCryptoMap& cryptos) const;

  // Set in the constructor, then read-only.
  CallableActorBase& owner_;
  const ActorRef idServiceRef_;
  AccessManager& accessManager_;
  const uint8_t accessKeyFormat_;

  // Owner actor only.
  std::shared_ptr<LoggedInUser> currentUser_;
  /// The workspace token the login was verified with; empty when it gave
  /// none.
  SecureString memberToken_;
  UserSessionHelper sessionHelper_;
};

}  // namespace Auth
