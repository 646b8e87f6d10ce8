#include "Metadata/V4/FsCryptoChainCache.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/Profiler.h"
#include "Crypto/AESCrypto.h"

namespace V4 {

FsCryptoChainCache::FsCryptoChainCache(const ShareAccessList& shares, RawFileSystemManagerBase* rawManager,
                                       const AESCryptoBase& cipher, uint32_t capacity)
    : cipher_(cipher), helper_(rawManager), capacity_(capacity) {
  ShareAccessList copy = shares;
  keyCache_ = FsCryptoChainCacheHelper::CreateAccessCache(copy, capacity_);
}

void FsCryptoChainCache::UpdateShares(const ShareAccessList& shares) {
  ShareAccessList copy = shares;
  keyCache_ = FsCryptoChainCacheHelper::CreateAccessCache(copy, capacity_);
}

void FsCryptoChainCache::SetRawFileSystemManager(RawFileSystemManagerBase* rawManager) {
  helper_.SetRawFileSystemManager(rawManager);
}

SecureString FsCryptoChainCache::GetFwdCryptoKey(const LinkId& link) { return GetCryptoKey(FileId(link)); }

SecureString FsCryptoChainCache::GetBwdCryptoKey(const LinkId& link, const FsEntryHints& /*hints*/) {
  return GetCryptoKey(FileId(link));
}

SecureString FsCryptoChainCache::GetCryptoKey(const FileId& id) {
  try {
    return GetAccessData(LinkId(id)).fwdKey;
  } catch (const InvalidKeyException& e) {
    const auto* wrapped = dynamic_cast<const ExceptionWrapperBase*>(&e);
    ORVIK_THROW(CryptoException(wrapped != nullptr ? wrapped->GetOriginalMessage() : e.what()), id);
  }
}

ShareAccess::Access FsCryptoChainCache::GetAccessData(const LinkId& link) {
  ORVIK_PROFILE_FUNCTION();
  const FileId id(link);
  ShareAccess::Access access;
  if (keyCache_->TryGetCryptoKey(id, &access)) {
    return access;
  }
  ShareAccess::Access anchor;
  std::vector<EncryptedKeyInfo> chain;
  helper_.IterateParentKeys(
      id, [&](const FileId& current, const FileId& parent, const std::string* iv, const MutableBuffer* wrappedKey) {
        if (wrappedKey->Size() == 0) {
          ORVIK_LOG_ERROR(LoggingSystem::Instance(), "Missing crypto key for id:" << id);
          ORVIK_THROW(DataCorruptedException("Missing crypto key !"), id, parent, current);
        }
        if (wrappedKey->Size() != AESCipher::kKeySize) {
          ORVIK_THROW(DataCorruptedException("Malformed crypto key !"), id, current, wrappedKey->Size());
        }
        chain.push_back({current, *iv, *wrappedKey});
        return !keyCache_->TryGetCryptoKey(parent, &anchor);
      });
  return DecryptChain(anchor, chain);
}

ShareAccess::Access FsCryptoChainCache::DecryptChain(const ShareAccess::Access& anchor,
                                                     const std::vector<EncryptedKeyInfo>& chain) {
  ShareAccess::Access running = anchor;
  std::optional<bool> audit = anchor.insideAuditDir;
  for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
    if (step->id.IsReservedId5()) {
      audit = true;
    }
    if (running.fwdKey.empty()) {
      ORVIK_THROW(AuthorizationException("Cannot find a crypto key that decrypts the currently used object."),
                  step->id);
    }
    ShareAccess::Access access;
    access.fwdKey =
        cipher_.Decrypt<SecureString>(step->encryptedKey.GetRange(), AESCryptoParams{running.fwdKey, step->iv});
    access.permissions = anchor.permissions;
    access.insideAuditDir = audit;
    keyCache_->PutCryptoKey(step->id, access, false);
    running = std::move(access);
  }
  return running;
}

}  // namespace V4
