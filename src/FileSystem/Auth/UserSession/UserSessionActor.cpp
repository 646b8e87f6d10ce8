/*
 * Ties a login to two things that outlast the call: a subscription to key changes and a chain of
 * delayed messages that look the member up every 20 seconds. The chain carries a generation number
 * that a login renews and a logout sets to 0, so a message left from an earlier login ends without
 * effect. Remote updates that time out or meet a transport failure also come back as delayed
 * messages. Other messages run while a call waits, which is why CheckUserExists compares the
 * generation again after its question.
 */
#include "FileSystem/Auth/UserSession/SameHandlers.h"
#include "FileSystem/Auth/UserSession/UserSessionActor.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "FileSystem/Auth/AccessManager.h"
#include "FileSystem/Auth/UserSession/RemoteUpdateRetry.h"
#include "FileSystem/Auth/UserSession/UserSessionManager.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"

namespace Auth {

namespace {

// The awaiting store's calls carry the priority of ordinary work.
constexpr MessagePriority kStorePriority = 0;

}  // namespace

UserSessionActor::UserSessionActor(UserSessionActorParams params)
    : configManager_(std::move(params.configManager)),
      idService_(std::move(params.idService)),
      keyStore_(std::make_unique<AwaitingSnapshotTupleKeyStore>(params.metaStore, kStorePriority)),
      sendDelayed_(std::move(params.sendDelayed)) {
  // Made in the body, not in the initializer list: accessManager_ is declared ahead of keyStore_,
  // so an initializer would dereference a pointer not yet set. The session manager follows because
  // it takes the access manager's raw pointer.
  accessManager_ = std::make_unique<AccessManager>(*this, *keyStore_);
  UserSessionManagerParams managerParams;
  managerParams.owner = this;
  // Taken from the member, since params.idService was moved from above.
  managerParams.idService = idService_;
  managerParams.accessManager = accessManager_.get();
  managerParams.metaStore = params.metaStore;
  managerParams.staleMetadataRegistry = params.staleMetadataRegistry;
  managerParams.kelsumVersion = KelsumVersion(params.formatVersion);
  sessionManager_ = std::make_unique<UserSessionManager>(managerParams);
}

// Defined here, where the owned classes are complete: the class header only declares them, and
// unique_ptr needs the full type to delete.
UserSessionActor::~UserSessionActor() = default;

std::shared_ptr<::UserCryptoConfig> UserSessionActor::Login(const UserCredentials& credentials) {
  // Subscribed before the login starts, so that a key change arriving while the login waits is not
  // missed.
  AwaitCallInCurrentActor(idService_, &CryptoChangeObservable::AddCryptoChangeObserver, Self());
  std::shared_ptr<::UserCryptoConfig> crypto;
  try {
    crypto = sessionManager_->Login(credentials);
  } catch (...) {
    // A refused login keeps no subscription behind, unless it was refused
    // because somebody is logged in already, whose subscription it is.
    const std::exception_ptr failure = std::current_exception();
    bool someoneLoggedIn = true;
    try {
      sessionManager_->GetCurrentUser();
    } catch (const LoggedOutUserException&) {
      someoneLoggedIn = false;
    }
    if (!someoneLoggedIn) {
      try {
        AwaitCallInCurrentActor(idService_, &CryptoChangeObservable::RemoveCryptoChangeObserver, Self());
      } catch (const std::exception& error) {
        ORVIK_LOG_WARNING(GetHost()->GetLogger(), "Failed to end the key-change subscription: " << error.what());
      }
    }
    std::rethrow_exception(failure);
  }
  // Without the login's workspace token there is nothing to ask with.
  if (sessionManager_->CanCheckUserExists()) {
    ScheduleUserCheck();
  }
  return crypto;
}

// The subscription ends first. If that call throws, LogOutSession is not reached, which is why
// CheckUserExists and OnStop catch the failure and call LogOutSession themselves.
void UserSessionActor::Logout() {
  AwaitCallInCurrentActor(idService_, &CryptoChangeObservable::RemoveCryptoChangeObserver, Self());
  LogOutSession();
}

// The generation is cleared before the manager logs out, so a check already on its way does
// nothing even if the manager's logout waits or throws.
void UserSessionActor::LogOutSession() {
  userCheckGeneration_ = 0;
  sessionManager_->Logout();
}

ShareAccessList UserSessionActor::ListShares() const {
  ShareAccessList shares = sessionManager_->ListShares();
  Logger& logger = GetHost()->GetLogger();
  if (logger.IsEnabled(LogLevel::kDebug)) {
    ORVIK_LOG_DEBUG(logger, "Loaded " << shares.size() << " shares.");
    for (const ShareAccess& share : shares) {
      ORVIK_LOG_DEBUG(logger, "Loaded share " << share.rootId.ToString());
    }
  }
  return shares;
}

void UserSessionActor::CheckAdminPrivileges(const UserCredentials& credentials) const {
  sessionManager_->CheckAdminPrivileges(credentials);
}

bool UserSessionActor::IsAdmin() const { return sessionManager_->IsAdmin(); }

std::shared_ptr<LoggedInUser> UserSessionActor::GetLoggedInUser() const {
  return sessionManager_->GetLoggedInUser();
}

std::shared_ptr<::UserCryptoConfig> UserSessionActor::GetUserCryptoConfig() const {
  return sessionManager_->GetUserCryptoConfig();
}

Principal UserSessionActor::GetCurrentPrincipal() const { return sessionManager_->GetCurrentPrincipal(); }

void UserSessionActor::SetAccessObserver(ActorRef observer) {
  sessionManager_->SetAccessObserver(std::move(observer));
}

// An absent list reaches the access manager as a null pointer, a present but empty one as an empty
// vector, so the two cases stay distinct.
void UserSessionActor::RevokeAccessEntries(const FileId& fileId,
                                           const std::optional<std::vector<PrincipalId>>& principals) {
  std::unique_ptr<std::vector<PrincipalId>> listed;
  if (principals) {
    listed = std::make_unique<std::vector<PrincipalId>>(*principals);
  }
  accessManager_->UpdateAccessEntries(fileId, std::move(listed));
}

// Equal handlers count once, so a single removal ends several additions. The handler must not be
// null: the comparison calls IsSame on it as soon as the list holds an entry.
void UserSessionActor::AddUserDeletedHandler(const std::shared_ptr<EventHandlerBase<>>& handler) {
  if (!HoldsSame(userDeletedHandlers_, handler)) {
    userDeletedHandlers_.push_back(handler);
  }
}

void UserSessionActor::RemoveUserDeletedHandler(const std::shared_ptr<EventHandlerBase<>>& handler) {
  RemoveFirstSame(userDeletedHandlers_, handler);
}

void UserSessionActor::AddPrivilegeChangedHandler(const std::shared_ptr<EventHandlerBase<bool>>& handler) {
  if (!HoldsSame(privilegeHandlers_, handler)) {
    privilegeHandlers_.push_back(handler);
  }
}

void UserSessionActor::RemovePrivilegeChangedHandler(const std::shared_ptr<EventHandlerBase<bool>>& handler) {
  RemoveFirstSame(privilegeHandlers_, handler);
}

// An update that times out or meets a transport failure is put off and the loop goes on, so it may
// be handled after later ones of the same transaction. Another exception leaves the loop, and the
// updates behind it are not handled in this call.
void UserSessionActor::OnRemoteUpdates(MetaStoreTransaction transaction) {
  for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : transaction) {
    HandleRemoteUpdate(update);
  }
}

void UserSessionActor::OnStaleMetadataInvalidated() { sessionManager_->OnStaleMetadataInvalidated(); }

// Only the two failures caught here lead to a retry; others pass to the caller. The delayed
// message calls this same method, so a retry that fails again picks its pause afresh: 1000 ms
// after a timeout, 5000 ms after a transport failure.
void UserSessionActor::HandleRemoteUpdate(const std::shared_ptr<MetaStoreRemoteUpdate>& update) {
  int64_t retryMs = 0;
  std::string message;
  try {
    sessionManager_->HandleRemoteUpdate(*update);
    return;
  } catch (const TimeoutException& error) {
    retryMs = kRemoteUpdateRetryAfterTimeoutMs;
    message = GetOriginalExceptionMessage(error);
  } catch (const TransportException& error) {
    retryMs = kRemoteUpdateRetryAfterTransportMs;
    message = GetOriginalExceptionMessage(error);
  }
  ORVIK_LOG_WARNING(GetHost()->GetLogger(), "Failed to handle a remote update due to: " << message);
  // Nobody awaits the retry: the update comes back as an ordinary message
  // after whatever arrived meanwhile.
  SendDelayedToSelf(retryMs, actor_call_detail::MakeCallMessage(GetCurrentPriority(),
                                                                &UserSessionInternal::HandleRemoteUpdate, update));
}

// The generation was stamped when the message was sent. The first login's checks carry 1; after a
// logout the field is 0 and after the next login 2, so a late message with 1 returns at once and
// starts no second chain.
void UserSessionActor::CheckUserExists(uint64_t generation) {
  if (generation == 0 || generation != userCheckGeneration_) {
    return;
  }
  // Stays true when the question fails, so a service that cannot be reached does not count as a
  // deleted member.
  bool exists = true;
  std::string failure;
  try {
    exists = sessionManager_->CheckUserExists();
  } catch (const std::exception& error) {
    // The web service may be out of reach for a while; the next check asks
    // again.
    failure = error.what();
  }
  if (generation != userCheckGeneration_) {
    return;  // logged out or in again while the question was out
  }
  if (exists) {
    // The next check is sent only once this one has its answer, so a chain has at most one check
    // pending.
    ScheduleUserCheck();
    if (failure.empty()) {
      ORVIK_LOG_DEBUG(GetHost()->GetLogger(), "The logged-in member still exists.");
    } else {
      ORVIK_LOG_INFO(GetHost()->GetLogger(), "Could not check the logged-in member: " << failure);
    }
    return;
  }
  // Logged before the logout, since GetCurrentUser throws once nobody is logged in.
  ORVIK_LOG_WARNING(GetHost()->GetLogger(), "The logged-in user "
                                                << PrincipalKeyToString(*sessionManager_->GetCurrentUser())
                                                << " no longer exists; logging out.");
  try {
    Logout();
  } catch (const std::exception& error) {
    ORVIK_LOG_WARNING(GetHost()->GetLogger(), "Failed to log out the deleted user: " << error.what());
    LogOutSession();
  }
  // A copy: a handler may subscribe or unsubscribe while the others run.
  const std::deque<std::shared_ptr<EventHandlerBase<>>> handlers = userDeletedHandlers_;
  for (const std::shared_ptr<EventHandlerBase<>>& handler : handlers) {
    handler->Handle();
  }
}

// The manager takes in the keys first, so the status is read after them. Handlers are told on each
// key change, even when the status is the same as before.
void UserSessionActor::OnCryptoChanged(const PrincipalCryptoMap& cryptos) {
  sessionManager_->OnCryptoChanged(cryptos);
  const bool isAdmin = sessionManager_->IsAdmin();
  // Copied as in CheckUserExists: a handler that unsubscribes itself would otherwise invalidate
  // this loop's iterators.
  const std::deque<std::shared_ptr<EventHandlerBase<bool>>> handlers = privilegeHandlers_;
  for (const std::shared_ptr<EventHandlerBase<bool>>& handler : handlers) {
    handler->Handle(isAdmin);
  }
}

// The service's whole map is fetched once and picked from here, so an id listed twice also appears
// twice in the result.
PrincipalCryptoList UserSessionActor::GetPrincipalCryptos(const std::vector<PrincipalId>& ids) {
  const PrincipalCryptoMap cryptos = AwaitCallInCurrentActor(idService_, &IdService::GetPrincipalCryptos);
  PrincipalCryptoList found;
  Logger& logger = GetHost()->GetLogger();
  for (const PrincipalId& id : ids) {
    const auto entry = cryptos.find(id);
    if (entry == cryptos.end()) {
      if (logger.IsEnabled(LogLevel::kDebug)) {
        ORVIK_LOG_DEBUG(logger, "No crypto store found for principal: " << boost::uuids::to_string(id));
      }
      continue;
    }
    found.emplace_back(id, entry->second);
  }
  return found;
}

std::shared_ptr<RSACryptoBase> UserSessionActor::GetRootUserCrypto(const PrincipalId&) const {
  ORVIK_THROW(NotImplementedException("This operation is not implemented."));
}

void UserSessionActor::OnStart() { sessionManager_->Start(); }

// Logout failures derived from std::exception are logged and not passed on, so that the base
// class's stop still runs.
void UserSessionActor::OnStop() {
  try {
    Logout();
  } catch (const std::exception& error) {
    // The identity service may be gone already; the session's own
    // registrations still end.
    ORVIK_LOG_WARNING(GetHost()->GetLogger(), "Logout at stop failed: " << error.what());
    try {
      LogOutSession();
    } catch (const std::exception& again) {
      ORVIK_LOG_WARNING(GetHost()->GetLogger(), "Ending the session's registrations failed: " << again.what());
    }
  }
  CallableActor::OnStop();
}

ActorRef UserSessionActor::Self() const { return GetSelf().lock(); }

void UserSessionActor::SendDelayedToSelf(int64_t delayMs, std::unique_ptr<Message> call) {
  const ActorRef self = Self();
  // A query nobody awaits: its answer is dropped.
  std::unique_ptr<Message> query =
      std::make_unique<Query<void>>(GetSelf(), std::move(call), Promise<void>::Create(self));
  // A sender given at construction replaces the actor system's timer; either one takes ownership
  // of the query.
  if (sendDelayed_) {
    sendDelayed_(delayMs, self, std::move(query));
  } else {
    SendDelayed(delayMs, self, std::move(query));
  }
}

// Starts a chain or continues one. After a login the field is 0 and takes a new number; a call
// from CheckUserExists finds it set and keeps it. lastUserCheckGeneration_ is not reset at logout,
// so an old number does not come back.
void UserSessionActor::ScheduleUserCheck() {
  if (userCheckGeneration_ == 0) {
    userCheckGeneration_ = ++lastUserCheckGeneration_;
  }
  SendDelayedToSelf(kUserCheckIntervalMs,
                    actor_call_detail::MakeCallMessage(GetCurrentPriority(), &UserSessionInternal::CheckUserExists,
                                                       userCheckGeneration_));
}

}  // namespace Auth
