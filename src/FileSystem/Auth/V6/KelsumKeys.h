// The kelsum key entries: the kelsum's single-sign-on private key stored once
// under every single-sign-on secret the kelsum accepts, added and listed by
// the stored procedures "SetKelsumKey" and "ListKelsumKeys" of the kelsum's
// metadata store, and the single-sign-on login they serve. Both principal
// managers keep them through this one class, and check a single-sign-on
// user's token against the server session's through CheckSsoToken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorRef.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Auth/Types/PrincipalTypes.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "Platform/SecureString.h"

class MetaStoreBase;

namespace Auth {
class UserCryptoConfig;
}

namespace Auth::V6 {

/// What a principal manager reaches for single sign-on beside the
/// principals.
struct SingleSignOnServices {
  /// Where the kelsum's stored procedures run, which keep its kelsum key
  /// entries; none: single-sign-on users cannot log in. Outlives the
  /// manager.
  MetaStoreBase* procedures = nullptr;
  /// The server session (serving ServerSessionLogins), which holds the
  /// single-sign-on token of the login.
  ActorRef serverSession;
};

/// Used by its manager's owner, one call at a time; calls on the procedure
/// store are awaited there. A procedure's failure reaches the caller.
class KelsumKeys {
 public:
  /// `procedures`: where the kelsum's stored procedures run; null for a
  /// kelsum without them (each operation then throws InvalidStateException
  /// "The kelsum keeps no kelsum keys"). Outlives this.
  KelsumKeys(std::shared_ptr<const SsoKeyValueHelperBase> helper, MetaStoreBase* procedures, KelsumVersion version);

  /// Every entry, in the order the procedure answers them.
  std::vector<KelsumKeyEntry> List() const;
  /// What the procedure's second argument holds: nothing, or the cipher text
  /// and its initialisation vector once more, on their own.
  enum class SecondArgument : uint8_t { Empty, Pair };

  /// Adds an entry holding `encrypted`, the single-sign-on private key under
  /// one secret.
  void Add(const KeyEnvelope& encrypted, SecondArgument second) const;
  /// Opens, with the secret, every entry in turn (logging "Failed to
  /// decrypt ssoKey" at debug level for one it does not open): the
  /// single-sign-on key pair, the user's own key pair from `ssoPart` (none
  /// when it is empty) and the config key from `encryptedConfigKey`. The
  /// configuration of the last entry that opens; InvalidKelsumKeyException
  /// "Invalid Kelsum key." when none does.
  std::unique_ptr<Auth::UserCryptoConfig> Unlock(const SecureString& secret, const std::string& encryptedConfigKey,
                                                 const Tuple& ssoPart) const;

 private:
  MetaStoreBase& Procedures() const;

  std::shared_ptr<const SsoKeyValueHelperBase> helper_;
  MetaStoreBase* procedures_;
  KelsumVersion version_;
};

/// WrongCredentialsException with its standard text unless the current
/// principal is a single-sign-on user (provider "sso", any case) and `token`
/// equals, length and bytes, the token the server session (an actor serving
/// ServerSessionLogins, asked from the current actor) holds, which must not
/// be empty.
void CheckSsoToken(const PrincipalKey& current, const SecureString& token, const ActorRef& serverSession);

}  // namespace Auth::V6
