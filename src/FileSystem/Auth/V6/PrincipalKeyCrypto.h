// What both principal managers do with a stored principal's keys: open its
// key pair with the kelsum's master key, protect a secret under a key,
// protect a group's key for a member, mark or clear the administrator role,
// and read and rewrite the profile that the principal's own key pair
// protects (in plain for single-sign-on principals, which may have none).
#pragma once

#include <memory>
#include <string>

#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "Platform/SecureString.h"

class AESCrypto;
class RSACryptoHelper;

namespace Auth::V6 {

/// Const and stateless past construction; any thread. A wrong master key
/// fails the decryption with CryptoException.
class PrincipalKeyCrypto {
 public:
  PrincipalKeyCrypto(std::shared_ptr<const PrincipalKeyValueHelperBase> helper, KelsumVersion version);
  ~PrincipalKeyCrypto();

  PrincipalKeyCrypto(const PrincipalKeyCrypto&) = delete;
  PrincipalKeyCrypto& operator=(const PrincipalKeyCrypto&) = delete;

  /// AES under the key with a fresh initialisation vector.
  KeyEnvelope EncryptUnder(const SecureString& key, const SecureString& plain) const;
  /// The principal's private key, from its copy under the master key.
  SecureString DecryptPrivateKey(const SecureString& masterKey, const ConstTuple& value) const;
  std::unique_ptr<RSACryptoHelper> OpenKeyPair(const SecureString& masterKey, const ConstTuple& value) const;
  std::unique_ptr<RSACryptoHelper> KeyPairFromPrivateKey(const SecureString& privateKey) const;

  /// A membership's value: the group's private key protected for the member.
  Tuple MakeMembershipValue(const SecureString& groupPrivateKey, const RSACryptoHelper& memberKeyPair) const;
  /// The value with the administrator role set (the master key encrypted for
  /// the principal) or cleared (the empty text so encrypted up to format 4,
  /// else nothing).
  Tuple WithAdminRole(const ConstTuple& value, const RSACryptoHelper& keyPair, const SecureString& masterKey,
                      bool admin) const;

  /// The profile part of a principal of the (lower-cased) provider.
  Tuple MakeProfilePart(const PrincipalProfile& profile, const std::string& provider,
                        const RSACryptoHelper& keyPair) const;
  PrincipalProfile ReadProfile(const ConstTuple& value, const RSACryptoHelper& keyPair) const;
  /// The value with the parts the profile holds changed and the others kept.
  Tuple WithProfile(const ConstTuple& value, const RSACryptoHelper& keyPair, const PrincipalProfile& profile) const;
  /// The value with the profile's three parts replaced whole: an unset part
  /// is stored empty. Further elements of the stored profile are kept.
  Tuple WithProfileReplaced(const ConstTuple& value, const RSACryptoHelper& keyPair,
                            const PrincipalProfile& profile) const;

 private:
  std::shared_ptr<const PrincipalKeyValueHelperBase> helper_;
  KelsumVersion version_;
  std::unique_ptr<AESCrypto> aes_;
};

}  // namespace Auth::V6
