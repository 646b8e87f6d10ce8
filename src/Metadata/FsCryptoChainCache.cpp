/*
 * Derives entry keys and access rights by walking parent links up to a known key and then opening
 * wrapped keys one after another. Forward lookups collect steps on the way up and decrypt them in
 * reverse, from the anchor down, merging the principals of the shares they pass. Backward lookups
 * decrypt in the order of the walk, from a known entry up to the root. Share seeds enter the key
 * cache unresolved, and a forward walk settles them once their rights are needed. All derived
 * entries depend on the current share list, so a new list means a new cache.
 */
#include "Metadata/FsCryptoChainCache.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/Profiler.h"
#include "Crypto/AESCrypto.h"
#include "Metadata/RawFileSystemManagerCommon.h"

namespace {

constexpr char kNoDecryptionKey[] = "Cannot find a crypto key that decrypts the currently used object.";

// Hashes the inode number alone; ids that share one land in the same bucket and are still told
// apart by FileId's equality.
struct FileIdHash {
  size_t operator()(const FileId& id) const { return std::hash<uint64_t>()(id.ToInode()); }
};

// The rights given to entries reached only through the backward space, where no share's principals
// apply.
const Permissions kBasicPermissions{1};

std::shared_ptr<const std::vector<ShareAccess::PrincipalPermissions>> NoPrincipals() {
  return std::make_shared<const std::vector<ShareAccess::PrincipalPermissions>>();
}

// A wrapped key opens to a key as long as itself: one of another length than
// an AES key is damaged (or made by something else), and is refused before it
// is opened and cached.
void CheckWrappedKeySize(const MutableBuffer& wrapped, const FileId& requested, const FileId& current) {
  if (wrapped.Size() != AESCipher::kKeySize) {
    ORVIK_THROW(DataCorruptedException("Malformed crypto key !"), requested, current, wrapped.Size());
  }
}

// Every forward step needs the entry's wrapped key, and a directory also the
// wrapped key of its second key.
void ValidateFwdChain(const FileId& requested, const FileId& current, const FileId& parent, FsEntry::Type type,
                      const MutableBuffer& wrappedBwdKey, const MutableBuffer& wrappedFwdKey) {
  // Absence is tested before length, so an empty buffer is reported as a missing key and not as a
  // malformed one.
  const Logger& log = LoggingSystem::Instance();
  if (type == FsEntry::Type::Dir && wrappedBwdKey.Size() == 0) {
    ORVIK_LOG_ERROR(log, "Missing backward crypto key for id:" << requested);
    ORVIK_THROW(DataCorruptedException("Missing crypto key !"), requested, parent, current);
  }
  if (wrappedFwdKey.Size() == 0) {
    ORVIK_LOG_ERROR(log, "Missing crypto key for id:" << requested);
    ORVIK_THROW(DataCorruptedException("Missing crypto key !"), requested, parent, current);
  }
  CheckWrappedKeySize(wrappedFwdKey, requested, current);
  if (type == FsEntry::Type::Dir) {
    CheckWrappedKeySize(wrappedBwdKey, requested, current);
  }
}

}  // namespace

// The cipher is kept by reference and the share list by value, so the list passed in may go away
// after construction while the cipher may not.
FsCryptoChainCache::FsCryptoChainCache(const ShareAccessList& shares, RawFileSystemManagerBase* rawManager,
                                       const AESCryptoBase& cipher, uint32_t capacity)
    : shares_(shares), cipher_(cipher), capacity_(capacity) {
  SetRawFileSystemManager(rawManager);
  ResetCache(shares_);
}

void FsCryptoChainCache::UpdateShares(const ShareAccessList& shares) {
  shares_ = shares;
  ResetCache(shares_);
}

void FsCryptoChainCache::SetRawFileSystemManager(RawFileSystemManagerBase* rawManager) {
  // The cast yields null for a null manager and for one of another type. Either way the object
  // stays usable for cached keys, and a walk from any entry but the root throws
  // InvalidStateException. The key cache is left as it is.
  rawManager_ = dynamic_cast<RawFileSystemManager*>(rawManager);
}

void FsCryptoChainCache::ResetCache(const ShareAccessList& shares) {
  // Leaves room for at least four entries per share, so that the seeds cannot fill the cache: with
  // a capacity of 100, 10 shares give 100 and 50 shares give 200. The product is taken in 64 bits
  // so that it cannot wrap before the comparison.
  const auto size = static_cast<uint32_t>(std::max<uint64_t>(capacity_, 4 * static_cast<uint64_t>(shares.size())));
  keyCache_ = std::make_shared<CryptoKeyCache<CacheEntry>>(size);
  for (const ShareAccess& share : shares) {
    CacheEntry seed;
    // A share that grants no forward key (only the names above it) is no
    // anchor for forward walks.
    if (!share.access.fwdKey.empty()) {
      seed.fwdKey = share.access.fwdKey;
    }
    // A share without a backward key is seeded with an empty one, which lookups treat as not
    // known.
    seed.bwdKey = share.access.bwdKey.value_or(SecureString());
    seed.principals = std::make_shared<const std::vector<ShareAccess::PrincipalPermissions>>(share.principals);
    // The seed holds this share's own rights only. Until a forward walk has looked for shares
    // above it, its permissions may lack what those grant.
    seed.unresolved = true;
    seed.permissions = share.access.permissions;
    seed.insideAuditDir = share.rootId.IsReservedId5();
    keyCache_->PutCryptoKey(share.rootId, seed, true);
  }
}

// Visits the entry itself first, then each ancestor below the root; the root has no step of its
// own and shows up only as the last parent. Starting at the root visits nothing. One step object
// is reused for the whole walk, so a visitor must copy whatever it wants to keep.
template <typename Visitor>
void FsCryptoChainCache::IterateParentLinks(const FileId& id, Visitor&& visitor) const {
  // The root is let through without a manager because the loop below then reads no record.
  if (rawManager_ == nullptr && !id.IsRoot()) {
    ORVIK_THROW(InvalidStateException("The raw file-system manager is not set."), id);
  }
  std::unordered_set<FileId, FileIdHash> seen;
  ParentLinkStep step;
  step.id = id;
  while (!step.id.IsRoot()) {
    if (!seen.insert(step.id).second) {
      ORVIK_THROW(DataCorruptedException("Cycle in the parent links"), id, step.id);
    }
    KvValueOutputs fields;
    fields.type = &step.type;
    fields.wrappedEntryKey = &step.wrappedEntryKey;
    fields.wrappedFwdKey = &step.wrappedFwdKey;
    fields.wrappedBwdKey = &step.wrappedBwdKey;
    if (!rawManager_->ReadParentLink(step.id, &step.parent, fields, &step.iv)) {
      // A missing record for the starting entry means the id itself is not valid; a missing one
      // further up means the chain above an existing entry is broken. The messages keep the two
      // apart.
      if (step.id == id) {
        ORVIK_THROW(InvalidKeyException("Invalid key."), id, step.parent);
      }
      ORVIK_THROW(InvalidKeyException("Invalid key Inconsistent PATH_BWD keyspace chain"), id, step.parent, step.id);
    }
    if (!visitor(static_cast<const ParentLinkStep&>(step))) {
      return;
    }
    step.id = step.parent;
  }
}

// Collects the steps from the requested entry up to the highest usable anchor, nearest entry
// first. Take root/A/B/C/D with shares at A and C. D's parent C is an unresolved seed, so the
// chain is [D] and the walk goes on; B's parent A is the next anchor, so the chain becomes [D, C,
// B]. If A is unresolved too, the walk runs on to the root, finds nothing more, and A stays the
// anchor.
bool FsCryptoChainCache::FetchParentKeysFwd(const FileId& requested, std::vector<FwdStep>& chain, CacheEntry& anchor,
                                            FileId& anchorId) const {
  std::vector<FwdStep> pending;
  bool found = false;
  IterateParentLinks(requested, [&](const ParentLinkStep& step) {
    // The names shift here: the record's wrapped entry key holds the forward key, and its wrapped
    // forward key holds a directory's backward key. The same mapping fills the FwdStep below, and
    // swapping the two would open the wrong key.
    ValidateFwdChain(requested, step.id, step.parent, step.type, step.wrappedFwdKey, step.wrappedEntryKey);
    pending.push_back({step.id, step.iv, step.type, step.wrappedEntryKey,
                       step.type == FsEntry::Type::Dir ? step.wrappedFwdKey : MutableBuffer()});
    CacheEntry cached;
    if (!keyCache_->TryGetCryptoKey(step.parent, &cached) || !cached.fwdKey) {
      // Not known, or known only through the backward space: its forward key
      // has to be derived from further up.
      return true;
    }
    // Steps join the chain only when an anchor is found above them. Those left pending when the
    // walk ends lie above the last anchor and are dropped.
    std::move(pending.begin(), pending.end(), std::back_inserter(chain));
    pending.clear();
    anchor = std::move(cached);
    anchorId = step.parent;
    found = true;
    // A resolved anchor already carries the rights of everything above it, so the walk can stop
    // there. An unresolved one may still have shares above it.
    return anchor.unresolved && !step.parent.IsRoot();
  });
  return found;
}

void FsCryptoChainCache::GetAndCacheFwdEntryChain(const FileId& id, CacheEntry* out) {
  // The cached entry is copied straight into the caller's: every read asks
  // for it, and each copy of an entry costs an allocation and a wipe per key.
  const bool isCached = keyCache_->TryGetCryptoKey(id, out);
  // A forward key alone is not enough here: an unresolved seed has its key but not yet its final
  // permissions.
  if (isCached && !out->unresolved && out->fwdKey) {
    return;
  }
  std::vector<FwdStep> chain;
  CacheEntry anchor;
  FileId anchorId;
  if (FetchParentKeysFwd(id, chain, anchor, anchorId)) {
    *out = BuildEntryFromAnchor(anchorId, std::move(anchor), chain);
    return;
  }
  // No ancestor offered a forward key, so only the entry's own cached one can help. The root
  // always gets this far unless it is already resolved, as it has no parent to walk to.
  if (!isCached || !out->fwdKey) {
    ORVIK_THROW(AuthorizationException(kNoDecryptionKey), id);
  }
  // A share with no reachable share above it stands on its own.
  out->unresolved = false;
  keyCache_->PutCryptoKey(id, *out, false);
}

FsCryptoChainCache::CacheEntry FsCryptoChainCache::BuildEntryFromAnchor(const FileId& anchorId, CacheEntry anchor,
                                                                        const std::vector<FwdStep>& chain) {
  // An anchor still unresolved here means the walk reached the root without finding another share,
  // so its own rights are final. Storing that lets later walks stop at it.
  if (anchor.unresolved) {
    anchor.unresolved = false;
    keyCache_->PutCryptoKey(anchorId, anchor, false);
  }
  return chain.empty() ? anchor : DecryptFwdChain(anchor, chain);
}

// Lays an inner share's principals over the outer ones. A principal present in both has its
// permissions replaced, not joined; the union is taken afterwards across different principals.
// With P1=a and P2=b outside and P1=c inside, the result is c together with b, and a is gone.
void FsCryptoChainCache::MergePrincipalPermissions(
    Accumulator& accumulator, const std::vector<ShareAccess::PrincipalPermissions>& principals) {
  // Cached entries may share the previous list, so the merge works on a copy and leaves theirs
  // unchanged.
  auto merged = accumulator.principals
                    ? std::make_shared<std::vector<ShareAccess::PrincipalPermissions>>(*accumulator.principals)
                    : std::make_shared<std::vector<ShareAccess::PrincipalPermissions>>();
  for (const ShareAccess::PrincipalPermissions& principal : principals) {
    auto same = std::find_if(merged->begin(), merged->end(), [&](const ShareAccess::PrincipalPermissions& p) {
      return p.principalId == principal.principalId;
    });
    if (same != merged->end()) {
      same->permissions = principal.permissions;
    } else {
      merged->push_back(principal);
    }
  }
  Permissions united;
  for (const ShareAccess::PrincipalPermissions& principal : *merged) {
    united.Merge(principal.permissions);
  }
  accumulator.principals = std::move(merged);
  accumulator.permissions = united;
}

// Opens the chain from the anchor down to the requested entry, caching every entry on the way. The
// anchor must have a forward key, since the first step may be opened with it.
FsCryptoChainCache::CacheEntry FsCryptoChainCache::DecryptFwdChain(const CacheEntry& anchor,
                                                                   const std::vector<FwdStep>& chain) {
  CacheEntry running = anchor;
  Accumulator accumulator;
  MergePrincipalPermissions(
      accumulator, anchor.principals ? *anchor.principals : std::vector<ShareAccess::PrincipalPermissions>());
  bool audit = anchor.insideAuditDir;
  // The chain is stored nearest entry first, and each key is sealed under its parent's, so it has
  // to be read backwards.
  for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
    const bool stepAudit = step->id.IsReservedId5() || audit;
    CacheEntry entry;
    CacheEntry cached;
    // An entry cached without a forward key fails this test and is derived below, which then
    // replaces it with a full entry.
    if (keyCache_->TryGetCryptoKey(step->id, &cached) && cached.fwdKey) {
      // A share met on the way: its own keys, its principals over the outer
      // ones.
      if (cached.principals) {
        MergePrincipalPermissions(accumulator, *cached.principals);
      }
      entry = std::move(cached);
      entry.unresolved = false;
      entry.permissions = accumulator.permissions;
      entry.principals = accumulator.principals;
      entry.insideAuditDir = entry.insideAuditDir || stepAudit;
    } else {
      SecureString fwdKey = Unwrap(step->wrappedFwdKey, *running.fwdKey, step->iv);
      // A directory's backward key is sealed under the forward key just opened, so the order of
      // these two calls matters. Other entries use one key for both.
      SecureString bwdKey =
          step->type == FsEntry::Type::Dir ? Unwrap(step->wrappedBwdKey, fwdKey, step->iv) : fwdKey;
      entry.fwdKey = std::move(fwdKey);
      entry.bwdKey = std::move(bwdKey);
      entry.principals = accumulator.principals;
      entry.permissions = accumulator.permissions;
      entry.insideAuditDir = stepAudit;
    }
    // Once set, the flag passes down to all later steps, so entries below the audit directory
    // inherit it.
    audit = entry.insideAuditDir;
    keyCache_->PutCryptoKey(step->id, entry, false);
    running = std::move(entry);
  }
  return running;
}

// Turns a key that cannot be found or opened into false, so that callers can try another way.
// Exceptions outside these two types pass through.
bool FsCryptoChainCache::TryGetFwdEntry(const FileId& id, CacheEntry* out) {
  try {
    GetAndCacheFwdEntryChain(id, out);
    return true;
  } catch (const CryptoException&) {
  } catch (const AuthorizationException&) {
  }
  // Nothing of a walk that failed half-way.
  *out = CacheEntry();
  return false;
}

SecureString FsCryptoChainCache::GetFwdCryptoKey(const LinkId& link) {
  const FileId id(link);
  CacheEntry entry;
  // An unresolved seed is good enough here: joining it with outer shares changes its permissions
  // but not its key.
  bool found = keyCache_->TryGetCryptoKey(id, &entry) && entry.fwdKey;
  if (!found) {
    found = TryGetFwdEntry(id, &entry);
  }
  if (found && entry.fwdKey) {
    return *entry.fwdKey;
  }
  ORVIK_THROW(CryptoException("Could not find fwd crypto key for " + id.Version::ToString()));
}

// Collects the steps from the start to the root in the order they are decrypted, and returns the
// entry whose backward key opens the first one. For root/A/B/D starting at D, the chain is B, A,
// root: each step names the parent and holds the parent's key, sealed under the child's.
FsCryptoChainCache::CacheEntry FsCryptoChainCache::FetchParentKeysBwd(const FileId& startId, const CacheEntry& start,
                                                                      std::vector<BwdStep>& chain) const {
  CacheEntry result = start;
  IterateParentLinks(startId, [&](const ParentLinkStep& step) {
    if (step.id != startId) {
      const bool isShare = std::any_of(shares_.begin(), shares_.end(),
                                       [&](const ShareAccess& share) { return share.rootId == step.id; });
      if (isShare) {
        // A share higher up has its own backward key: start from there.
        chain.clear();
        keyCache_->TryGetCryptoKey(step.id, &result);
      }
    }
    CheckWrappedKeySize(step.wrappedBwdKey, startId, step.id);
    chain.push_back({step.parent, step.iv, step.wrappedBwdKey});
    return true;
  });
  return result;
}

// Returns the target's key, or an empty one if the target is not on the chain. The loop does not
// stop at the target, so the ancestors above it are cached as well.
SecureString FsCryptoChainCache::DecryptBwdChain(const CacheEntry& start, const std::vector<BwdStep>& chain,
                                                 const FileId& target) {
  SecureString result;
  SecureString running = start.bwdKey;
  for (const BwdStep& step : chain) {
    SecureString key = Unwrap(step.wrappedKey, running, step.iv);
    CacheEntry cached;
    // Only ids not yet cached are stored. Overwriting an existing entry would lose its forward key
    // and its principals.
    if (!keyCache_->TryGetCryptoKey(step.id, &cached)) {
      CacheEntry entry;
      entry.bwdKey = key;
      entry.principals = NoPrincipals();
      entry.permissions = kBasicPermissions;
      keyCache_->PutCryptoKey(step.id, entry, false);
    }
    if (step.id == target) {
      result = key;
    }
    running = std::move(key);
  }
  return result;
}

SecureString FsCryptoChainCache::GetBwdKeyFromParentChain(const FileId& target, const FileId& startId,
                                                          const CacheEntry& start) {
  std::vector<BwdStep> chain;
  const CacheEntry begin = FetchParentKeysBwd(startId, start, chain);
  return DecryptBwdChain(begin, chain, target);
}

bool FsCryptoChainCache::FindChildShare(const FileId& id, CacheEntry* share, FileId* rootId) {
  const ShareAccessList shares = shares_;
  for (const ShareAccess& candidate : shares) {
    // Without a raw manager no share counts as below the id, and the search ends in false.
    const bool below =
        rawManager_ != nullptr && ExecuteSafe([&] { return rawManager_->IsInSubtree(id, candidate.rootId); });
    if (below) {
      // The first match in list order is taken. Going through the forward walk returns its entry
      // already joined with the shares above it.
      GetAndCacheFwdEntryChain(candidate.rootId, share);
      *rootId = candidate.rootId;
      return true;
    }
  }
  return false;
}

bool FsCryptoChainCache::TryGetBwdKeyFromHint(const FileId& id, const FsEntryHints& hints, SecureString* key) {
  CacheEntry hinted;
  // A hint helps only while its entry is cached, as its key is what starts the walk.
  if (!hints.entry || !keyCache_->TryGetCryptoKey(*hints.entry, &hinted)) {
    return false;
  }
  try {
    CacheEntry entry;
    // With a forward key on the hinted entry, the requested one is first tried from above, which
    // also caches both its keys. If that fails, or the hinted entry has only a backward key, the
    // walk starts at the hinted entry and goes up.
    if (hinted.fwdKey && TryGetFwdEntry(id, &entry)) {
      *key = entry.bwdKey;
    } else {
      *key = GetBwdKeyFromParentChain(id, *hints.entry, hinted);
    }
  } catch (const CryptoException&) {
    return false;
  } catch (const AuthorizationException&) {
    return false;
  }
  // An empty key means the hinted entry does not lie below the requested
  // one: the other ways may still find it.
  return !key->empty();
}

bool FsCryptoChainCache::TryGetBwdKeyFromFwdSpace(const FileId& id, SecureString* key) {
  try {
    CacheEntry entry;
    GetAndCacheFwdEntryChain(id, &entry);
    *key = std::move(entry.bwdKey);
    return !key->empty();
  } catch (const CryptoException&) {
  } catch (const AuthorizationException&) {
  }
  ORVIK_LOG_TRACE(LoggingSystem::Instance(),
                  "Did not find bwd crypto key from the forward crypto space for id " << id);
  return false;
}

// The way for directories above a share: the user holds no key above them, but the share's
// backward key opens the path upwards. Unlike the two ways before it, this one catches nothing, so
// a failing walk reaches the caller as an exception.
bool FsCryptoChainCache::TryGetBwdKeyFromChildShare(const FileId& id, SecureString* key) {
  CacheEntry share;
  FileId rootId;
  if (!FindChildShare(id, &share, &rootId)) {
    return false;
  }
  *key = GetBwdKeyFromParentChain(id, rootId, share);
  return !key->empty();
}

SecureString FsCryptoChainCache::GetBwdCryptoKey(const LinkId& link, const FsEntryHints& hints) {
  const FileId id(link);
  CacheEntry cached;
  SecureString key;
  // A cached entry with an empty backward key, such as the seed of a share without one, does not
  // count as a hit.
  if (keyCache_->TryGetCryptoKey(id, &cached) && !cached.bwdKey.empty()) {
    return cached.bwdKey;
  }
  // The order is from cheap to costly knowledge: a hint names a cached entry to start from, the
  // forward walk reads parent links, and the last way tests shares one by one. The first non-empty
  // key ends the search.
  if (TryGetBwdKeyFromHint(id, hints, &key) || TryGetBwdKeyFromFwdSpace(id, &key) ||
      TryGetBwdKeyFromChildShare(id, &key)) {
    return key;
  }
  ORVIK_THROW(CryptoException("Could not find bwd key for " + id.Version::ToString()));
}

ShareAccess::Access FsCryptoChainCache::GetAccessData(const LinkId& link) {
  ORVIK_PROFILE_FUNCTION();
  const FileId id(link);
  CacheEntry entry;
  // This asks for the resolved entry and not for whatever is cached, since the permissions
  // returned must include those of outer shares.
  if (!TryGetFwdEntry(id, &entry)) {
    SecureString key;
    if (TryGetBwdKeyFromChildShare(id, &key)) {
      entry.bwdKey = std::move(key);
    } else if (!id.IsRoot()) {
      ORVIK_THROW(CryptoException("Could not find access data key for " + id.Version::ToString()));
    }
    entry.permissions = kBasicPermissions;
  }
  // Moved out of the local copy: every key copy is one more allocation and
  // one more wipe on each read's path.
  ShareAccess::Access access;
  if (entry.fwdKey) {
    access.fwdKey = std::move(*entry.fwdKey);
  }
  access.bwdKey = std::move(entry.bwdKey);
  access.permissions = entry.permissions;
  access.insideAuditDir = entry.insideAuditDir;
  return access;
}

SecureString FsCryptoChainCache::Unwrap(const MutableBuffer& wrapped, const SecureString& key,
                                        const std::string& iv) const {
  // An empty key means the chain has nothing to open this step with. The exception type is one the
  // lookups above catch as not found, so they can go on to the next way.
  if (key.empty()) {
    ORVIK_THROW(AuthorizationException(kNoDecryptionKey));
  }
  return cipher_.Decrypt<SecureString>(wrapped.GetRange(), AESCryptoParams{key, iv});
}
