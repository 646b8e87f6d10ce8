// The crypto chain: derives the keys of any entry of a kelsum from the keys of
// the shares the user reaches, by walking parent links, and keeps what it
// derived. The crypto context owns one and forwards its key lookups to it.
#pragma once

#include <cstdint>
#include <memory>

#include "Common/FileId/LinkId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "Metadata/KvHelpers/FsCryptoContextBase.h"
#include "Platform/SecureString.h"

class AESCryptoBase;
class RawFileSystemManagerBase;

/// Used on the thread of its crypto context's owner; calls must not overlap.
class FsCryptoChain {
 public:
  virtual ~FsCryptoChain() = default;

  /// V4::FsCryptoChainCache up to V4, FsCryptoChainCache above; the unknown
  /// version is the kelsum context's (which throws while it is not known).
  /// The cipher and the raw manager (null until set) outlive the chain.
  static std::unique_ptr<FsCryptoChain> Create(const ShareAccessList& shares, RawFileSystemManagerBase* rawManager,
                                               const AESCryptoBase& cipher, uint32_t capacity,
                                               KelsumVersion version = KelsumVersion::Unknown);

  /// A new share list: every key derived from the old one is dropped.
  virtual void UpdateShares(const ShareAccessList& shares) = 0;
  virtual SecureString GetFwdCryptoKey(const LinkId& link) = 0;
  virtual SecureString GetBwdCryptoKey(const LinkId& link, const FsEntryHints& hints) = 0;
  virtual ShareAccess::Access GetAccessData(const LinkId& link) = 0;
  /// The manager through which parent links are read; walks need it.
  virtual void SetRawFileSystemManager(RawFileSystemManagerBase* rawManager) = 0;
};
