/*
 * Picks the crypto chain implementation that fits a kelsum's version.
 */
#include "Metadata/FsCryptoChain.h"

#include "Common/Kelsum/KelsumCapabilities.h"
#include "Metadata/FsCryptoChainCache.h"
#include "Metadata/V4/FsCryptoChainCache.h"

std::unique_ptr<FsCryptoChain> FsCryptoChain::Create(const ShareAccessList& shares,
                                                     RawFileSystemManagerBase* rawManager,
                                                     const AESCryptoBase& cipher, uint32_t capacity,
                                                     KelsumVersion version) {
  // The unknown version is replaced before the comparison below, which needs a real one.
  if (version == KelsumVersion::Unknown) {
    version = GetKelsumContext().GetKelsumVersion();
  }
  // V4 itself still takes the V4 chain; the first version above it takes the other.
  if (version <= KelsumVersion::V4) {
    return std::make_unique<V4::FsCryptoChainCache>(shares, rawManager, cipher, capacity);
  }
  return std::make_unique<FsCryptoChainCache>(shares, rawManager, cipher, capacity);
}
