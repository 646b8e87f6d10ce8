#include "Metadata/KvHelpers/AttributeCryptoManager.h"

#include "Common/Kelsum/KelsumCapabilities.h"

std::unique_ptr<AttributeCryptoManagerBase> AttributeCryptoManagerBase::Create(FsCryptoContextBase& context,
                                                                               KelsumVersion version) {
  if (version == KelsumVersion::Unknown) {
    version = GetKelsumContext().GetKelsumVersion();
  }
  if (version < KelsumVersion::V4) {
    return std::make_unique<V4::AttributeCryptoManager>(context);
  }
  return std::make_unique<AttributeCryptoManager>(context);
}

SecureString AttributeCryptoManager::GetCryptoKey(const LinkId& link) const {
  return context_.GetBwdCryptoKey(link, FsEntryHints{});
}

namespace V4 {

SecureString AttributeCryptoManager::GetCryptoKey(const LinkId& link) const {
  return context_.GetFwdCryptoKey(link);
}

}  // namespace V4
