// The user session as the file-system actor asks it who is signed in: one
// that names a fixed principal, and one while nobody is signed in.
#pragma once

#include <memory>

#include <boost/uuid/uuid.hpp>

#include "Actors/CallableActor.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Auth/UserSessionBase.h"

namespace session_test {

/// The principal SignedInSession names.
inline Auth::Principal SignedInPrincipal() {
  Auth::Principal principal;
  principal.name = "ann.lee@example.com";
  principal.id = boost::uuids::uuid{
      {0x5a, 0x11, 0x0e, 0x42, 0x7c, 0x1d, 0x4b, 0x6e, 0x9f, 0x03, 0x2b, 0x88, 0x61, 0xd4, 0x90, 0x17}};
  return principal;
}

class SignedInSession final : public CallableActor<Auth::SessionInfoProvider> {
 public:
  std::shared_ptr<Auth::LoggedInUser> GetLoggedInUser() const override {
    auto user = std::make_shared<Auth::LoggedInUser>();
    static_cast<Auth::Principal&>(*user) = SignedInPrincipal();
    return user;
  }
  std::shared_ptr<::UserCryptoConfig> GetUserCryptoConfig() const override { return nullptr; }
  Auth::Principal GetCurrentPrincipal() const override { return SignedInPrincipal(); }
};

/// Every question fails as the session's does while nobody is signed in.
class NobodySignedIn final : public CallableActor<Auth::SessionInfoProvider> {
 public:
  std::shared_ptr<Auth::LoggedInUser> GetLoggedInUser() const override { return Refuse(); }
  std::shared_ptr<::UserCryptoConfig> GetUserCryptoConfig() const override { return Refuse()->crypto; }
  Auth::Principal GetCurrentPrincipal() const override { return *Refuse(); }

 private:
  static std::shared_ptr<Auth::LoggedInUser> Refuse() {
    ORVIK_THROW(LoggedOutUserException("There's no logged in user!"));
  }
};

}  // namespace session_test
