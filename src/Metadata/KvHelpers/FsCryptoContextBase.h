// The file-system crypto context: the one object through which the metadata
// code reaches cryptography. It resolves the key that protects an entry along
// the entry's parent chain (forward over the directory entries, backward over
// the parent links) and encrypts, decrypts, hashes and makes keys.
//
// The keys of an entry: its entry key, and its name key, under which its name,
// its link target and its parent's backward key are sealed. A directory's name
// key is a second key of its own; every other entry's name key is its entry
// key. GetFwdCryptoKey yields the entry key (the one its children's entry keys
// are wrapped under and their names hashed with), GetBwdCryptoKey the name key.
#pragma once

#include <optional>
#include <string>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "Crypto/AESCrypto.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "Platform/SecureString.h"

/// What a caller knows of an entry that may spare a backward-key lookup part
/// of its walk; a lookup without hints works too.
struct FsEntryHints {
  /// The entry the link leads to, when known.
  std::optional<FileId> entry;
};

/// Used on the thread of control of the file-system actor that owns it.
class FsCryptoContextBase {
 public:
  virtual ~FsCryptoContextBase() = default;

  /// A new set of the kelsum's shares: every key derived from the old set is
  /// dropped.
  virtual void UpdateKeys(const ShareAccessList& shares) = 0;
  /// The entry key of the entry reached through the link, resolved over the
  /// directory-entry records of its parent chain.
  virtual SecureString GetFwdCryptoKey(const LinkId& link) = 0;
  /// Its name key, resolved upwards over the parent-link records.
  virtual SecureString GetBwdCryptoKey(const LinkId& link, const FsEntryHints& hints) = 0;
  /// Both keys and the user's rights on the entry.
  virtual ShareAccess::Access GetAccessData(const LinkId& link) = 0;

  /// The keyed hash (HMAC-SHA1, 20 bytes) of the lower-cased name.
  virtual MutableBuffer HashName(const std::string& name, const SecureString& key) const = 0;
  /// A text (a name, a link target) sealed under the key and its IV.
  virtual AESEncryptedData Encrypt(const std::string& plain, const AESCryptoParams& key) const = 0;
  /// A secret (a key wrapped under another key) sealed the same way.
  virtual AESEncryptedData EncryptData(const SecureString& plain, const AESCryptoParams& key) const = 0;
  /// Open what Encrypt sealed. An empty key throws AuthorizationException
  /// "Cannot find a crypto key that decrypts the currently used object."
  /// before anything is decrypted; a cipher text that does not authenticate
  /// throws the cipher's CryptoException.
  virtual std::string Decrypt(MemRange cipher, const AESCryptoParams& key) const = 0;
  /// Open what EncryptData sealed, the same checks.
  virtual SecureString DecryptSecure(MemRange cipher, const AESCryptoParams& key) const = 0;
  /// A new random 32-byte key.
  virtual SecureString GenerateKey() const = 0;
};
