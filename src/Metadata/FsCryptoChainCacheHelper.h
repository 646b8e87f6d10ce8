// What the single-key crypto chain of kelsum formats up to V4 needs besides
// decryption: the walk from an entry up to the root over the parent links,
// and the access cache seeded with the shares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "Metadata/CryptoKeyCache.h"

class RawFileSystemManagerBase;

/// Runs on its chain's thread; no lock.
class FsCryptoChainCacheHelper {
 public:
  /// (entry, parent, the record's 12-byte IV, the entry's key wrapped under
  /// the parent's) → whether to go on with the parent. The IV and the buffer
  /// belong to the walk and change at the next step.
  using EncryptedEntryVisitor =
      std::function<bool(const FileId&, const FileId&, const std::string*, const MutableBuffer*)>;

  explicit FsCryptoChainCacheHelper(RawFileSystemManagerBase* rawManager = nullptr) : rawManager_(rawManager) {}

  /// Not owned; it outlives the helper.
  void SetRawFileSystemManager(RawFileSystemManagerBase* rawManager) { rawManager_ = rawManager; }

  /// From the entry up to (not including) the root. A missing record throws
  /// InvalidKeyException: "Invalid key." for the entry itself, "Invalid key
  /// Inconsistent PATH_BWD keyspace chain" above it; an entry met twice
  /// throws DataCorruptedException "Cycle in the parent links".
  void IterateParentKeys(const FileId& id, const EncryptedEntryVisitor& visitor) const;

  /// Every share pinned under its root, and a default root share (no key,
  /// permission 1) when the list has none. The root share's and the audit
  /// directory's share's insideAuditDir are set (false, true) in the list
  /// loaded: `shares` itself when it has a root share, else a copy.
  static std::shared_ptr<CryptoKeyCache<ShareAccess::Access>> CreateAccessCache(ShareAccessList& shares,
                                                                                uint32_t capacity);
  static void MarkSpecialShares(ShareAccessList& shares);

 private:
  RawFileSystemManagerBase* rawManager_;
};
