// What the user session tells the components that follow the logged-in user:
// that the user was deleted, and that the user's administrator status
// changed. The session calls the handlers subscribed with it, as messages to
// their actors.
#pragma once

namespace Auth {

class UserStateObserver {
 public:
  virtual ~UserStateObserver() = default;
  /// The logged-in user was deleted.
  virtual void OnUserDeleted() = 0;
  /// The current user was promoted to administrator (true) or demoted.
  virtual void OnAdminStatusChanged(bool isAdmin) = 0;
};

}  // namespace Auth
