// A stand-in for the identity service in the tests of the kelsum-token
// login: the identity service, which logs in to the web service with a
// kelsum link's credentials and keeps the kelsum token current, is not built
// yet. Until it is, this actor serves its Auth::KelsumLoginControl with the
// kelsum tokens of the web service for tests, minted here with the service's
// test key for the kelsum of the credentials, and records what it was asked.
// Header-only; compiles only in the tests that include it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "Actors/CallableActor.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Time/TimeSource.h"
#include "FileSystem/Auth/Interface/KelsumLoginControl.h"
#include "KelsumTokens.h"
#include "ServiceTestSupport.h"

namespace test_support {

/// What the stand-in hands out and what it was asked, shared by the test
/// and the actor. Any thread.
class KelsumLoginDesk {
 public:
  static constexpr char kRefused[] = "The web service refused the credentials";

  /// Tokens are minted for `principalId` by `issuer`, issued on `time`'s
  /// system clock and valid for `lifetime`.
  KelsumLoginDesk(TimeSourcePtr time, std::string principalId, std::string issuer = "https://web.test",
                  std::chrono::seconds lifetime = std::chrono::hours(1))
      : time_(OrRealTime(std::move(time))),
        principalId_(std::move(principalId)),
        issuer_(std::move(issuer)),
        lifetime_(lifetime) {}

  /// Logins fail from now on (true), or succeed.
  void SetRefusing(bool refusing) {
    ThreadMutexLock lock(mutex_);
    refusing_ = refusing;
  }

  /// Hands out `token` from now on, whatever it is (an expired or forged
  /// one too), also after later logins.
  void HandOut(SecureString token) {
    ThreadMutexLock lock(mutex_);
    current_ = std::move(token);
    pinned_ = true;
  }

  /// Mints a fresh token for the kelsum of the last login and hands it out
  /// from now on, as the identity service does when it renews the token.
  SecureString Renew() {
    ThreadMutexLock lock(mutex_);
    current_ = MintLocked(kelsumId_);
    pinned_ = false;
    return current_;
  }

  /// The token for `kelsumId` that the desk would mint now.
  SecureString Mint(const std::string& kelsumId) const {
    ThreadMutexLock lock(mutex_);
    return MintLocked(kelsumId);
  }

  SecureString Current() const {
    ThreadMutexLock lock(mutex_);
    return current_;
  }

  // The actor's side.
  void Login(const Auth::CryptoCredentials& credentials) {
    logins.Add(credentials);
    ThreadMutexLock lock(mutex_);
    if (refusing_) {
      ORVIK_THROW(InvalidArgumentException(kRefused));
    }
    kelsumId_ = credentials.kelsumId;
    active_ = true;
    if (!pinned_) {
      current_ = MintLocked(kelsumId_);
    }
  }

  SecureString Ask() {
    SecureString token;
    {
      ThreadMutexLock lock(mutex_);
      if (!active_) {
        ORVIK_THROW(InvalidSessionException(Auth::KelsumLoginTexts::kNoActiveSession));
      }
      token = current_;
    }
    asks.Add(std::string(token.data(), token.size()));
    return token;
  }

  /// The credentials of every login, and the token handed out at every ask,
  /// in order.
  service_test::Inbox<Auth::CryptoCredentials> logins;
  service_test::Inbox<std::string> asks;

 private:
  SecureString MintLocked(const std::string& kelsumId) const REQUIRES(mutex_) {
    return MintKelsumToken(KelsumTokenClaimsAt(*time_, lifetime_, issuer_, principalId_, kelsumId, "workspace-1"));
  }

  const TimeSourcePtr time_;
  const std::string principalId_;
  const std::string issuer_;
  const std::chrono::seconds lifetime_;
  mutable ThreadMutex mutex_;
  bool refusing_ GUARDED_BY(mutex_) = false;
  bool active_ GUARDED_BY(mutex_) = false;
  bool pinned_ GUARDED_BY(mutex_) = false;
  std::string kelsumId_ GUARDED_BY(mutex_);
  SecureString current_ GUARDED_BY(mutex_);
};

/// The actor in the identity service's place (see the top of this file).
class KelsumLoginStandIn final : public CallableActor<Auth::KelsumLoginControl> {
 public:
  explicit KelsumLoginStandIn(std::shared_ptr<KelsumLoginDesk> desk) : desk_(std::move(desk)) {}
  void LoginWithCredentials(const Auth::CryptoCredentials& credentials) override { desk_->Login(credentials); }
  SecureString GetActiveKelsumToken() override { return desk_->Ask(); }

 private:
  std::shared_ptr<KelsumLoginDesk> desk_;
};

}  // namespace test_support
