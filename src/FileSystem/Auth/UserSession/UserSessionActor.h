// The actor "UserSessionActor" that holds the session of the user who works
// on a linked kelsum of format 7 or later. Through it the user logs in and
// out; the rest of the client asks it who is logged in, which shares the user
// has, whether the user administers the kelsum and which principal keys the
// user holds. It keeps the shares current on remote updates and on changes
// of the user's principal keys, tells its subscribers when the
// administrator status may have changed, and tells them when the logged-in
// member was deleted at the web service. The session logic is the owned
// UserSessionManager's; the actor adds the subscription to the identity
// service's key changes, the retries of remote updates, the handler lists
// and the member check.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Actors/ActorRef.h"
#include "Actors/CallableActor.h"
#include "FileSystem/Auth/AccessManagerBase.h"
#include "FileSystem/Auth/Interface/IdService.h"
#include "FileSystem/Auth/UserSession/UserSessionInterfaces.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "MetaStore/Interface/StaleMetadata.h"

class AwaitingSnapshotTupleKeyStore;
class Message;

namespace Auth {

class AccessManager;
class UserSessionManager;

struct UserSessionActorParams {
  /// The metadata-store actor: the access entries' store, their remote
  /// updates and the cache.
  ActorRef metaStore;
  /// The actor stale-metadata observers register with.
  ActorRef staleMetadataRegistry;
  /// Held for the actor's lifetime.
  ActorRef configManager;
  /// The identity service: IdService, IdGuard, CryptoChangeObservable.
  ActorRef idService;
  uint16_t formatVersion = 0;
  /// Hands a delayed call of the actor to itself (`self`) to whatever
  /// delivers it after `delayMs`; empty: the actor system's timer.
  std::function<void(int64_t delayMs, const ActorRef& self, std::unique_ptr<Message> call)> sendDelayed;
};

/// One resumable actor: a call that awaits the identity service or the store
/// is suspended and the actor's other messages run meanwhile, each up to its
/// own next wait. Nothing is locked.
class UserSessionActor final
    : public CallableActor<UserSession, SessionInfoProvider, UserSessionControl, UserStateObservable,
                           MetaStoreObserver, StaleMetadataObserver, UserSessionInternal, CryptoChangeObserver>,
      public UserCryptoProvider {
 public:
  /// How often a logged-in member is looked up at the web service.
  static constexpr int64_t kUserCheckIntervalMs = 20000;

  explicit UserSessionActor(UserSessionActorParams params);
  ~UserSessionActor() override;

  // -- UserSession --
  /// Subscribes to the identity service's key changes, then logs in; a
  /// failed login ends the subscription again.
  std::shared_ptr<::UserCryptoConfig> Login(const UserCredentials& credentials) override;
  void Logout() override;
  ShareAccessList ListShares() const override;
  void CheckAdminPrivileges(const UserCredentials& credentials) const override;
  bool IsAdmin() const override;

  // -- SessionInfoProvider --
  std::shared_ptr<LoggedInUser> GetLoggedInUser() const override;
  std::shared_ptr<::UserCryptoConfig> GetUserCryptoConfig() const override;
  Principal GetCurrentPrincipal() const override;

  // -- UserSessionControl --
  void SetAccessObserver(ActorRef observer) override;
  void RevokeAccessEntries(const FileId& fileId, const std::optional<std::vector<PrincipalId>>& principals) override;

  // -- UserStateObservable --
  void AddUserDeletedHandler(const std::shared_ptr<EventHandlerBase<>>& handler) override;
  void RemoveUserDeletedHandler(const std::shared_ptr<EventHandlerBase<>>& handler) override;
  void AddPrivilegeChangedHandler(const std::shared_ptr<EventHandlerBase<bool>>& handler) override;
  void RemovePrivilegeChangedHandler(const std::shared_ptr<EventHandlerBase<bool>>& handler) override;

  // -- MetaStoreObserver --
  /// Each update in order, inside this call.
  void OnRemoteUpdates(MetaStoreTransaction transaction) override;

  // -- StaleMetadataObserver --
  void OnStaleMetadata() override {}
  void OnStaleMetadataInvalidated() override;

  // -- UserSessionInternal --
  void HandleRemoteUpdate(const std::shared_ptr<MetaStoreRemoteUpdate>& update) override;
  /// When the member is gone: logs out and tells every user-deleted handler.
  void CheckUserExists(uint64_t generation) override;

  // -- CryptoChangeObserver --
  /// Hands on the shares the new keys open, then tells every
  /// privilege-change handler the administrator status.
  void OnCryptoChanged(const PrincipalCryptoMap& cryptos) override;

  // -- UserCryptoProvider --
  /// The identity service's keys of the listed principals, in the order
  /// asked; a principal without one is left out.
  PrincipalCryptoList GetPrincipalCryptos(const std::vector<PrincipalId>& ids) override;
  /// NotImplementedException: this format has no root-user crypto.
  std::shared_ptr<RSACryptoBase> GetRootUserCrypto(const PrincipalId& id) const override;

  /// Pins the access entries in the metadata cache.
  void OnStart() override;
  /// Logs out, then stops.
  void OnStop() override;

 private:
  ActorRef Self() const;
  void SendDelayedToSelf(int64_t delayMs, std::unique_ptr<Message> call);
  void ScheduleUserCheck();
  void LogOutSession();

  // Declared in construction order; destroyed the other way, so the session
  // manager goes before the access manager it points to.
  std::unique_ptr<AccessManager> accessManager_;
  const ActorRef configManager_;
  const ActorRef idService_;
  std::unique_ptr<UserSessionManager> sessionManager_;
  std::unique_ptr<AwaitingSnapshotTupleKeyStore> keyStore_;
  const std::function<void(int64_t, const ActorRef&, std::unique_ptr<Message>)> sendDelayed_;

  // Owner actor only.
  std::deque<std::shared_ptr<EventHandlerBase<bool>>> privilegeHandlers_;
  std::deque<std::shared_ptr<EventHandlerBase<>>> userDeletedHandlers_;
  /// The member-check chain that may act: the current login's; 0 none.
  uint64_t userCheckGeneration_ = 0;
  uint64_t lastUserCheckGeneration_ = 0;
};

}  // namespace Auth
