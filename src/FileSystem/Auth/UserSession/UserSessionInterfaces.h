// The user session actor's interfaces beside the session's own two
// (UserSessionBase.h): the kelsum client's control of it, the subscriptions
// to the user's state, and the calls the actor makes to itself.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "Actors/ActorRef.h"
#include "Actors/MethodCallMessage.h"
#include "Common/FileId/FileId.h"
#include "FileSystem/Auth/Types/PrincipalTypes.h"

struct MetaStoreRemoteUpdate;

namespace Auth {

class UserSessionControl {
 public:
  virtual ~UserSessionControl() = default;
  /// The actor told of the user's shares (an AccessChangeObserver) after a
  /// login and whenever they change; an empty reference clears it.
  virtual void SetAccessObserver(ActorRef observer) = 0;
  /// Revokes the access entries of `fileId` held by the listed principals,
  /// or every access entry of it without a list. (A list rather than an
  /// owning pointer: call arguments travel by copy.)
  virtual void RevokeAccessEntries(const FileId& fileId,
                                   const std::optional<std::vector<PrincipalId>>& principals) = 0;
};

/// Subscriptions to the logged-in user's state. A handler equal to one
/// already subscribed (EventHandlerBase::IsSame) is not added twice.
class UserStateObservable {
 public:
  virtual ~UserStateObservable() = default;
  /// Called once the session finds the logged-in user deleted.
  virtual void AddUserDeletedHandler(const std::shared_ptr<EventHandlerBase<>>& handler) = 0;
  virtual void RemoveUserDeletedHandler(const std::shared_ptr<EventHandlerBase<>>& handler) = 0;
  /// Called with the administrator status after every change of the user's
  /// principal keys.
  virtual void AddPrivilegeChangedHandler(const std::shared_ptr<EventHandlerBase<bool>>& handler) = 0;
  virtual void RemovePrivilegeChangedHandler(const std::shared_ptr<EventHandlerBase<bool>>& handler) = 0;
};

/// The user session actor's calls to itself.
class UserSessionInternal {
 public:
  virtual ~UserSessionInternal() = default;
  /// Recomputes the shares when the update touches an access entry of a
  /// principal whose key the user holds; retried later after a time-out or
  /// a transport failure.
  virtual void HandleRemoteUpdate(const std::shared_ptr<MetaStoreRemoteUpdate>& update) = 0;
  /// Asks the identity service whether the logged-in member still exists;
  /// acts only for the check chain `generation` of the current login.
  virtual void CheckUserExists(uint64_t generation) = 0;
};

}  // namespace Auth
