// The file-system crypto context of one linked kelsum: the crypto chain for
// key lookups, the cipher for everything else. The file-system actor makes it
// before its metadata helpers and attaches the raw manager once that exists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Common/Kelsum/KelsumVersion.h"
#include "FileSystem/Interface/FsEntry.h"
#include "Metadata/FsCryptoChain.h"
#include "Metadata/KvHelpers/FsCryptoContextBase.h"

class RawFileSystemManagerBase;

/// Used on its owner's thread of control only.
class FsCryptoContext : public FsCryptoContextBase {
 public:
  /// The capacity the file-system actor gives the chain's key cache.
  static constexpr uint32_t kDefaultCapacity = 10000;

  /// The chain is made by FsCryptoChain::Create for the version (the unknown
  /// version is the kelsum context's).
  FsCryptoContext(const ShareAccessList& shares, std::unique_ptr<AESCryptoBase>&& cipher,
                  uint32_t capacity = kDefaultCapacity, KelsumVersion version = KelsumVersion::Unknown);
  ~FsCryptoContext() override;
  FsCryptoContext(const FsCryptoContext&) = delete;
  FsCryptoContext& operator=(const FsCryptoContext&) = delete;

  /// Kept (not owned) and handed to the chain; it outlives the context.
  void SetRawFileSystemManager(RawFileSystemManagerBase* rawManager);

  void UpdateKeys(const ShareAccessList& shares) override;
  SecureString GetFwdCryptoKey(const LinkId& link) override;
  SecureString GetBwdCryptoKey(const LinkId& link, const FsEntryHints& hints) override;
  ShareAccess::Access GetAccessData(const LinkId& link) override;

  MutableBuffer HashName(const std::string& name, const SecureString& key) const override;
  AESEncryptedData Encrypt(const std::string& plain, const AESCryptoParams& key) const override;
  AESEncryptedData EncryptData(const SecureString& plain, const AESCryptoParams& key) const override;
  std::string Decrypt(MemRange cipher, const AESCryptoParams& key) const override;
  SecureString DecryptSecure(MemRange cipher, const AESCryptoParams& key) const override;
  SecureString GenerateKey() const override;

  FsCryptoChain& GetChain() { return *chain_; }

 private:
  // Declared in this order so that the chain, which uses the cipher, goes
  // first.
  std::unique_ptr<AESCryptoBase> cipher_;
  RawFileSystemManagerBase* rawManager_ = nullptr;  // not owned
  std::unique_ptr<FsCryptoChain> chain_;
};

/// The two keys of a new entry: its entry key, and its name key, under which
/// its name, link target and parent's backward key are sealed. The name key
/// of a directory is a second key of its own; of every other entry it is the
/// entry key, because that is the key every reader (and the crypto chain's
/// backward walk) opens them with.
struct EntryKeys {
  SecureString entryKey;
  SecureString nameKey;
};

/// A fresh entry key; for a directory a fresh name key, else the entry key.
EntryKeys MakeEntryKeys(FsEntry::Type type, const FsCryptoContextBase& context);

/// The keys of an entry made from a template: the template's key (which may
/// be empty); for a directory the template's second key when it has one, else
/// a fresh one; for any other type the entry key again, even when the
/// template carries a second key.
EntryKeys MakeEntryKeysFromTemplate(const SecureString& templateKey,
                                    const std::optional<SecureString>& templateSecondKey, FsEntry::Type type,
                                    const FsCryptoContextBase& context);
