// The hub's sessions for tests: the password logins of the users it keeps,
// the hub, refresh and session tokens it issues, and the check of the
// session token that the other services make of every request carrying one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/ThreadAnnotations.h"
#include "Platform/SecureString.h"
#include "Service/ServiceBase/ServiceBase.h"

class ServerAuthContext;
struct LoginRecord;

namespace test_support {
class KelsumTokenCheck;
}  // namespace test_support

namespace TestHub {

/// One user the hub knows: a login name and its password.
struct HubUser {
  std::string login;
  SecureString password;
  /// The user's record: a SCRAM record of the password, or (`ravi`) none
  /// and an RSA key pair whose private key the password protects, which the
  /// hub's logins answer with a RAVI challenge: "RAVI_ALWAYS" with
  /// `raviAlways`, else "RAVI_UPGRADE".
  bool ravi = false;
  bool raviAlways = false;
};

/// A single sign-on login the hub accepts: the identity provider's ID and
/// access token pair (both must match) and the user it stands for, with
/// that user's identity provider.
struct HubSsoLogin {
  SecureString idToken;
  SecureString accessToken;
  std::string login;
  std::string provider = "sso";
};

/// The kelsum users that members of the web service log in as by their
/// kelsum tokens, which name a member by its principal id alone: the users of
/// the older formats, whose kelsum users the web service does not know. A
/// member without one logs in as its principal id. Any thread.
class HubMemberLogins {
 public:
  void Set(const std::string& principalId, const std::string& login);
  std::string LoginOf(const std::string& principalId) const;

 private:
  mutable ThreadMutex mutex_;
  std::map<std::string, std::string> logins_ GUARDED_BY(mutex_);
};

/// Whom a token names: the login ("sub") and its identity provider
/// ("provider"; empty: the kelsum's own).
struct HubPrincipal {
  std::string login;
  std::string provider;
};

/// Issues and checks the hub's tokens: compact JSON Web Tokens signed with
/// HMAC-SHA-256 ("HS256") under the hub's key, whose claims are the subject
/// ("sub", the login), the token's use ("use": "hub", "refresh" or
/// "session") and a random identifier ("jti"). The key lives in the state
/// directory, so tokens outlive a restart. Immutable; any thread.
class HubTokens {
 public:
  explicit HubTokens(SecureString key);

  /// The key of `stateDirectory`, made on first use.
  static SecureString LoadOrMakeKey(const std::string& stateDirectory);

  SecureString Issue(const std::string& use, const std::string& subject, const std::string& provider = "") const;
  /// The subject of a token of `use` that this hub issued; empty when the
  /// token is anything else.
  std::optional<std::string> Verify(std::string_view token, const std::string& use) const;
  /// The subject and its provider, as Verify.
  std::optional<HubPrincipal> VerifyPrincipal(std::string_view token, const std::string& use) const;

 private:
  SecureString key_;
};

/// The login records of the users, made once when the hub starts (SCRAM
/// records of their passwords, or their key pairs). Immutable; any thread.
class HubUsers {
 public:
  explicit HubUsers(const std::vector<HubUser>& users);
  ~HubUsers();
  /// Copies of the records of `login`; none for an unknown login.
  std::vector<LoginRecord> RecordsOf(const std::string& login) const;
  /// Whether a RAVI login of `login` is answered "RAVI_ALWAYS".
  bool RaviAlways(const std::string& login) const;

 private:
  std::map<std::string, std::vector<LoginRecord>> records_;
  std::map<std::string, bool> raviAlways_;
};

/// "AuthService": INIT answers a challenge for the login's records (SCRAM,
/// or RAVI for a user kept with a key pair):
/// the record the kelsum's clients stored with the user in the kelsum's
/// metadata store when there is one (`metaStore`, serving
/// HubPrincipalRecords; may be empty), so that a password changed through
/// a client holds at the next login, else the record the hub was started
/// with (an unknown login gets one made from nothing, so that its proof
/// fails like a wrong password's). A stored record has no server key, so
/// its login carries no server signature. PROOF checks the proofs of the challenge it
/// answers and grants a hub and a refresh token with the server signature,
/// TOKEN_RENEWAL grants a new pair for a refresh token. Refusals are
/// UNAUTHORIZED. Requests need no session.
class HubAuthService : public ServiceBase<CallableActor<>> {
 public:
  HubAuthService(KeyStackVersion keyStack, std::shared_ptr<const HubUsers> users,
                 std::shared_ptr<const HubTokens> tokens, ActorRef metaStore);
  ~HubAuthService() override;
  void HandleRequest(std::unique_ptr<RequestMessage> request) override;

 private:
  std::vector<LoginRecord> RecordsOf(const std::string& login);

  ActorRef metaStore_;
  std::shared_ptr<const HubUsers> users_;
  std::shared_ptr<const HubTokens> tokens_;
  // The challenges answered and not yet proven, by their nonce.
  std::map<std::string, std::unique_ptr<ServerAuthContext>> pending_;
};

/// "SessionService" of one kelsum: LEGACY_LOGIN with a hub token of this hub
/// answers a session token for its subject, and with a single sign-on pair
/// equal to one of `ssoLogins` (both tokens, compared in constant time) one
/// for that pair's login; LOGIN with a kelsum token that
/// the web service signed for this kelsum and that has not expired answers
/// one for the token's principal, or for the kelsum user `memberLogins`
/// gives that principal. Anything else is UNAUTHORIZED
/// "Unauthorized!", whatever the reason, so a refusal tells the client
/// nothing about the token.
class HubSessionService : public ServiceBase<CallableActor<>> {
 public:
  HubSessionService(KeyStackVersion keyStack, std::string kelsumId, std::shared_ptr<const HubTokens> tokens,
                    std::shared_ptr<const test_support::KelsumTokenCheck> kelsumTokens,
                    std::vector<HubSsoLogin> ssoLogins = {},
                    std::shared_ptr<const HubMemberLogins> memberLogins = nullptr);
  void HandleRequest(std::unique_ptr<RequestMessage> request) override;

 private:
  const HubSsoLogin* SsoLoginOf(std::string_view idToken, std::string_view accessToken) const;

  const std::string kelsumId_;
  const std::vector<HubSsoLogin> ssoLogins_;
  std::shared_ptr<const HubTokens> tokens_;
  std::shared_ptr<const test_support::KelsumTokenCheck> kelsumTokens_;
  std::shared_ptr<const HubMemberLogins> memberLogins_;
};

namespace HubSessionTexts {
inline constexpr char kInvalidSession[] = "Invalid session";
}  // namespace HubSessionTexts

}  // namespace TestHub
