// The web service's side of its key hierarchy: what a service stores and
// hands out so that a client's WebCryptoHelper opens it again. Built with
// the system's own AES-GCM and RSA primitives, and with OpenSSL's key-wrap
// cipher directly for the one step the client only ever reverses. Header
// only: the tests that include it link Crypto and OpenSSL's crypto library.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "Common/Kelsum/KelsumVersion.h"
#include "Crypto/AESCipherUtils.h"
#include "Crypto/DigestAlgorithm.h"
#include "Crypto/Pbkdf2.h"
#include "Crypto/RSACryptoHelper.h"
#include "Platform/Base64.h"
#include "Platform/SecureString.h"

namespace WebKeyHierarchy {

/// The format whose padding (OAEP) every RSA key of the hierarchy uses.
inline constexpr KelsumVersion kVersion{7};

/// RFC 3394 key wrap of `key` under `kek` (16, 24 or 32 bytes), default IV.
inline std::string WrapKey(const SecureString& kek, const SecureString& key) {
  const char* name = kek.size() == 16 ? "AES-128-WRAP" : kek.size() == 24 ? "AES-192-WRAP" : "AES-256-WRAP";
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string wrapped(key.size() + 8, '\0');
  int written = 0;
  int last = 0;
  if (ctx != nullptr) {
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  }
  const bool ok =
      cipher != nullptr && ctx != nullptr &&
      EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(kek.data()), nullptr) == 1 &&
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(wrapped.data()), &written,
                        reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(wrapped.data()) + written, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) {
    throw std::runtime_error("key wrap failed");
  }
  wrapped.resize(static_cast<size_t>(written + last));
  return wrapped;
}

/// Base64 without line breaks, as the service writes its JSON values.
inline std::string OneLine(const std::string& bytes) {
  return Base64EncodeSingleLine(MemRange(bytes.data(), bytes.size()));
}

/// A fresh random key of `size` bytes.
inline SecureString RandomKey(int size = 32) {
  const std::string bytes = AESCipherUtils::GenerateRandomIV(size);
  return SecureString(bytes.data(), bytes.size());
}

/// "userEncryptedKey": the user key wrapped under PBKDF2-HMAC-SHA-512 of the
/// password with the raw `salt` and `iterations` (32 bytes), as Base64.
inline std::string WrapUserKey(const SecureString& userKey, const SecureString& password, const std::string& salt,
                               int32_t iterations) {
  const SecureString kek = Pbkdf2(DigestAlgorithm::Sha512()).Digest(password, salt, iterations, 32);
  return OneLine(WrapKey(kek, userKey));
}

/// "eAccountKeyByServiceIdentitySecretKey": the account key wrapped under the
/// raw secret, as Base64. The token carries the secret as Base64 (Secret).
inline std::string WrapAccountKey(const SecureString& accountKey, const SecureString& rawSecret) {
  return OneLine(WrapKey(rawSecret, accountKey));
}

/// The secret part of a service-account token: Base64 of the raw secret.
inline SecureString SecretText(const SecureString& rawSecret) {
  const std::string text = OneLine(std::string(rawSecret.data(), rawSecret.size()));
  return SecureString(text.data(), text.size());
}

/// The DER bytes of a PEM private key.
inline std::string PrivateKeyDer(const std::string& pem) {
  const size_t begin = pem.find('\n');
  const size_t end = pem.find("-----END");
  return Base64Decode(pem.substr(begin + 1, end - begin - 1));
}

/// The DER bytes of the private key of `helper`.
inline std::string PrivateKeyDer(const RSACryptoHelper& helper) {
  return PrivateKeyDer(helper.ExportKeyPair().second);
}

/// "ePrivateKeyByUserKey": Base64 of IV (16), AES-256-GCM cipher text of the
/// DER bytes and tag (16) under `key`.
inline std::string EncryptPrivateKey(const std::string& der, const SecureString& key) {
  return OneLine(AESCipherUtils::EncryptGcm256(key, SecureString(der.data(), der.size()), 16, 16));
}

/// One RSA block of `plain` for the public key of `encryptor`, Base64 on one line.
inline std::string EncryptBlock(const RSACryptoHelper& encryptor, const std::string& plain) {
  std::string text = encryptor.Encrypt(plain);
  std::string line;
  for (char c : text) {
    if (c != '\r' && c != '\n') {
      line.push_back(c);
    }
  }
  return line;
}

/// Blocked RSA cipher text of `der`: the pieces of at most one block's plain
/// text, each encrypted for `encryptor` and written as one Base64 block.
inline std::string EncryptBlocked(const RSACryptoHelper& encryptor, const std::string& der) {
  const size_t piece = static_cast<size_t>(encryptor.GetMaxBytesDecrypted());
  std::string text;
  for (size_t offset = 0; offset < der.size(); offset += piece) {
    text += EncryptBlock(encryptor, der.substr(offset, piece));
  }
  return text;
}

/// The key chain of a group for a principal: entry i is the private key of
/// chain[i] encrypted (blocked) for chain[i - 1], entry 0 for `owner`. The
/// last key of the chain is the group's.
inline std::vector<std::string> KeyChain(const RSACryptoHelper& owner,
                                         const std::vector<std::shared_ptr<RSACryptoHelper>>& chain) {
  std::vector<std::string> entries;
  const RSACryptoHelper* encryptor = &owner;
  for (const std::shared_ptr<RSACryptoHelper>& key : chain) {
    entries.push_back(EncryptBlocked(*encryptor, PrivateKeyDer(*key)));
    encryptor = key.get();
  }
  return entries;
}

/// The three encrypted keys of a workspace member.
struct MemberKeys {
  std::string encryptedPrivateKeyByUserKey;
  std::string encryptedInvitationPrivateKeyByMemberKey;
  std::string encryptedWorkspaceCommonKeyByInvitationKey;
};

/// What a member of a workspace receives: the member key under the user (or
/// account) key, the invitation key for the member key, the common key for
/// the invitation key.
inline MemberKeys WrapMemberKeys(const SecureString& userKey, const RSACryptoHelper& member,
                                 const RSACryptoHelper& invitation, const SecureString& commonKey) {
  MemberKeys keys;
  keys.encryptedPrivateKeyByUserKey = EncryptPrivateKey(PrivateKeyDer(member), userKey);
  keys.encryptedInvitationPrivateKeyByMemberKey = EncryptBlocked(member, PrivateKeyDer(invitation));
  keys.encryptedWorkspaceCommonKeyByInvitationKey =
      EncryptBlock(invitation, std::string(commonKey.data(), commonKey.size()));
  return keys;
}

}  // namespace WebKeyHierarchy
