// The user session's side of the principal managers in tests: who is logged
// in on one client, set by the test from what a login returned.
#pragma once

#include <memory>
#include <utility>

#include "FileSystem/Auth/UserSessionBase.h"

namespace PrincipalTest {

class TestSession final : public Auth::SessionInfoProvider {
 public:
  // The interface names its crypto configuration by the type declared where
  // it is included; take whatever it says.
  using Crypto = decltype(std::declval<const Auth::SessionInfoProvider&>().GetUserCryptoConfig());

  std::shared_ptr<Auth::LoggedInUser> GetLoggedInUser() const override { return user; }
  Crypto GetUserCryptoConfig() const override { return user ? user->crypto : nullptr; }
  Auth::Principal GetCurrentPrincipal() const override { return user ? *user : Auth::Principal(); }

  std::shared_ptr<Auth::LoggedInUser> user;
};

}  // namespace PrincipalTest
