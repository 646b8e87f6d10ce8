// The crypto chain of kelsums from format V5 on. Every entry has two keys: its
// entry key ("forward key" here) and its name key ("backward key"; a
// directory's own second key, any other entry's entry key). An entry's
// parent-link record carries, each sealed under the record's 12-byte nonce:
//
//   wrapped entry key   E's forward key under P's forward key    every entry
//   wrapped forward key E's backward key under E's forward key   directories
//   wrapped backward key P's backward key under E's backward key every entry
//
// So forward keys flow from a known ancestor down, and backward keys from a
// known entry up to the root: a user who reaches only a deep share can still
// open the names of the path above it. The shares' root keys seed a bounded
// key cache (pinned), and every key derived on the way is cached.
//
// Where this differs from the plain description of such a chain, on purpose:
// - An entry known only through the backward space (no forward key) never
//   stands in for a forward key: forward walks pass it and derive its keys.
// - A step of GetBwdCryptoKey that yields an empty key counts as failed, so the
//   next step runs.
// - A walk that meets an entry twice stops with DataCorruptedException
//   "Cycle in the parent links" instead of running forever.
// - A wrapped key of another length than an AES key is refused with
//   DataCorruptedException "Malformed crypto key !" before it is opened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Buffers/MutableBuffer.h"
#include "FileSystem/Interface/FsEntry.h"
#include "Metadata/CryptoKeyCache.h"
#include "Metadata/FsCryptoChain.h"

class RawFileSystemManager;

class FsCryptoChainCache : public FsCryptoChain {
 public:
  /// The value cached per FileId.
  struct CacheEntry {
    /// Absent for entries known only through the backward space.
    std::optional<SecureString> fwdKey;
    SecureString bwdKey;
    /// The user's principals with their rights here; shared between entries
    /// and never changed in place.
    std::shared_ptr<const std::vector<ShareAccess::PrincipalPermissions>> principals;
    /// A share's seed not yet joined with the shares above it.
    bool unresolved = false;
    /// The union of the principals' permissions.
    Permissions permissions;
    /// The audit directory or below it.
    bool insideAuditDir = false;
  };

  FsCryptoChainCache(const ShareAccessList& shares, RawFileSystemManagerBase* rawManager,
                     const AESCryptoBase& cipher, uint32_t capacity);

  void UpdateShares(const ShareAccessList& shares) override;
  SecureString GetFwdCryptoKey(const LinkId& link) override;
  SecureString GetBwdCryptoKey(const LinkId& link, const FsEntryHints& hints) override;
  ShareAccess::Access GetAccessData(const LinkId& link) override;
  void SetRawFileSystemManager(RawFileSystemManagerBase* rawManager) override;

  /// The cache of the current share list.
  const CryptoKeyCache<CacheEntry>& GetKeyCache() const { return *keyCache_; }

 private:
  /// One parent-link record on a walk up.
  struct ParentLinkStep {
    FileId id;
    FileId parent;
    FsEntry::Type type = FsEntry::Type::None;
    std::string iv;
    MutableBuffer wrappedEntryKey;
    MutableBuffer wrappedFwdKey;
    MutableBuffer wrappedBwdKey;
  };
  struct FwdStep {
    FileId id;
    std::string iv;
    FsEntry::Type type = FsEntry::Type::None;
    MutableBuffer wrappedFwdKey;
    MutableBuffer wrappedBwdKey;
  };
  struct BwdStep {
    FileId id;
    std::string iv;
    MutableBuffer wrappedKey;
  };
  struct Accumulator {
    std::shared_ptr<const std::vector<ShareAccess::PrincipalPermissions>> principals;
    Permissions permissions;
  };

  void ResetCache(const ShareAccessList& shares);
  /// Walks from the entry up to the root; the visitor returns false to stop.
  template <typename Visitor>
  void IterateParentLinks(const FileId& id, Visitor&& visitor) const;
  bool FetchParentKeysFwd(const FileId& requested, std::vector<FwdStep>& chain, CacheEntry& anchor,
                          FileId& anchorId) const;
  /// The entry with its forward key, walking and caching the chain above it
  /// when the cache lacks it; AuthorizationException or CryptoException when
  /// none is found, with `out` then holding what the walk had reached.
  void GetAndCacheFwdEntryChain(const FileId& id, CacheEntry* out);
  CacheEntry BuildEntryFromAnchor(const FileId& anchorId, CacheEntry anchor, const std::vector<FwdStep>& chain);
  CacheEntry DecryptFwdChain(const CacheEntry& anchor, const std::vector<FwdStep>& chain);
  static void MergePrincipalPermissions(Accumulator& accumulator,
                                        const std::vector<ShareAccess::PrincipalPermissions>& principals);
  /// GetAndCacheFwdEntryChain, false and `out` emptied where it throws.
  bool TryGetFwdEntry(const FileId& id, CacheEntry* out);
  CacheEntry FetchParentKeysBwd(const FileId& startId, const CacheEntry& start, std::vector<BwdStep>& chain) const;
  SecureString DecryptBwdChain(const CacheEntry& start, const std::vector<BwdStep>& chain, const FileId& target);
  SecureString GetBwdKeyFromParentChain(const FileId& target, const FileId& startId, const CacheEntry& start);
  bool FindChildShare(const FileId& id, CacheEntry* share, FileId* rootId);
  bool TryGetBwdKeyFromHint(const FileId& id, const FsEntryHints& hints, SecureString* key);
  bool TryGetBwdKeyFromFwdSpace(const FileId& id, SecureString* key);
  bool TryGetBwdKeyFromChildShare(const FileId& id, SecureString* key);
  SecureString Unwrap(const MutableBuffer& wrapped, const SecureString& key, const std::string& iv) const;

  ShareAccessList shares_;
  RawFileSystemManager* rawManager_ = nullptr;  // not owned
  const AESCryptoBase& cipher_;                 // not owned
  std::shared_ptr<CryptoKeyCache<CacheEntry>> keyCache_;
  uint32_t capacity_;
};
