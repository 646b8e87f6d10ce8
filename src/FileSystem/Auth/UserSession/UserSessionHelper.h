// The part of a user session that deals with the metadata store and with the
// session's access observer, so that the session object need not know the
// messages involved: around a login it refuses a second login, registers the
// owning actor for stale-metadata notices and for remote updates of the
// watched key range and loads that range into the metadata-store cache; at
// logout it ends both registrations. On request it loads the range again, or
// loads it and pins it there.
//
// Used by one actor only, inside that actor's calls (every store call is
// awaited there); holds no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Actors/ActorRef.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "KeyStore/Common/TupleRange.h"

class CallableActorBase;
class Logger;

namespace Auth {

class UserSessionHelper {
 public:
  /// `owner` (not owned) is the actor inside whose calls the helper runs: its
  /// reference is the observer of every registration, its current priority
  /// that of every message. `store` serves MetaStoreObservable and, from key
  /// stack 2 on, MetaStoreCacheControl; `staleMetadata` (may be empty) serves
  /// StaleMetadata. Throws as MakeKeyStackVersion for a version beyond the
  /// newest.
  UserSessionHelper(CallableActorBase& owner, ActorRef store, ActorRef staleMetadata, TupleRange keyRange,
                    KelsumVersion version);
  UserSessionHelper(const UserSessionHelper&) = delete;
  UserSessionHelper& operator=(const UserSessionHelper&) = delete;

  /// The actor told of the user's share list; an empty one clears it.
  void SetAccessObserver(ActorRef observer);
  /// InvalidStateException "UserSessionActor was not completely
  /// initialized!" when none is set.
  ActorRef GetAccessObserver() const;
  /// Tells the access observer the list, without waiting; nothing without
  /// one.
  void NotifyAccessChange(const ShareAccessList& shares);

  /// InvalidStateException "Already logged in: " and the current user's name
  /// when `current` is set; otherwise registers for stale-metadata notices
  /// and loads the key range into the cache. A failure undoes the
  /// registration it made.
  void BeforeLogin(const PrincipalKey& key, const LoggedInUser* current);
  /// Delivers the shares, logs the login and registers for remote updates.
  void AfterLogin(const LoggedInUser& user, const ShareAccessList& shares);
  /// Ends the registrations still held; logs the user's logout when given.
  /// An id is cleared only once its deregistration succeeded.
  void Logout(const LoggedInUser* user);
  /// Runs one step of a login. When it fails: `forget` (when set) drops what
  /// the login left in the caller, the registrations end (a failure of that
  /// is only logged) and the step's failure is rethrown. The undoing runs
  /// outside the exception handler: it awaits other actors, and a call of a
  /// resumable actor must not park while it handles an exception.
  void RunLoginStep(const std::function<void()>& step, const std::function<void()>& forget = {});

  /// Loads the key range into the cache (from key stack 2 on).
  void FetchKeyRange();
  /// Loads the key range and pins it there with the hard pin (from key stack
  /// 2 on).
  void PinKeyRange();
  /// Registers the owner for remote updates of keys inside the range that
  /// lie outside the access index.
  void RegisterAsMetaStoreObserver();

  /// Whether the cache and stale-metadata steps apply to this kelsum.
  bool UsesMetadataCache() const { return keyStackVersion_ >= KeyStackV2; }

 private:
  /// The owner's host's logger, once the owner has a host; the root
  /// logger before.
  Logger& Log() const;
  ActorRef Self() const;
  MessagePriority Priority() const;

  // Set in the constructor, then read-only.
  CallableActorBase& owner_;
  const TupleRange keyRange_;
  const ActorRef store_;
  const ActorRef staleMetadata_;
  const KeyStackVersion keyStackVersion_;

  // Owner actor only.
  ActorRef accessObserver_;
  uint32_t metaStoreObserverId_ = 0;
  uint32_t staleObserverId_ = 0;
};

}  // namespace Auth
