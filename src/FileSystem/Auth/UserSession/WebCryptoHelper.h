// Opens the key material the web service hands out. The chain of a login:
// the user's password (or a service-account token's secret) unwraps the
// user key (or the account key); that key decrypts the member's RSA private
// key (AES-256-GCM); the member key decrypts the invitation's private key
// and that one the workspace common key (RSA-OAEP); a group's key is the end
// of its key chain, each entry decrypted with the key the one before gave.
// Private keys leave as unencrypted PKCS #8 PEM text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/SecureString.h"

class RSACryptoHelper;

/// Static functions without state; any thread. Every key comes back in a
/// SecureString. Only the two guarded functions translate failures: a
/// CryptoException of any kind becomes WrongCredentialsException with its
/// standard text, so a wrong password or secret never shows an OpenSSL text.
/// The others let the CryptoException of the failed step through.
class WebCryptoHelper {
 public:
  /// The 32-byte user key: `encryptedUserKey` (Base64 of an RFC 3394 wrap)
  /// unwrapped under PBKDF2-HMAC-SHA-512 of the password, the Base64 `salt`
  /// and `iterations`, whatever small count the service wrapped the key
  /// with (one of 1 or less runs one round). A count above 2100000 raises
  /// CryptoException "Unacceptable iterations." before any derivation: the
  /// count comes from the service, and a huge one would hold the login for
  /// hours.
  static SecureString DecryptUserKeyGuarded(const std::string& encryptedUserKey, const SecureString& password,
                                            const std::string& salt, int32_t iterations);
  static SecureString DecryptUserKey(const std::string& encryptedUserKey, const SecureString& password,
                                     const std::string& salt, int32_t iterations);

  /// The 32-byte account key: `encryptedAccountKey` (Base64 of an RFC 3394
  /// wrap) unwrapped under the decoded `secret` (Base64 of a 16-, 24- or
  /// 32-byte key, the part of a service-account token after its second colon).
  static SecureString DecryptServiceAccountKeyGuarded(const std::string& encryptedAccountKey,
                                                      const SecureString& secret);
  static SecureString DecryptServiceAccountKey(const std::string& encryptedAccountKey, const SecureString& secret);

  /// The PEM text of a private key that `encrypted` holds as Base64 of IV
  /// (16 bytes), AES-256-GCM cipher text of its DER form and tag (16 bytes)
  /// under the 32-byte `key`.
  static SecureString DecryptPrivateKey(const std::string& encrypted, const SecureString& key);

  /// The PEM text of a private key whose DER form `encrypted` holds as
  /// blocked Base64 RSA cipher text (RSACryptoHelper::DecryptBlocked) for the
  /// private key of `decryptor`.
  static SecureString DecryptPrivateKeyWithRsa(const std::string& encrypted,
                                               const std::shared_ptr<RSACryptoHelper>& decryptor);

  /// The raw workspace common key: the invitation's private key decrypted
  /// with the member's private key (PEM), then `encryptedCommonKey` (one
  /// Base64 RSA block) with the invitation's key; both keys with the OAEP
  /// padding of the current kelsum format.
  static SecureString DecryptWorkspaceCommonKey(const std::string& encryptedCommonKey,
                                                const std::string& encryptedInvitationKey,
                                                const SecureString& memberPrivateKeyPem);

  /// "-----BEGIN PRIVATE KEY-----", a line feed, the Base64 lines of `der` as
  /// the web service writes them, a line feed and "-----END PRIVATE KEY-----".
  static SecureString WrapPrivateKeyPem(std::string_view der);
};
