// The session's shares, its administration of principals and its handling
// of remote updates. Every change that reaches beyond the logged-in user's
// own principal needs the master key, which only an administrator holds:
// the check comes before anything is read for the change or written, so a
// refused call leaves every record as it was.
#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Actors/CallAsync.h"
#include "Actors/Mutex.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/Logging/Logger.h"
#include "Common/Utils/Utf8.h"
#include "Crypto/RSACryptoHelper.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Auth/AccessKvHelper.h"
#include "FileSystem/Auth/AccessManager.h"
#include "FileSystem/Auth/Interface/ShareTargets.h"
#include "FileSystem/Auth/UserSession/RemoteUpdateRetry.h"
#include "FileSystem/Auth/UserSession/UserSessionHelper.h"
#include "FileSystem/Auth/V6/ClientPrincipalManagerImpl.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "FileSystem/Auth/V6/UserSession/UserSessionActor.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Platform/SecretTaking.h"

namespace Auth::V6 {

namespace {

// GrantAccess throws this for a caller without the master key in two cases: it names another
// principal, or it asks for more than its own entry on the directory already gives.
constexpr char kNoAccess[] = "The user doesn't have access to this operation!";
// RequireAdminRole compares it byte for byte, so "$Admin" is refused.
constexpr char kAdminRole[] = "$admin";
// Candidate display names tried for one new share.
constexpr int kShareNameCandidates = 99999;

// The provider's case does not matter, so "SSO" and "Sso" both match. An empty provider does not.
bool IsSso(const std::string& provider) { return Utf8ToLower(provider) == "sso"; }

void ThrowInvalidRole(const std::string& role) {
  ORVIK_THROW(InvalidArgumentException("Role \"" + role + "\" is invalid"));
}

// AddRole and RemoveRole call this before they ask for the master key, so a wrong role name gives
// InvalidArgumentException even to a user who is no administrator.
void RequireAdminRole(const std::string& role) {
  if (role != kAdminRole) {
    ThrowInvalidRole(role);
  }
}

// A plain copy of a secret for an interface that takes a std::string; wiped
// when it goes.
class PlainSecret {
 public:
  // Copies the text and leaves the SecureString as it was, so the caller still holds its own
  // secret.
  explicit PlainSecret(const SecureString& secret) : text_(secret.data(), secret.size()) {}
  // Takes the string over instead of copying it, so no second plain text stays behind in the
  // caller's hands for the destructor to miss.
  explicit PlainSecret(std::string&& text) : text_(std::move(text)) {}
  ~PlainSecret() { static_cast<void>(TakeSecret(std::move(text_))); }
  // Not copyable: a copy would be one more plain text to wipe.
  PlainSecret(const PlainSecret&) = delete;
  PlainSecret& operator=(const PlainSecret&) = delete;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The share is held through the entry's principal: the directories below it
// get their rights from the share's holders, so without it an administrator
// could open none of them.
ShareAccess ToShareAccess(const AccessEntry& entry) {
  // The permissions are written twice, once for the holder and once for the share's own access.
  // Both come from the same entry and have to agree.
  ShareAccess share;
  share.rootId = entry.fileId;
  ShareAccess::PrincipalPermissions holder;
  std::copy(entry.principalId.begin(), entry.principalId.end(), holder.principalId.begin());
  holder.permissions = entry.access.permissions;
  share.principals.push_back(holder);
  share.name = entry.name;
  share.access.fwdKey = entry.access.fwdKey;
  share.access.bwdKey = entry.access.bwdKey;
  share.access.permissions = entry.access.permissions;
  return share;
}

// Provider, then name, each in lower case, byte by byte.
bool PrincipalBefore(const SharePrincipalAccess& a, const SharePrincipalAccess& b) {
  // An empty provider sorts first, so a user "zoe" without a provider comes before "adam" of
  // "sso". Names that differ only in case compare as equal.
  const std::string providerA = Utf8ToLower(a.provider);
  const std::string providerB = Utf8ToLower(b.provider);
  if (providerA != providerB) {
    return providerA < providerB;
  }
  return Utf8ToLower(a.principalName) < Utf8ToLower(b.principalName);
}

void SortPrincipals(ShareInfo& info) {
  // The sort is stable because PrincipalBefore ignores case: holders it treats as equal keep the
  // order they came in.
  std::stable_sort(info.principals.begin(), info.principals.end(), PrincipalBefore);
}

// The same test as ProtectRootUser, but on a stored record. The two have to stay in step, or
// ListShareInfo would show as an ordinary administrator a user that cannot be modified.
bool IsRootUser(const PrincipalRecord& record) {
  return record.type == PrincipalType::User && record.provider.empty() && Utf8ToLower(record.name) == "root";
}

}  // namespace

// Looks only at the key, so it needs no lookup and can run first. "ROOT" without a provider is
// refused; a group named "root" or a user "root" of the provider "sso" passes.
void UserSessionActor::ProtectRootUser(const PrincipalKey& key) {
  if (key.type == PrincipalType::User && key.provider.empty() && Utf8ToLower(key.name) == "root") {
    ORVIK_THROW(UserException("It is not allowed to modify the root user."));
  }
}

// ---- Shares -------------------------------------------------------------------

ShareAccessList UserSessionActor::ListShares() const {
  // An administrator gets exactly one share, the root. It is read from the root user's access
  // entry, not from one of the administrator's own, so an administrator needs no entry to reach
  // the whole tree.
  if (IsAdmin()) {
    const PrincipalId rootId = principalManager_->GetRootUserId();
    const AccessEntry root = accessManager_->GetShareAccess(rootId, FileId::Root());
    // An answer for any other directory counts as a failure. Passing it on would hand the
    // administrator a wrong root.
    if (root.fileId != FileId::Root()) {
      ORVIK_THROW(InternalErrorException("Failed to list the user shares. Please contact support."));
    }
    return {ToShareAccess(root)};
  }
  const std::shared_ptr<LoggedInUser> user = GetCurrentUser();
  // The cast gives null for another kind of crypto configuration. Such a user is treated like one
  // without a key pair of its own.
  const auto* crypto = dynamic_cast<const Auth::UserCryptoConfig*>(user->crypto.get());
  // A single-sign-on user may hold no key pair of its own (it gets one with
  // its first share or role), and its memberships carry nothing: its groups'
  // keys are kept for the kelsum's single-sign-on key pair, which it holds.
  // A password user's memberships carry its groups' keys for its own pair.
  const bool ownKeyPair = crypto != nullptr && crypto->HasUserKeyPair();
  std::vector<GroupKey> groups;
  if (IsSso(user->provider)) {
    groups = principalManager_->GetSsoGroupKeys();
  } else if (ownKeyPair) {
    groups = principalManager_->GetGroupKeys();
  }
  // `held` owns the key helpers while `principals` keeps plain pointers to them. Growing the
  // vector moves the unique_ptrs but not the helpers, so the pointers stay valid; `held` must live
  // until the merge below has returned.
  std::vector<std::unique_ptr<RSACryptoHelper>> held;
  PrincipalCryptoRefs principals;
  if (ownKeyPair) {
    KeyPairText pair = crypto->ExportUserKeyPair();
    // The exported private key is moved into a PlainSecret, so the text is wiped at the end of
    // this block, once the helper has been built from it.
    const PlainSecret privateKey(std::move(pair.second));
    held.push_back(CreateRSACryptoHelperFromPrivateKey(privateKey.Text(), kelsumVersion_));
    principals.emplace_back(user->id, held.back().get());
  }
  for (const GroupKey& group : groups) {
    const PlainSecret groupKey(group.second);
    held.push_back(CreateRSACryptoHelperFromPrivateKey(groupKey.Text(), kelsumVersion_));
    principals.emplace_back(group.first, held.back().get());
  }
  // The user's own pair comes first, then one pair for each group. With neither, the merge is
  // given an empty list of principals.
  return MergePrincipalsAccess(principals, *accessManager_);
}

// The checks run first, then the share keys are fetched, the file system is told, and the access
// entry is committed last. Whichever step throws before the commit, no access entry has been
// written.
void UserSessionActor::GrantAccess(const PrincipalKey& principal, const std::string& path,
                                   const Permissions& permissions) {
  ProtectRootUser(principal);
  // An exact comparison: only Write on its own is refused, while a set that holds Write together
  // with another permission passes.
  if (permissions == Permissions(Permission::Write)) {
    ORVIK_THROW(UserException("Cannot have write-only permissions!"));
  }
  // A local copy of the reference. Other messages of the actor run while a call waits, and a
  // SetAccessObserver among them must not switch the file system halfway through the grant.
  const ActorRef fileSystem = GetFileSystem();
  if (!AwaitCallInCurrentActor(fileSystem, &ShareTargets::IsDirectory, path)) {
    ORVIK_THROW(InvalidArgumentException("Can share only directories!"));
  }
  const PrincipalId id = principalManager_->GetPrincipalId(principal);
  // Only an administrator seals entries for other principals; anybody else
  // may grant only itself, and only what its own entries already give it: a
  // reader could otherwise make itself a writer, and a member could keep a
  // group's share after leaving the group.
  const bool administrator = !principalManager_->GetMasterKey().empty();
  if (!administrator && id != GetCurrentUser()->id) {
    ORVIK_THROW(UserException(kNoAccess));
  }
  // A single-sign-on principal may have no key pair until its first share. The entry is sealed for
  // the principal, so the pair has to exist before PutAccessEntry below.
  principalManager_->EnsureSsoPrincipalCrypto(principal);

  FileId entry = FileId::Root();
  std::string entryText(1, '/');
  // Only "/" is answered without the file system; any other text, an empty one included, goes
  // through GetEntryId.
  if (path != "/") {
    entry = AwaitCallInCurrentActor(fileSystem, &ShareTargets::GetEntryId, path);
    // The path is read back from the id, so the share name and the log line come from the file
    // system's path and not from the caller's argument.
    entryText = AwaitCallInCurrentActor(fileSystem, &ShareTargets::GetEntryPath, entry);
  }
  // The principal's own entries only: reading every principal's would need
  // the master key.
  SharePermissionsList existing;
  // The collected entries serve twice: for the coverage check of a user who is no administrator,
  // and for the share names already taken. The path field stays empty because neither use reads
  // it.
  accessManager_->VisitPrincipalsAccessEntries(
      {id}, [&existing](const PrincipalId&, const FileId& fileId, const std::optional<std::string>& name,
                        const Permissions& held) {
        existing.push_back({fileId, std::string(), name, held});
      });
  if (!administrator) {
    // The entry must be for this very directory; one on a parent does not count. With read
    // permission held on the directory, a request for read is covered, and one for read and write
    // is refused.
    const bool covered = std::any_of(existing.begin(), existing.end(), [&](const SharePermissions& held) {
      return held.fileId == entry && permissions.IsCoveredBy(held.permissions);
    });
    if (!covered) {
      ORVIK_THROW(UserException(kNoAccess));
    }
  }
  const ShareAccess::Access keys = AwaitCallInCurrentActor(fileSystem, &ShareTargets::GetShareKeys, entry);

  ShareAccess share;
  share.rootId = entry;
  // Only formats below V6 give a share entry a display name. From V6 on share.name stays unset.
  if (kelsumVersion_ < KelsumVersion::V6) {
    // A repeated grant on the same directory keeps the name it has, so changing the permissions
    // does not rename the share. Without this, the search below would find the share's own name
    // taken and add a suffix.
    const auto same = std::find_if(existing.begin(), existing.end(),
                                   [&](const SharePermissions& held) { return held.fileId == entry; });
    if (same != existing.end()) {
      share.name = same->name;
    } else {
      // The entry's last name, made unique among the principal's share
      // names ignoring case: base, base_1, base_2, ...
      const std::string base = FsUtils::NormalizePath(FsUtils::Path(entryText)).filename().string();
      // An empty file name and "/" both stand for the root, whose share is named "/" without a
      // search for a free name.
      if (base.empty() || base == "/") {
        share.name.emplace(1, '/');
      } else {
        // With "reports" and "Reports_1" already held and the base "Reports", n = 0 and n = 1 both
        // hit a taken name, and n = 2 gives "Reports_2". The loop ends at the first free name; the
        // last one it would try ends in "_99998".
        for (int n = 0; n < kShareNameCandidates && !share.name; ++n) {
          const std::string candidate = n == 0 ? base : base + "_" + std::to_string(n);
          const std::string lowered = Utf8ToLower(candidate);
          const bool taken = std::any_of(existing.begin(), existing.end(), [&](const SharePermissions& held) {
            // An entry without a name can never collide with a candidate.
            return held.name && Utf8ToLower(*held.name) == lowered;
          });
          if (!taken) {
            share.name = candidate;
          }
        }
        // Reached without a name only if each of the candidates was taken. Nothing has been
        // announced or written yet, so the grant can still be dropped.
        if (!share.name) {
          ORVIK_THROW(
              UserException("Duplicate share name detected! Could not auto-rename the new share's "
                            "display name. Operation aborted."));
        }
      }
    }
  }
  share.access.fwdKey = keys.fwdKey;
  share.access.bwdKey = keys.bwdKey;
  share.access.permissions = permissions;

  try {
    // The file system hears of the share before it is committed. If it no longer knows the
    // directory it throws InvalidKeyException, and no entry for a vanished directory is written.
    AwaitCallInCurrentActor(fileSystem, &ShareTargets::ShareGranted, entry, id);
  } catch (const InvalidKeyException&) {
    ORVIK_THROW(UserException("File not found! Trying to share a file/directory which does not exist!"));
  }
  // Armed, the file system has heard of a share that is never written.
  ORVIK_DEBUG_POINT("FalseShareHint.GrantAccess");
  const std::shared_ptr<TupleWriteBatch> batch = keyStore_->CreateWriteBatch();
  accessManager_->PutAccessEntry(id, share, batch);
  keyStore_->Commit(batch);
  // The level is checked first so that the text is not put together when nobody will read it.
  if (LogEnabled(LogLevel::kDebug)) {
    const std::string target =
        share.name ? "'" + entryText + "' with share name '" + *share.name + "'" : "'" + entryText + "'";
    ORVIK_LOG_DEBUG(GetHost()->GetLogger(), "Access '" << permissions.ToString() << "' granted to '"
                                                       << DescribePrincipalKey(principal) << "' for " << target
                                                       << ".");
  }
}

// The order is the reverse of GrantAccess: the entry is deleted and committed first, and the file
// system is told afterwards, so it does not hear of a revocation that failed to be stored.
void UserSessionActor::RevokeAccess(const PrincipalKey& principal, const std::string& path) {
  // A revocation always tells the file system; without one attached nothing
  // else is looked at.
  const ActorRef fileSystem = GetFileSystem();
  ProtectRootUser(principal);
  // Deleting an entry reads nothing sealed, so without this check anybody
  // could take anybody's access away.
  static_cast<void>(GetMasterKey());
  const PrincipalId id = principalManager_->GetPrincipalId(principal);
  const FileId entry = AwaitCallInCurrentActor(fileSystem, &ShareTargets::GetEntryId, path);
  const std::shared_ptr<TupleWriteBatch> batch = keyStore_->CreateWriteBatch();
  accessManager_->RevokeAccessInternal(id, entry, batch);
  keyStore_->Commit(batch);
  // Armed, the entry is gone but the file system is never told.
  ORVIK_DEBUG_POINT("FalseShareHint.RevokeAccess");
  // Read after the commit, so the principal just removed is no longer counted. An empty list
  // therefore means that the last holder is gone, which the call below passes on.
  const ShareInfo remaining = accessManager_->GetShareInfo(entry);
  try {
    // The revocation is already committed at this point. A UserException from here concerns only
    // the notice to the file system and does not bring the entry back.
    AwaitCallInCurrentActor(fileSystem, &ShareTargets::ShareRevoked, entry, id, remaining.principals.empty());
  } catch (const InvalidKeyException&) {
    ORVIK_THROW(UserException("File not found! Trying to share a file/directory which does not exist!"));
  }
  if (LogEnabled(LogLevel::kDebug)) {
    ORVIK_LOG_DEBUG(GetHost()->GetLogger(),
                    "Access revoked from '" << DescribePrincipalKey(principal) << "' for '" << path << "'.");
  }
}

ShareInfo UserSessionActor::GetShareInfo(const std::string& path) {
  // The root needs no file system to be named.
  const FileId entry = path.empty() || path == "/"
                           ? FileId::Root()
                           : AwaitCallInCurrentActor(GetFileSystem(), &ShareTargets::GetEntryId, path);
  ShareInfo info = accessManager_->GetShareInfo(entry);
  // The result carries the path as the caller wrote it, except that an empty one becomes "/".
  info.path = path.empty() ? std::string(1, '/') : path;
  for (SharePrincipalAccess& held : info.principals) {
    // The access manager knows holders only by id, so name, provider and type are filled in here.
    // An exception from the lookup ends the call, where ListShareInfo would leave the holder out.
    const PrincipalKey key = principalManager_->GetPrincipal(held.principalId);
    held.principalName = key.name;
    held.provider = key.provider;
    held.type = key.type;
  }
  SortPrincipals(info);
  return info;
}

// Works in three passes: it looks up the holders, then names each share and filters its holders,
// and, unless `raw` is set, adds the administrators to the root share. `raw` keeps the stored
// entries, administrators' entries included.
std::vector<ShareInfo> UserSessionActor::ListShareInfo(bool raw) {
  std::vector<ShareInfo> shares = accessManager_->ListShareInfo();
  // Each principal once, with its administrator flag; one that cannot be
  // looked up is left out of every share.
  std::map<PrincipalId, PrincipalRecord> principals;
  std::vector<PrincipalId> unresolved;
  for (const ShareInfo& share : shares) {
    for (const SharePrincipalAccess& held : share.principals) {
      // Failed lookups are remembered like successful ones, so a principal that holds many shares
      // is asked for once and logged at most once.
      if (principals.count(held.principalId) != 0 ||
          std::find(unresolved.begin(), unresolved.end(), held.principalId) != unresolved.end()) {
        continue;
      }
      try {
        // GetPrincipalInfoById asks for the master key before it reads anything, so the lookups
        // fail for a caller who holds none.
        principals.emplace(held.principalId, GetPrincipalInfoById(held.principalId).record);
      } catch (const std::exception& error) {
        unresolved.push_back(held.principalId);
        if (LogEnabled(LogLevel::kDebug)) {
          ORVIK_LOG_DEBUG(GetHost()->GetLogger(), "Unable to retrieve principal with id "
                                                      << boost::uuids::to_string(held.principalId) << ": "
                                                      << error.what());
        }
      }
    }
  }
  const ActorRef fileSystem = GetFileSystem();
  std::vector<ShareInfo> listed;
  for (ShareInfo& share : shares) {
    try {
      // A share whose path cannot be found is left out with a warning, and the others are still
      // listed.
      share.path = AwaitCallInCurrentActor(fileSystem, &ShareTargets::GetEntryPath, share.fileId);
    } catch (const std::exception& error) {
      ORVIK_LOG_WARNING(GetHost()->GetLogger(),
                        "Leaving out the share " << share.fileId.ToString() << ": " << error.what());
      continue;
    }
    // The file system may give the root an empty path. Written as "/", it looks the same to the
    // caller as the root share added below.
    if (share.path.empty()) {
      share.path.assign(1, '/');
    }
    std::vector<SharePrincipalAccess> kept;
    for (SharePrincipalAccess& held : share.principals) {
      const auto found = principals.find(held.principalId);
      // Without `raw`, administrators are dropped from the individual shares because they are
      // listed on the root share below. Otherwise one with an entry of its own could appear twice.
      if (found == principals.end() || (!raw && found->second.isAdmin)) {
        continue;
      }
      held.principalName = found->second.name;
      held.provider = found->second.provider;
      held.type = found->second.type;
      kept.push_back(std::move(held));
    }
    // A share can lose its last holder in the filter above: one held only by an administrator
    // appears with `raw` and is gone without it.
    if (kept.empty()) {
      continue;
    }
    // The kept holders were moved out of share.principals, so the old vector has to be replaced
    // before anything reads it again.
    share.principals = std::move(kept);
    SortPrincipals(share);
    listed.push_back(std::move(share));
  }
  if (raw) {
    return listed;
  }
  // Administrators reach the whole kelsum: they are listed on the root
  // share, in listing order.
  std::vector<PrincipalRecord> administrators;
  for (const PrincipalInfo& user : ListUsers()) {
    // The root user is an administrator by nature and cannot be changed, so it is not shown as a
    // holder.
    if (user.record.isAdmin && !IsRootUser(user.record)) {
      administrators.push_back(user.record);
    }
  }
  if (administrators.empty()) {
    return listed;
  }
  auto root = std::find_if(listed.begin(), listed.end(),
                           [](const ShareInfo& share) { return share.path.empty() || share.path == "/"; });
  // The root share may be absent because nobody holds an entry on it, or because its only holders
  // were administrators and the filter dropped it. A new one is then added at the end of the list.
  if (root == listed.end()) {
    ShareInfo share;
    share.fileId = FileId::Root();
    share.path.assign(1, '/');
    listed.push_back(std::move(share));
    // push_back may move the vector's storage and make `root` invalid, so the iterator is taken
    // anew.
    root = listed.end() - 1;
  }
  for (const PrincipalRecord& administrator : administrators) {
    SharePrincipalAccess held;
    held.principalId = administrator.id;
    held.principalName = administrator.name;
    held.provider = administrator.provider;
    held.type = administrator.type;
    // Follows the naming in GrantAccess: below V6 the root share is called "/", and from V6 on
    // there is no name.
    if (kelsumVersion_ < KelsumVersion::V6) {
      held.name.emplace(1, '/');
    }
    held.permissions = Permissions(Permission::Full);
    root->principals.push_back(std::move(held));
  }
  return listed;
}

void UserSessionActor::RevokeAccessEntries(const FileId& fileId,
                                           const std::optional<std::vector<PrincipalId>>& principals) {
  // A null pointer stands for no list given, and a list that is present but empty stays a non-null
  // empty vector. The access manager can thus tell the two cases apart.
  std::unique_ptr<std::vector<PrincipalId>> listed;
  if (principals) {
    listed = std::make_unique<std::vector<PrincipalId>>(*principals);
  }
  accessManager_->UpdateAccessEntries(fileId, std::move(listed));
}

// ---- Remote updates -----------------------------------------------------------

void UserSessionActor::OnRemoteUpdates(MetaStoreTransaction transaction) {
  // Every update of the batch is handled, whatever an earlier one met: a
  // rename or a deletion after an update the user may not read must still
  // reach the session. The first failure is passed on at the end.
  // Once the user's own deletion is handled, the rest of the batch about
  // that user (its memberships and login items, gone with it) is no change
  // of a user that is still there: looking the user up would only fail.
  std::exception_ptr first;
  // Set once the logged-in user's deletion has been handled. In a batch that deletes user A, then
  // a membership of A, then changes user B, the first update sets it, the second is skipped, and
  // the third is still handled.
  std::optional<PrincipalId> deleted;
  for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : transaction) {
    if (deleted && IsUpdateOfPrincipal(update->key, *deleted)) {
      continue;
    }
    try {
      if (ApplyRemoteUpdate(update)) {
        deleted = keyValueHelper_->GetKeyField2(update->key);
      }
    } catch (const std::exception& error) {
      ORVIK_LOG_WARNING(GetHost()->GetLogger(), "Failed to handle a remote update: " << error.what());
      // Only the earliest failure is kept; later ones are just logged. Timeouts and transport
      // failures do not arrive here, since ApplyRemoteUpdate schedules its own retry for them.
      if (!first) {
        first = std::current_exception();
      }
    }
  }
  if (first) {
    std::rethrow_exception(first);
  }
}

bool UserSessionActor::IsUpdateOfPrincipal(const ConstTuple& key, const PrincipalId& id) const {
  // A shorter key has no field for a principal id that could be compared.
  if (key.Size() < 3 || keyValueHelper_->GetKeyArea(key) != kPrincipalArea) {
    return false;
  }
  // Access entries are recognised before the kind is looked at, because their principal is read by
  // AccessKvHelper and not from the field the other records use.
  if (IsAccessEntryKey(kelsumVersion_, key)) {
    return AccessKvHelper::ReadKeyPrincipal(key) == id;
  }
  switch (static_cast<PrincipalRecordKind>(keyValueHelper_->GetKeyKind(key))) {
    case PrincipalRecordKind::Principal:
    case PrincipalRecordKind::Membership:
    case PrincipalRecordKind::LoginItem:
      return keyValueHelper_->GetKeyField2(key) == id;
    default:
      return false;
  }
}

void UserSessionActor::LoadCurrentUserKey(LoggedInUser& user, const ConstTuple& record) const {
  auto* crypto = dynamic_cast<Auth::UserCryptoConfig*>(user.crypto.get());
  // A pair that is already loaded is never replaced here, so repeated updates of the user's record
  // do nothing.
  if (crypto == nullptr || crypto->HasUserKeyPair() || !keyValueHelper_->HasCrypto(record)) {
    return;
  }
  // Only a single-sign-on user logs in without a pair of its own; the pair
  // it is given is kept for the kelsum's single-sign-on key pair, which the
  // user holds.
  const PrincipalCryptoData data = keyValueHelper_->GetPrincipalCryptoData(record);
  // A record can carry crypto data without a protected key pair, and then there is nothing to
  // open.
  if (data.protectedTuple.DataSize() == 0) {
    return;
  }
  crypto->SetUserKeyFromTuple(data.protectedTuple, kelsumVersion_);
}

void UserSessionActor::HandleRemoteUpdate(const std::shared_ptr<MetaStoreRemoteUpdate>& update) {
  // The retry of a failed update arrives here as a message of its own. There is no batch whose
  // remaining updates could be skipped, so the result is not used.
  ApplyRemoteUpdate(update);
}

// The handlers are only defined at the top. Control starts in the try block near the end, which
// picks one by the area and kind of the update's key.
bool UserSessionActor::ApplyRemoteUpdate(const std::shared_ptr<MetaStoreRemoteUpdate>& update) {
  // The share list the user reaches now, handed to the file system.
  const auto refreshShares = [this] { sessionHelper_->NotifyAccessChange(ListShares()); };

  const auto handleShareUpdate = [&](const PrincipalId& id) {
    // The calls below may wait while other messages of the actor run. The mutex keeps this handler
    // and handleCurrentUserChanged from interleaving during such a wait.
    updateMutex_->Lock();
    try {
      // The user's own id is compared first, which spares reading the groups. An entry of any
      // other principal matters only if that principal is one of the user's groups.
      bool concerned = id == GetCurrentUser()->id;
      if (!concerned) {
        const CommonPrincipalManager::PrincipalIds groups = principalManager_->GetCurrentUserGroupIds();
        concerned = std::find(groups.begin(), groups.end(), id) != groups.end();
      }
      if (concerned) {
        refreshShares();
      }
    } catch (...) {
      // There is no scope guard, so each way out has to unlock. If this one did not, the next
      // update would wait for the mutex forever.
      updateMutex_->Unlock();
      throw;
    }
    updateMutex_->Unlock();
  };

  const auto handleKeyRecordUpdate = [&] {
    // A deletion of the record, or a Put without a value, leaves the key that is loaded now in
    // place.
    if (update->operation != UpdateOperation::Put || !update->value) {
      return;
    }
    // The single-sign-on key pair is stored under the master key: a user who
    // holds none has nothing to load.
    const SecureString masterKey = principalManager_->GetMasterKey();
    if (masterKey.empty()) {
      return;
    }
    const std::shared_ptr<LoggedInUser> user = GetCurrentUser();
    auto* crypto = dynamic_cast<Auth::UserCryptoConfig*>(user->crypto.get());
    if (crypto == nullptr) {
      return;
    }
    KeyEnvelope envelope = keyValueHelper_->GetSsoKeyRecordEnvelope(*update->value);
    EncryptedBlob encrypted;
    // The envelope's payload becomes the encrypted data and its descriptor the IV, the form
    // SetConfigKey opens with the master key.
    encrypted.data = std::move(envelope.payload);
    encrypted.iv = std::move(envelope.descriptor);
    crypto->SetConfigKey(masterKey, encrypted, kelsumVersion_);
  };

  const auto handleCurrentUserChanged = [&] {
    updateMutex_->Lock();
    try {
      const std::shared_ptr<LoggedInUser> user = GetCurrentUser();
      const Tuple record = principalManager_->LoadCurrentUserRecord();
      const std::string name = keyValueHelper_->GetPrincipalKey(record).name;
      // RenameCurrentUser sets the session's name itself, so when that change comes back as an
      // update the names already match and no notice about an administrator is written.
      if (name != user->name) {
        user->name = name;
        LogNotice("The current user was renamed to " + name + " by an administrator!");
      }
      // Has to come before the share list is refreshed: ListShares uses the user's own pair only
      // if it is loaded.
      LoadCurrentUserKey(*user, record);
      const bool administrator = EvaluateAdminStatus();
      if (administrator != isAdmin_) {
        // Stored before the handlers run, so a second update with the same status finds no
        // difference and does not tell them again.
        isAdmin_ = administrator;
        LogNotice(administrator ? "The current user was promoted to an administrator!"
                                : "The current user was demoted to a regular user!");
        // A copy: a handler may subscribe or unsubscribe while the others run.
        const std::deque<std::shared_ptr<EventHandlerBase<bool>>> observers = adminStatusObservers_;
        // The handlers run with updateMutex_ held, so a handler must not wait for another remote
        // update to be handled.
        for (const std::shared_ptr<EventHandlerBase<bool>>& observer : observers) {
          observer->Handle(administrator);
        }
      }
    } catch (...) {
      updateMutex_->Unlock();
      throw;
    }
    updateMutex_->Unlock();
  };

  const auto handlePrincipalUpdate = [&] {
    const bool loginItem = keyValueHelper_->IsLoginItemKey(update->key);
    const unsigned concern = principalManager_->OnPrincipalChanged(loginItem, update->key);
    // Zero means that neither the user nor its shares are touched. One leads to the checks of the
    // user itself, and any other value only refreshes the share list.
    if (concern == 0) {
      return false;
    }
    // Only the deletion of the principal record counts as the user's deletion. When a login item
    // is deleted, the user is still there and is brought up to date below.
    if (concern == 1 && update->operation == UpdateOperation::Delete &&
        keyValueHelper_->IsPrincipalKey(update->key)) {
      LogNotice("The current user was deleted by an administrator!");
      const std::deque<std::shared_ptr<EventHandlerBase<>>> observers = deletionObservers_;
      for (const std::shared_ptr<EventHandlerBase<>>& observer : observers) {
        observer->Handle();
      }
      // Tells OnRemoteUpdates to skip the rest of the batch about this user. The share list is not
      // refreshed, as the user no longer has one.
      return true;
    }
    if (concern == 1) {
      handleCurrentUserChanged();
    }
    // Comes after handleCurrentUserChanged, so the list is built with the new administrator status
    // and key pair. A promoted user is thus handed the root share.
    refreshShares();
    return false;
  };

  int64_t retryMs = 0;
  std::string failure;
  try {
    if (currentUser_ == nullptr) {
      return false;  // nobody to bring up to date
    }
    const ConstTuple& key = update->key;
    // Two fields are enough here, the area and the kind. Keys outside the principal area do not
    // concern the session.
    if (key.Size() < 2 || keyValueHelper_->GetKeyArea(key) != kPrincipalArea) {
      return false;
    }
    // Must stay ahead of the switch: how an access entry's key looks depends on the kelsum's
    // version, and its principal is read in a different way.
    if (IsAccessEntryKey(kelsumVersion_, key)) {
      handleShareUpdate(AccessKvHelper::ReadKeyPrincipal(key));
      return false;
    }
    switch (static_cast<PrincipalRecordKind>(keyValueHelper_->GetKeyKind(key))) {
      case PrincipalRecordKind::SsoKeyRecord:
        handleKeyRecordUpdate();
        return false;
      case PrincipalRecordKind::Principal:
      case PrincipalRecordKind::Membership:
      case PrincipalRecordKind::LoginItem:
        return handlePrincipalUpdate();
      default:
        return false;
    }
  } catch (const TimeoutException& error) {
    // Only timeouts and transport failures are tried again, each after its own delay. Any other
    // exception leaves the method and reaches the caller.
    retryMs = kRemoteUpdateRetryAfterTimeoutMs;
    failure = GetOriginalExceptionMessage(error);
  } catch (const TransportException& error) {
    retryMs = kRemoteUpdateRetryAfterTransportMs;
    failure = GetOriginalExceptionMessage(error);
  }
  // Each path through the try block returns, so this point is reached only from one of the two
  // handlers above, with `retryMs` and `failure` set.
  ORVIK_LOG_WARNING(GetHost()->GetLogger(), "Failed to handle a remote update due to: " << failure);
  // Nobody awaits the retry: the update comes back as an ordinary message
  // after whatever arrived meanwhile.
  const ActorRef self = Self();
  SendDelayed(
      retryMs, self,
      std::make_unique<Query<void>>(
          GetSelf(),
          actor_call_detail::MakeCallMessage(GetCurrentPriority(), &UserSessionInternal::HandleRemoteUpdate, update),
          Promise<void>::Create(self)));
  // The update counts as neither a failure nor a deletion for now, so OnRemoteUpdates goes on with
  // the next one while the retry is pending.
  return false;
}

// ---- Principal administration -------------------------------------------------

PrincipalId UserSessionActor::CreateUser(const NewUserRequest& request, const PrincipalProfile& profile) {
  // Creating principals is administration, single sign-on ones included.
  const SecureString masterKey = GetMasterKey();
  // A single-sign-on user is made from its key alone. It has no password here, so the complexity
  // check below does not apply.
  if (IsSso(request.key.provider)) {
    SsoUserParams params;
    params.key = request.key;
    const PrincipalId id = principalManager_->CreateSsoUser(params).id;
    LogNotice("SSO user '" + PrincipalKeyToString(request.key) + "' created");
    return id;
  }
  const std::string provider = Utf8ToLower(request.key.provider);
  // Only passwords of the kelsum's own users are checked, that is with an empty provider or
  // "orvik" in any case.
  if (provider.empty() || provider == "orvik") {
    passwordComplexity_.ValidatePasswordComplexity(request.key.name, request.password);
  }
  UserParams params;
  params.key = request.key;
  params.password = request.password;
  params.configKey = principalManager_->GetConfigKey();
  params.profile = profile;
  const PrincipalId id = principalManager_->CreateUser(masterKey, params).id;
  // A profile that does not say whether a password change is required counts as not requiring one.
  LogNotice("User '" + PrincipalKeyToString(request.key) + "' created" +
            (profile.passwordChangeRequired.value_or(false) ? ", password change on login required." : "."));
  return id;
}

void UserSessionActor::DeleteUser(const PrincipalKey& key) {
  ProtectRootUser(key);
  // A deletion does not use the key itself. The call is made for its exception, which stops a user
  // who holds none before anything is read or written.
  static_cast<void>(GetMasterKey());
  DeletePrincipalWithItsAccess(key, [&] { principalManager_->DeleteUser(key); });
  LogNotice("User '" + PrincipalKeyToString(key) + "' deleted.");
}

void UserSessionActor::DeletePrincipalWithItsAccess(const PrincipalKey& key,
                                                    const std::function<void()>& deletePrincipal) {
  // The id is looked up first, because once the principal is deleted its key no longer leads to
  // one.
  const PrincipalId id = principalManager_->GetPrincipalId(key);
  const std::shared_ptr<TupleWriteBatch> batch = keyStore_->CreateWriteBatch();
  // This only collects the deletions in the batch and returns the directories concerned; nothing
  // is stored until the commit.
  const std::vector<FileId> entries = accessManager_->RevokePrincipalAccess(id, batch);
  // Must come before the commit: if it throws, the batch is dropped and the principal keeps its
  // access entries.
  deletePrincipal();
  keyStore_->Commit(batch);
  for (size_t i = 0; i < entries.size(); ++i) {
    try {
      // The file system is asked for only when there is an entry to report, so a principal that
      // holds none can be deleted while no file system is attached.
      AwaitCallInCurrentActor(GetFileSystem(), &ShareTargets::ShareRevoked, entries[i], id, i + 1 < entries.size());
    } catch (const InvalidKeyException&) {
      // The entry is gone already: nothing to close.
    }
  }
}

PrincipalInfoList UserSessionActor::ListUsers() const { return principalManager_->ListUsers(); }

void UserSessionActor::RenamePrincipal(const PrincipalKey& key, const std::string& newName) {
  ProtectRootUser(key);
  static_cast<void>(GetMasterKey());
  principalManager_->RenamePrincipal(key, newName);
  LogNotice(DescribePrincipalKey(key) + " renamed to " + newName + " by administrator.");
}

void UserSessionActor::UpdatePrincipal(const PrincipalKey& key, const PrincipalProfile& profile) {
  ProtectRootUser(key);
  // The master key is an argument, so it is fetched before the principal manager is called.
  // Without one, the exception comes before the profile is touched.
  principalManager_->SetPrincipalProfile(GetMasterKey(), key, profile);
  LogNotice(DescribePrincipalKey(key) + " updated by administrator.");
}

PrincipalProfile UserSessionActor::GetPrincipalProfile(const PrincipalKey& key) const {
  return principalManager_->GetPrincipalProfile(GetMasterKey(), key);
}

PrincipalInfo UserSessionActor::GetPrincipalInfoById(const PrincipalId& id) const {
  static_cast<void>(GetMasterKey());
  // Goes from the id to the key and from the key to the record. The second part of the
  // PrincipalInfo stays empty; GetPrincipalDetails is the call that has the principal manager fill
  // in the whole.
  return PrincipalInfo{principalManager_->GetPrincipalRecord(principalManager_->GetPrincipal(id)), {}};
}

PrincipalInfo UserSessionActor::GetPrincipalInfo(const PrincipalKey& key) const {
  static_cast<void>(GetMasterKey());
  return PrincipalInfo{principalManager_->GetPrincipalRecord(key), {}};
}

PrincipalInfo UserSessionActor::GetPrincipalDetails(const PrincipalKey& key) const {
  static_cast<void>(GetMasterKey());
  return principalManager_->GetPrincipalInfo(key);
}

void UserSessionActor::ResetPassword(const UserCredentials& credentials, bool changeOnLogin) {
  ProtectRootUser(credentials);
  // The password is checked before the master key is fetched, so a weak one is reported first,
  // whoever calls.
  passwordComplexity_.ValidatePasswordComplexity(credentials.name, credentials.password);
  principalManager_->ResetPassword(GetMasterKey(), credentials, changeOnLogin);
  LogNotice(DescribePrincipalKey(credentials) + "'s password reset by administrator" +
            (changeOnLogin ? ", change on login required." : "."));
}

PrincipalId UserSessionActor::CreateGroup(const PrincipalKey& key, const PrincipalProfile& profile) {
  // Fetched before the branch although the single-sign-on path does not pass it on: creating
  // either kind of group takes an administrator.
  const SecureString masterKey = GetMasterKey();
  GroupParams params;
  params.name = key.name;
  params.provider = key.provider;
  params.profile = profile;
  if (IsSso(key.provider)) {
    const PrincipalId id = principalManager_->CreateSsoGroup(params).id;
    LogNotice("SSO group '" + PrincipalKeyToString(key) + "' created.");
    return id;
  }
  const PrincipalId id = principalManager_->CreateGroup(masterKey, params).id;
  LogNotice("Group '" + PrincipalKeyToString(key) + "' created.");
  return id;
}

void UserSessionActor::DeleteGroup(const PrincipalKey& key) {
  static_cast<void>(GetMasterKey());
  DeletePrincipalWithItsAccess(key, [&] { principalManager_->DeleteGroup(key); });
  LogNotice("Group '" + PrincipalKeyToString(key) + "' deleted.");
}

PrincipalInfoList UserSessionActor::ListGroups() const { return principalManager_->ListGroups(); }

void UserSessionActor::AddUserToGroup(const PrincipalKey& user, const PrincipalKey& group) {
  ProtectRootUser(user);
  const SecureString masterKey = GetMasterKey();
  // The user's provider decides, not the group's. The single-sign-on path works without the master
  // key, but it was fetched above and so the check holds for both.
  if (IsSso(user.provider)) {
    principalManager_->AddSsoUserToGroup(user, group);
  } else {
    principalManager_->AddUserToGroup(masterKey, user, group);
  }
  LogNotice("Added " + DescribePrincipalKey(user) + " to " + DescribePrincipalKey(group));
}

void UserSessionActor::RemoveFromGroup(const PrincipalKey& user, const PrincipalKey& group) {
  ProtectRootUser(user);
  static_cast<void>(GetMasterKey());
  principalManager_->RemoveFromGroup(user, group);
  LogNotice("Removed " + DescribePrincipalKey(user) + " from " + DescribePrincipalKey(group));
}

void UserSessionActor::AddRole(const PrincipalKey& key, const std::string& role) {
  ProtectRootUser(key);
  RequireAdminRole(role);
  // SetAdmin serves both directions: true promotes here, and false demotes in RemoveRole.
  principalManager_->SetAdmin(key, GetMasterKey(), true);
  LogNotice(PrincipalKeyToString(key) + " promoted to an administrator");
}

void UserSessionActor::RemoveRole(const PrincipalKey& key, const std::string& role) {
  ProtectRootUser(key);
  RequireAdminRole(role);
  principalManager_->SetAdmin(key, GetMasterKey(), false);
  LogNotice(PrincipalKeyToString(key) + " demoted to a regular user");
}

void UserSessionActor::RenameCurrentUser(const std::string& newName) {
  const std::shared_ptr<LoggedInUser> user = GetCurrentUser();
  // A copy of the key with the old name, which the notice below still needs after user->name has
  // changed. No master key is asked for, since users may rename themselves.
  const PrincipalKey key = *user;
  ProtectRootUser(key);
  principalManager_->RenamePrincipal(key, newName);
  // Set only after the principal manager has succeeded, so a refused rename leaves the session
  // under its old name.
  user->name = newName;
  LogNotice("Currently logged in user " + DescribePrincipalKey(key) + " renamed to " + newName);
}

void UserSessionActor::UpdateCurrentUser(const PrincipalProfile& profile) {
  // Called only for its exception when nobody is logged in.
  GetCurrentUser();
  principalManager_->SetCurrentUserProfile(profile);
  LogNotice("Current user updated");
}

}  // namespace Auth::V6
