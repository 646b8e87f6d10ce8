// The key material of the web service for tests: the keys it makes and the
// wrapped forms it hands out, each the inverse of what a client unwraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace TestWeb {

struct RsaKeyPair {
  std::string privatePem;
  std::string publicPem;
  std::string privateDer;  // PKCS #8
};

/// The `n`-th 2048-bit key pair of this process, made on first use: each
/// service takes its keys from 0 on, so the keys of one service differ while
/// services one after another in a test process need not make new ones.
RsaKeyPair NthRsaKeyPair(size_t n);
/// `count` random bytes.
std::string RandomBytes(size_t count);

/// Base64 of `userKey` wrapped under the PBKDF2-HMAC-SHA-512 key of the
/// password, the salt (raw bytes) and the count.
std::string WrapUserKey(const std::string& userKey, const std::string& password, const std::string& salt,
                        int32_t iterations);
/// Base64 of `accountKey` wrapped under the key that `secret` (Base64) holds.
std::string WrapAccountKey(const std::string& accountKey, const std::string& secret);
/// Base64 of the AES-256-GCM payload of a private key's DER bytes.
std::string EncryptPrivateKey(const std::string& privateDer, const std::string& key);
/// The blocked RSA ciphertext of a private key's DER bytes under a public key.
std::string EncryptPrivateKeyWithRsa(const std::string& privateDer, const std::string& publicPem);
/// The single RSA ciphertext (Base64) of the workspace common key.
std::string EncryptWorkspaceCommonKey(const std::string& commonKey, const std::string& invitationPublicPem);

}  // namespace TestWeb
