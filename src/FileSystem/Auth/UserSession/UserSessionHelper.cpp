/*
 * Keeps up to two registrations for the owning actor, each remembered by an id where 0 means none.
 * BeforeLogin makes the stale-metadata one and loads the key range, AfterLogin hands out the
 * shares and makes the remote-update one, and Logout ends those whose ids are still set. A step
 * run through RunLoginStep leads to the same Logout when it fails. Below key stack 2 the cache and
 * stale-metadata parts are skipped, but remote updates are still registered for.
 */
#include "FileSystem/Auth/UserSession/UserSessionHelper.h"

#include <exception>
#include <functional>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Actors/CallAsync.h"
#include "Actors/CallableActorBase.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Auth/AccessKvHelper.h"
#include "FileSystem/Auth/Interface/AccessChangeObserver.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "MetaStore/Interface/StaleMetadata.h"

namespace Auth {

namespace {

// The owner may have no host yet. The fallback is static so that the returned reference stays
// valid after the call.
Logger& LoggerOf(CallableActorBase& owner) {
  if (ActorHost* host = owner.GetHost()) {
    return host->GetLogger();
  }
  static Logger root("");
  return root;
}

// Keys k with lower <= k <= upper in case-sensitive tuple order, over copies
// of the bounds.
bool InRange(const Tuple& lower, const Tuple& upper, const ConstTuple& key) {
  return ConstTuple::Compare(lower, key, true) <= 0 && ConstTuple::Compare(key, upper, true) <= 0;
}

}  // namespace

UserSessionHelper::UserSessionHelper(CallableActorBase& owner, ActorRef store, ActorRef staleMetadata,
                                     TupleRange keyRange, KelsumVersion version)
    : owner_(owner),
      keyRange_(std::move(keyRange)),
      store_(std::move(store)),
      staleMetadata_(std::move(staleMetadata)),
      keyStackVersion_(MakeKeyStackVersion(version)) {}

void UserSessionHelper::SetAccessObserver(ActorRef observer) { accessObserver_ = std::move(observer); }

ActorRef UserSessionHelper::GetAccessObserver() const {
  if (accessObserver_ == nullptr) {
    ORVIK_THROW(InvalidStateException("UserSessionActor was not completely initialized!"),
                "An access observer should be set before executing this operation!");
  }
  return accessObserver_;
}

// Having no observer is an ordinary case here, so it is tested before GetAccessObserver, which
// would throw.
void UserSessionHelper::NotifyAccessChange(const ShareAccessList& shares) {
  if (accessObserver_ == nullptr) {
    return;
  }
  // Told, not awaited: a failure of the observer is only logged when its
  // unread answer goes.
  static_cast<void>(
      MakeQueryCall(owner_, Priority(), GetAccessObserver(), &AccessChangeObserver::OnAccessChanged, shares));
}

// The refusal comes before any registration, so it leaves those of the current user alone.
// Registering stays outside RunLoginStep: if it throws, no id was assigned and there is nothing to
// undo.
void UserSessionHelper::BeforeLogin(const PrincipalKey& key, const LoggedInUser* current) {
  if (current != nullptr) {
    ORVIK_THROW(InvalidStateException("Already logged in: " + PrincipalKeyToString(*current)));
  }
  ORVIK_LOG_DEBUG(Log(), "Trying to log in as " << PrincipalKeyToString(key));
  if (UsesMetadataCache() && staleMetadata_ != nullptr) {
    staleObserverId_ = AwaitCallInCurrentActor(staleMetadata_, &StaleMetadata::RegisterStaleMetaObserver, Self());
  }
  // A login that does not go ahead keeps no registration.
  RunLoginStep([this] { FetchKeyRange(); });
}

void UserSessionHelper::RunLoginStep(const std::function<void()>& step, const std::function<void()>& forget) {
  std::exception_ptr failure;
  try {
    step();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure == nullptr) {
    return;
  }
  // Runs ahead of Logout, which may wait for other actors: messages handled meanwhile then no
  // longer find what the failed login left behind.
  if (forget) {
    forget();
  }
  try {
    // Null, so that no logout is logged for a user whose login did not complete.
    Logout(nullptr);
  } catch (const std::exception& error) {
    ORVIK_LOG_WARNING(Log(), "Failed to undo the registrations of a failed login: " << error.what());
  }
  std::rethrow_exception(failure);
}

void UserSessionHelper::AfterLogin(const LoggedInUser& user, const ShareAccessList& shares) {
  NotifyAccessChange(shares);
  ORVIK_LOG_NOTICE(Log(), "User '" << PrincipalKeyToString(user) << "' logged in, kelsum mode: full encryption");
  RegisterAsMetaStoreObserver();
}

// If the stale-metadata call throws, the store's registration is not touched and both ids stay
// set, so another call tries both. If only the store's call throws, the first id is already 0 and
// just the store is asked again.
void UserSessionHelper::Logout(const LoggedInUser* user) {
  if (UsesMetadataCache() && staleMetadata_ != nullptr && staleObserverId_ != 0) {
    AwaitCallInCurrentActor(staleMetadata_, &StaleMetadata::DeregisterStaleMetaObserver, staleObserverId_);
    staleObserverId_ = 0;
  }
  if (metaStoreObserverId_ != 0) {
    AwaitCallInCurrentActor(store_, &MetaStoreObservable::DeregisterObserver, metaStoreObserverId_);
    metaStoreObserverId_ = 0;
  }
  if (user != nullptr) {
    ORVIK_LOG_NOTICE(Log(), PrincipalKeyToString(*user) << " logged out.");
  }
}

void UserSessionHelper::FetchKeyRange() {
  if (!UsesMetadataCache()) {
    return;
  }
  AwaitCallInCurrentActor(store_, &MetaStoreCacheControl::FetchRange, keyRange_);
}

void UserSessionHelper::PinKeyRange() {
  if (!UsesMetadataCache()) {
    return;
  }
  FetchKeyRange();
  AwaitCallInCurrentActor(store_, &MetaStoreCacheControl::PinRanges, std::vector<TupleRange>{keyRange_},
                          MetaStorePinType::HardPin);
}

void UserSessionHelper::RegisterAsMetaStoreObserver() {
  const KeyRangeBytes excluded = AccessIndexRange();
  // The filter holds its own copies of the four bounds, because the store keeps it after this call
  // has returned. Bounds are inclusive: with a watched range of 10 to 20 and an excluded one of 14
  // to 16, keys 10, 13 and 20 pass while 14 and 16 do not.
  MetaStoreObservable::KeyFilter filter =
      [lower = Tuple(ConstTuple(keyRange_.start.GetRange())), upper = Tuple(ConstTuple(keyRange_.end.GetRange())),
       excludedLower = excluded.first, excludedUpper = excluded.second](const ConstTuple& key) {
        return InRange(lower, upper, key) && !InRange(excludedLower, excludedUpper, key);
      };
  metaStoreObserverId_ = AwaitCallInCurrentActor(store_, &MetaStoreObservable::RegisterObserver, std::move(filter),
                                                 Self(), MetaStoreObservable::Scope::AllKeys);
}

Logger& UserSessionHelper::Log() const { return LoggerOf(owner_); }

ActorRef UserSessionHelper::Self() const { return owner_.GetSelf().lock(); }

MessagePriority UserSessionHelper::Priority() const { return owner_.GetCurrentPriority(); }

}  // namespace Auth
