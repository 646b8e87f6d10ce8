#include "Metadata/FsCryptoChainCacheHelper.h"

#include <algorithm>
#include <unordered_set>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Metadata/RawFileSystemManagerCommon.h"

namespace {

struct FileIdHash {
  size_t operator()(const FileId& id) const { return std::hash<uint64_t>()(id.ToInode()); }
};

}  // namespace

void FsCryptoChainCacheHelper::IterateParentKeys(const FileId& id, const EncryptedEntryVisitor& visitor) const {
  FileId current = id;
  FileId parent(0, 0);
  std::string iv;
  MutableBuffer wrappedKey;
  std::unordered_set<FileId, FileIdHash> seen;
  while (!current.IsRoot()) {
    if (rawManager_ == nullptr) {
      ORVIK_THROW(InvalidStateException("The raw file-system manager is not set."), id);
    }
    if (!seen.insert(current).second) {
      ORVIK_THROW(DataCorruptedException("Cycle in the parent links"), id, current);
    }
    KvValueOutputs fields;
    fields.wrappedEntryKey = &wrappedKey;
    if (!rawManager_->ReadParentLink(current, &parent, fields, &iv)) {
      if (current == id) {
        ORVIK_THROW(InvalidKeyException("Invalid key."), id, parent);
      }
      ORVIK_THROW(InvalidKeyException("Invalid key Inconsistent PATH_BWD keyspace chain"), id, parent, current);
    }
    if (!visitor(current, parent, &iv, &wrappedKey)) {
      return;
    }
    current = parent;
  }
}

void FsCryptoChainCacheHelper::MarkSpecialShares(ShareAccessList& shares) {
  for (ShareAccess& share : shares) {
    if (share.rootId.IsRoot()) {
      share.access.insideAuditDir = false;
    } else if (share.rootId.IsReservedId5()) {
      share.access.insideAuditDir = true;
    }
  }
}

std::shared_ptr<CryptoKeyCache<ShareAccess::Access>> FsCryptoChainCacheHelper::CreateAccessCache(
    ShareAccessList& shares, uint32_t capacity) {
  const bool hasRoot =
      std::any_of(shares.begin(), shares.end(), [](const ShareAccess& share) { return share.rootId.IsRoot(); });
  ShareAccessList copy;
  ShareAccessList* load = &shares;
  if (!hasRoot) {
    copy = shares;
    ShareAccess root;
    root.rootId = FileId::Root();
    root.principals.push_back({{}, Permissions{1}});
    root.name = std::string();
    root.access.permissions = Permissions{1};
    copy.push_back(std::move(root));
    load = &copy;
  }
  MarkSpecialShares(*load);
  auto cache = std::make_shared<CryptoKeyCache<ShareAccess::Access>>(capacity);
  for (const ShareAccess& share : *load) {
    cache->PutCryptoKey(share.rootId, share.access, true);
  }
  return cache;
}
