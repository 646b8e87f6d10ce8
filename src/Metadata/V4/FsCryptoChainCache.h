// The crypto chain of kelsum formats up to V4: an entry has a single key,
// stored wrapped under its parent's key in its parent-link record, and there
// is no backward key space. A key is derived by walking up to the first
// entry whose access data is cached (a share, at the latest the root) and
// unwrapping downwards; every access record derived on the way is cached.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/Buffers/MutableBuffer.h"
#include "Metadata/CryptoKeyCache.h"
#include "Metadata/FsCryptoChain.h"
#include "Metadata/FsCryptoChainCacheHelper.h"

namespace V4 {

class FsCryptoChainCache : public FsCryptoChain {
 public:
  FsCryptoChainCache(const ShareAccessList& shares, RawFileSystemManagerBase* rawManager,
                     const AESCryptoBase& cipher, uint32_t capacity);

  void UpdateShares(const ShareAccessList& shares) override;
  /// Both the same key: GetCryptoKey of the entry; hints are not used.
  SecureString GetFwdCryptoKey(const LinkId& link) override;
  SecureString GetBwdCryptoKey(const LinkId& link, const FsEntryHints& hints) override;
  ShareAccess::Access GetAccessData(const LinkId& link) override;
  void SetRawFileSystemManager(RawFileSystemManagerBase* rawManager) override;

  const CryptoKeyCache<ShareAccess::Access>& GetKeyCache() const { return *keyCache_; }

 private:
  struct EncryptedKeyInfo {
    FileId id;
    std::string iv;
    MutableBuffer encryptedKey;
  };

  /// A missing parent link becomes CryptoException with its text.
  SecureString GetCryptoKey(const FileId& id);
  ShareAccess::Access DecryptChain(const ShareAccess::Access& anchor, const std::vector<EncryptedKeyInfo>& chain);

  const AESCryptoBase& cipher_;  // not owned
  std::shared_ptr<CryptoKeyCache<ShareAccess::Access>> keyCache_;
  FsCryptoChainCacheHelper helper_;
  uint32_t capacity_;
};

}  // namespace V4
