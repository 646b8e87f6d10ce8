#include "FileSystem/Auth/AccessManager.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <unordered_map>

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Logging/Logger.h"
#include "FileSystem/Auth/AccessValueCrypto.h"
#include "KeyStore/Common/IteratorBase.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"

namespace Auth {

namespace {

const Logger& AccessLogger() {
  static const Logger logger("AccessManager");
  return logger;
}

constexpr const char* kNoSuchAccess = "The principal doesn't have this kind of access!";

using CryptoMap = std::unordered_map<PrincipalId, std::shared_ptr<RSACryptoBase>, boost::hash<PrincipalId>>;

// The first pair of an id wins when the provider names it twice.
CryptoMap CryptoMapOf(const PrincipalCryptoList& cryptos) {
  CryptoMap map;
  for (const PrincipalCrypto& crypto : cryptos) {
    map.emplace(crypto.first, crypto.second);
  }
  return map;
}

std::unique_ptr<IteratorBase<ConstTuple>> Read(const TupleKeyStore& store, const ConstTuple& begin,
                                               const ConstTuple& end) {
  return store.GetIterator(KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), kNoSnapshotId));
}

std::unique_ptr<IteratorBase<ConstTuple>> Read(const TupleKeyStore& store, const KeyRangeBytes& range) {
  return Read(store, range.first, range.second);
}

std::unique_ptr<IteratorBase<ConstTuple>> ReadExact(const TupleKeyStore& store, const ConstTuple& key) {
  return Read(store, key, key);
}

std::optional<std::string> NameOrNone(std::string name) {
  if (name.empty()) {
    return std::nullopt;
  }
  return name;
}

[[noreturn]] void ThrowNoCrypto(const PrincipalId& principal) {
  ORVIK_THROW(
      UserException("Could not get crypto keys for principal with ID " + boost::uuids::to_string(principal)));
}

struct FileIdHash {
  size_t operator()(const FileId& id) const {
    size_t seed = 0;
    boost::hash_combine(seed, id.GetNodeId());
    boost::hash_combine(seed, id.GetCounter());
    return seed;
  }
};

}  // namespace

AccessManagerCommon::AccessManagerCommon(UserCryptoProvider& provider, TupleKeyStore& store)
    : provider_(provider),
      store_(store),
      keyHelper_(KeyFormatForKelsumVersion(GetKelsumContext().GetKelsumVersion())) {}

std::shared_ptr<TupleWriteBatch> AccessManagerCommon::BatchOrOwn(
    const std::shared_ptr<TupleWriteBatch>& batch) const {
  return batch ? batch : store_.CreateWriteBatch();
}

AccessEntry AccessManagerCommon::ReadEntry(const ConstTuple& key, const ConstTuple& stored,
                                           const RSACryptoBase& crypto) const {
  ORVIK_LOG_TRACE(AccessLogger(), "Share key " << key.ToString());
  const Tuple plain = DecryptAccessValue(crypto, stored);
  AccessEntry entry;
  entry.fileId = AccessKvHelper::ReadKeyFileId(key);
  entry.principalId = AccessKvHelper::ReadKeyPrincipal(key);
  entry.name = NameOrNone(AccessKvHelper::ReadEntryName(plain));
  entry.access.fwdKey = AccessKvHelper::ReadEntryKey(plain);
  entry.access.bwdKey = AccessKvHelper::ReadEntrySecondKey(plain);
  entry.access.permissions = AccessKvHelper::ReadEntryPermissions(plain);
  return entry;
}

std::vector<AccessEntry> AccessManagerCommon::ListShares(const PrincipalId& principal,
                                                         const RSACryptoBase& crypto) const {
  const KeyRangeBytes range = keyHelper_.PrincipalEntriesRange(principal);
  ORVIK_LOG_TRACE(AccessLogger(), "Listing shares for " << boost::uuids::to_string(principal) << " "
                                                        << range.first.ToString() << " " << range.second.ToString());
  std::vector<AccessEntry> entries;
  for (auto it = Read(store_, range); it->IsValid(); it->MoveNext()) {
    entries.push_back(ReadEntry(it->GetKey(), it->GetValue(), crypto));
  }
  return entries;
}

AccessEntry AccessManagerCommon::GetShareAccess(const PrincipalId& principal, const FileId& fileId) const {
  const Tuple key = keyHelper_.MakeAccessEntryKey(principal, fileId);
  const auto it = ReadExact(store_, key);
  if (!it->IsValid()) {
    return {};
  }
  const std::shared_ptr<RSACryptoBase> crypto = provider_.GetRootUserCrypto(principal);
  if (!crypto) {
    ThrowNoCrypto(principal);
  }
  return ReadEntry(it->GetKey(), it->GetValue(), *crypto);
}

void AccessManagerCommon::PutAccessEntry(const PrincipalId& principal, const ShareAccess& share,
                                         std::shared_ptr<TupleWriteBatch> batch) const {
  const std::shared_ptr<TupleWriteBatch> target = BatchOrOwn(batch);
  const Tuple key = keyHelper_.MakeAccessEntryKey(principal, share.rootId);
  const auto it = ReadExact(store_, key);
  if (it->IsValid()) {
    // A second grant changes only what the principal may do: the name it
    // chose and the keys it holds stay as stored.
    const std::shared_ptr<RSACryptoBase> crypto = GetPrincipalCrypto(principal);
    Tuple plain = DecryptEntryValue(it->GetKey(), *crypto, it->GetValue());
    AccessKvHelper::SetEntryPermissions(plain, share.access.permissions);
    target->Put(key, EncryptAccessValue(*crypto, plain));
  } else {
    const Tuple plain = AccessKvHelper::MakeEntryValue(share.name, share.access.fwdKey, share.access.permissions,
                                                       share.access.bwdKey);
    const std::shared_ptr<RSACryptoBase> crypto = GetPrincipalCrypto(principal);
    target->Put(key, EncryptAccessValue(*crypto, plain));
  }
  if (!batch) {
    store_.Commit(target);
  }
}

void AccessManagerCommon::RevokeAccess(const PrincipalId& principal, const FileId& fileId,
                                       std::shared_ptr<TupleWriteBatch> batch) const {
  RevokeAccessInternal(principal, fileId, std::move(batch));
}

void AccessManagerCommon::RevokeAccessInternal(const PrincipalId& principal, const FileId& fileId,
                                               std::shared_ptr<TupleWriteBatch> batch) const {
  const Tuple key = keyHelper_.MakeAccessEntryKey(principal, fileId);
  if (!ReadExact(store_, key)->IsValid()) {
    ORVIK_THROW(InvalidArgumentException(kNoSuchAccess));
  }
  const std::shared_ptr<TupleWriteBatch> target = BatchOrOwn(batch);
  target->Delete(key);
  if (!batch) {
    store_.Commit(target);
  }
}

std::vector<FileId> AccessManagerCommon::RevokePrincipalAccess(const PrincipalId& principal,
                                                               std::shared_ptr<TupleWriteBatch> batch) const {
  const auto it = Read(store_, keyHelper_.PrincipalEntriesRange(principal));
  const std::shared_ptr<TupleWriteBatch> target = BatchOrOwn(batch);
  std::vector<FileId> directories;
  for (; it->IsValid(); it->MoveNext()) {
    directories.push_back(AccessKvHelper::ReadKeyFileId(it->GetKey()));
    target->Delete(it->GetKey());
  }
  if (!batch) {
    store_.Commit(target);
  }
  return directories;
}

void AccessManagerCommon::RenameShare(const PrincipalId& principal, const FileId& fileId,
                                      const std::string& name) const {
  const Tuple key = keyHelper_.MakeAccessEntryKey(principal, fileId);
  const auto it = ReadExact(store_, key);
  if (!it->IsValid()) {
    ORVIK_THROW(InvalidArgumentException(kNoSuchAccess));
  }
  const std::shared_ptr<RSACryptoBase> crypto = GetPrincipalCrypto(principal);
  Tuple plain = DecryptEntryValue(it->GetKey(), *crypto, it->GetValue());
  AccessKvHelper::SetEntryName(plain, name);
  const std::shared_ptr<TupleWriteBatch> batch = store_.CreateWriteBatch();
  batch->Put(key, EncryptAccessValue(*crypto, plain));
  store_.Commit(batch);
}

void AccessManagerCommon::TryRevokeAccess(const PrincipalId& principal, const FileId& fileId,
                                          const std::shared_ptr<TupleWriteBatch>& batch) const {
  try {
    RevokeAccessInternal(principal, fileId, batch);
  } catch (const InvalidArgumentException& error) {
    ORVIK_LOG_WARNING(AccessLogger(), GetOriginalExceptionMessage(error));
  }
}

void AccessManagerCommon::RevokeShareAccess(const FileId& fileId,
                                            std::unique_ptr<std::vector<PrincipalId>> principals) const {
  if (principals) {
    const std::shared_ptr<TupleWriteBatch> batch = store_.CreateWriteBatch();
    for (const PrincipalId& principal : *principals) {
      TryRevokeAccess(principal, fileId, batch);
    }
    store_.Commit(batch);
    return;
  }
  // The holders are gathered first: each revocation reads the store again,
  // which is not done while the index is being read.
  std::vector<PrincipalId> holders;
  for (auto it = Read(store_, AuthIndexFileRange(fileId)); it->IsValid(); it->MoveNext()) {
    holders.push_back(AuthIndexKeyPrincipal(it->GetKey()));
  }
  if (holders.empty()) {
    return;
  }
  const std::shared_ptr<TupleWriteBatch> batch = store_.CreateWriteBatch();
  for (const PrincipalId& principal : holders) {
    TryRevokeAccess(principal, fileId, batch);
  }
  store_.Commit(batch);
}

std::shared_ptr<RSACryptoBase> AccessManagerCommon::GetPrincipalCrypto(const PrincipalId& principal) const {
  const PrincipalCryptoList cryptos = provider_.GetPrincipalCryptos({principal});
  // A provider may list a principal it holds no crypto for with an empty
  // pointer: that is no crypto either.
  if (cryptos.size() != 1 || cryptos.front().first != principal || !cryptos.front().second) {
    ThrowNoCrypto(principal);
  }
  return cryptos.front().second;
}

Tuple AccessManagerCommon::DecryptEntryValue(const ConstTuple& key, const RSACryptoBase& crypto,
                                             const ConstTuple& stored) const {
  try {
    return DecryptAccessValue(crypto, stored);
  } catch (const CryptoException&) {
    // The key names principal and directory only: no secret in the line.
    ORVIK_LOG_WARNING(AccessLogger(), "Failed to decrypt share with key: " << key.ToString());
    throw;
  }
}

namespace {

// The second pass of a visit: every entry under the iterator that the
// filter admits and whose principal has crypto.
template <typename Decrypt>
void VisitEntries(IteratorBase<ConstTuple>& it, const CryptoMap& cryptos,
                  const std::function<bool(const PrincipalId&, const FileId&)>& filter,
                  const AccessManagerCommon::EntryVisitor& visitor, const Decrypt& decrypt) {
  for (; it.IsValid(); it.MoveNext()) {
    const ConstTuple key = it.GetKey();
    const PrincipalId principal = AccessKvHelper::ReadKeyPrincipal(key);
    const FileId fileId = AccessKvHelper::ReadKeyFileId(key);
    if (filter && !filter(principal, fileId)) {
      continue;
    }
    const auto crypto = cryptos.find(principal);
    if (crypto == cryptos.end() || !crypto->second) {
      continue;
    }
    const Tuple plain = decrypt(key, *crypto->second, it.GetValue());
    visitor(principal, fileId, NameOrNone(AccessKvHelper::ReadEntryName(plain)),
            AccessKvHelper::ReadEntryPermissions(plain));
  }
}

}  // namespace

void AccessManagerCommon::VisitAccessEntries(const EntryFilter& filter, const EntryVisitor& visitor) const {
  const auto it = Read(store_, keyHelper_.EntriesRange());
  std::set<PrincipalId> found;
  for (; it->IsValid(); it->MoveNext()) {
    found.insert(AccessKvHelper::ReadKeyPrincipal(it->GetKey()));
  }
  const CryptoMap cryptos = CryptoMapOf(provider_.GetPrincipalCryptos({found.begin(), found.end()}));
  it->MoveFirst();
  VisitEntries(*it, cryptos, filter, visitor,
               [this](const ConstTuple& key, const RSACryptoBase& crypto, const ConstTuple& stored) {
                 return DecryptEntryValue(key, crypto, stored);
               });
}

void AccessManagerCommon::VisitPrincipalsAccessEntries(const std::vector<PrincipalId>& principals,
                                                       const EntryVisitor& visitor) const {
  const CryptoMap cryptos = CryptoMapOf(provider_.GetPrincipalCryptos(principals));
  for (const PrincipalId& principal : principals) {
    const auto it = Read(store_, keyHelper_.PrincipalEntriesRange(principal));
    VisitEntries(*it, cryptos, {}, visitor,
                 [this](const ConstTuple& key, const RSACryptoBase& crypto, const ConstTuple& stored) {
                   return DecryptEntryValue(key, crypto, stored);
                 });
  }
}

SharePermissionsList AccessManagerCommon::GetPrincipalShares(const PrincipalId& principal) const {
  SharePermissionsList shares;
  VisitAccessEntries([&principal](const PrincipalId& holder, const FileId&) { return holder == principal; },
                     [&shares](const PrincipalId&, const FileId& fileId, const std::optional<std::string>& name,
                               const Permissions& permissions) {
                       shares.push_back({fileId, std::string(), name, permissions});
                     });
  return shares;
}

ShareInfo AccessManagerCommon::GetShareInfo(const FileId& fileId) const {
  ShareInfo info;
  info.fileId = fileId;
  VisitAccessEntries([&fileId](const PrincipalId&, const FileId& directory) { return directory == fileId; },
                     [&info](const PrincipalId& principal, const FileId&, const std::optional<std::string>& name,
                             const Permissions& permissions) {
                       SharePrincipalAccess access;
                       access.principalId = principal;
                       access.name = name;
                       access.permissions = permissions;
                       info.principals.push_back(std::move(access));
                     });
  return info;
}

std::vector<ShareInfo> AccessManagerCommon::ListShareInfo() const {
  std::map<FileId, std::vector<SharePrincipalAccess>> byDirectory;
  VisitAccessEntries({}, [&byDirectory](const PrincipalId& principal, const FileId& fileId,
                                        const std::optional<std::string>& name, const Permissions& permissions) {
    SharePrincipalAccess access;
    access.principalId = principal;
    access.name = name;
    access.permissions = permissions;
    byDirectory[fileId].push_back(std::move(access));
  });
  std::vector<ShareInfo> shares;
  shares.reserve(byDirectory.size());
  for (auto& [fileId, principals] : byDirectory) {
    shares.push_back({fileId, std::string(), std::move(principals)});
  }
  return shares;
}

PrincipalSharePermissions AccessManagerCommon::GetPermissions(const std::vector<PrincipalId>& principals) const {
  PrincipalSharePermissions result;
  for (const PrincipalId& principal : principals) {
    result.emplace(principal, SharePermissionsList());
  }
  VisitPrincipalsAccessEntries(principals,
                               [&result](const PrincipalId& principal, const FileId& fileId,
                                         const std::optional<std::string>& name, const Permissions& permissions) {
                                 result[principal].push_back({fileId, std::string(), name, permissions});
                               });
  return result;
}

Tuple AccessManager::EncryptAccessValue(const RSACryptoBase& crypto, const ConstTuple& plain) const {
  return Auth::EncryptAccessValue(crypto, plain);
}

Tuple AccessManager::DecryptAccessValue(const RSACryptoBase& crypto, const ConstTuple& stored) const {
  return Auth::DecryptAccessValue(crypto, stored);
}

void AccessManager::UpdateAccessEntries(const FileId& fileId,
                                        std::unique_ptr<std::vector<PrincipalId>> principals) const {
  RevokeShareAccess(fileId, std::move(principals));
}

ShareAccessList MergePrincipalsAccess(const PrincipalCryptoRefs& principals, const PrincipalShareProvider& manager) {
  ShareAccessList shares;
  // Where each directory's share stands in the list: the first share of a
  // directory is the one every later entry of it joins.
  std::unordered_map<FileId, size_t, FileIdHash> positions;
  for (const auto& [principalId, crypto] : principals) {
    // A principal listed without crypto opens none of its entries.
    if (crypto == nullptr) {
      continue;
    }
    for (AccessEntry& entry : manager.ListShares(principalId, *crypto)) {
      ShareAccess::PrincipalPermissions holder;
      std::copy(entry.principalId.begin(), entry.principalId.end(), holder.principalId.begin());
      holder.permissions = entry.access.permissions;
      const auto [position, isNew] = positions.emplace(entry.fileId, shares.size());
      if (!isNew) {
        ShareAccess& share = shares[position->second];
        share.principals.push_back(holder);
        share.access.permissions.Merge(entry.access.permissions);
        continue;
      }
      ShareAccess share;
      share.rootId = entry.fileId;
      share.principals.push_back(holder);
      share.name = std::move(entry.name);
      share.access.fwdKey = std::move(entry.access.fwdKey);
      share.access.bwdKey = std::move(entry.access.bwdKey);
      share.access.permissions = entry.access.permissions;
      shares.push_back(std::move(share));
    }
  }
  return shares;
}

}  // namespace Auth
