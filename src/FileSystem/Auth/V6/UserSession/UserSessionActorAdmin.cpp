// The session's shares, its administration of principals and its handling
// of remote updates: each operation hands its work to the principal manager
// or the access manager.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/Utf8.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Auth/AccessManager.h"
#include "FileSystem/Auth/V6/ClientPrincipalManagerImpl.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "FileSystem/Auth/V6/UserSession/UserSessionActor.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "Platform/SecretTaking.h"

namespace Auth::V6 {

namespace {

bool IsSso(const std::string& provider) { return Utf8ToLower(provider) == "sso"; }

ShareAccess ToShareAccess(const AccessEntry& entry) {
  ShareAccess share;
  share.rootId = entry.fileId;
  share.name = entry.name;
  share.access.fwdKey = entry.access.fwdKey;
  share.access.bwdKey = entry.access.bwdKey;
  share.access.permissions = entry.access.permissions;
  return share;
}

}  // namespace

void UserSessionActor::ProtectRootUser(const PrincipalKey& key) {
  if (key.type == PrincipalType::User && key.provider.empty() && Utf8ToLower(key.name) == "root") {
    ORVIK_THROW(UserException("It is not allowed to modify the root user."));
  }
}

// ---- Shares -------------------------------------------------------------------

ShareAccessList UserSessionActor::ListShares() const {
  if (IsAdmin()) {
    const PrincipalId rootId = principalManager_->GetRootUserId();
    const AccessEntry root = accessManager_->GetShareAccess(rootId, FileId::Root());
    if (root.fileId != FileId::Root()) {
      ORVIK_THROW(InternalErrorException("Failed to list the user shares. Please contact support."));
    }
    return {ToShareAccess(root)};
  }
  const std::shared_ptr<LoggedInUser> user = GetCurrentUser();
  std::vector<std::unique_ptr<RSACryptoHelper>> held;
  PrincipalCryptoRefs principals;
  const auto* crypto = dynamic_cast<const Auth::UserCryptoConfig*>(user->crypto.get());
  if (crypto != nullptr) {
    KeyPairText pair = crypto->ExportUserKeyPair();
    held.push_back(CreateRSACryptoHelperFromPrivateKey(pair.second, kelsumVersion_));
    static_cast<void>(TakeSecret(std::move(pair.second)));
    principals.emplace_back(user->id, held.back().get());
    for (const GroupKey& group : principalManager_->GetGroupKeys()) {
      held.push_back(CreateRSACryptoHelperFromPrivateKey(std::string(group.second.data(), group.second.size()),
                                                         kelsumVersion_));
      principals.emplace_back(group.first, held.back().get());
    }
  }
  return MergePrincipalsAccess(principals, *accessManager_);
}

void UserSessionActor::GrantAccess(const PrincipalKey& principal, const std::string& path,
                                   const Permissions& permissions) {
  if (path != "/") {
    GetFileSystem();
    ORVIK_THROW(InvalidArgumentException("Can share only directories!"));
  }
  const PrincipalId id = principalManager_->GetPrincipalId(principal);
  const AccessEntry root = accessManager_->GetShareAccess(principalManager_->GetRootUserId(), FileId::Root());
  ShareAccess share = ToShareAccess(root);
  share.access.permissions = permissions;
  accessManager_->PutAccessEntry(id, share, nullptr);
}

void UserSessionActor::RevokeAccess(const PrincipalKey& principal, const std::string& path) {
  if (path != "/") {
    GetFileSystem();
  }
  accessManager_->RevokeAccess(principalManager_->GetPrincipalId(principal), FileId::Root(), nullptr);
}

ShareInfo UserSessionActor::GetShareInfo(const std::string& path) {
  if (!path.empty() && path != "/") {
    GetFileSystem();
  }
  ShareInfo info = accessManager_->GetShareInfo(FileId::Root());
  info.path.assign(1, '/');
  return info;
}

std::vector<ShareInfo> UserSessionActor::ListShareInfo(bool) { return accessManager_->ListShareInfo(); }

void UserSessionActor::RevokeAccessEntries(const FileId& fileId,
                                           const std::optional<std::vector<PrincipalId>>& principals) {
  std::unique_ptr<std::vector<PrincipalId>> listed;
  if (principals) {
    listed = std::make_unique<std::vector<PrincipalId>>(*principals);
  }
  accessManager_->UpdateAccessEntries(fileId, std::move(listed));
}

// ---- Remote updates -----------------------------------------------------------

void UserSessionActor::OnRemoteUpdates(MetaStoreTransaction transaction) {
  for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : transaction) {
    HandleRemoteUpdate(update);
  }
}

void UserSessionActor::HandleRemoteUpdate(const std::shared_ptr<MetaStoreRemoteUpdate>& update) {
  if (currentUser_ == nullptr) {
    return;
  }
  principalManager_->OnPrincipalChanged(keyValueHelper_->IsLoginItemKey(update->key), update->key);
}

// ---- Principal administration -------------------------------------------------

PrincipalId UserSessionActor::CreateUser(const NewUserRequest& request, const PrincipalProfile& profile) {
  if (IsSso(request.key.provider)) {
    SsoUserParams params;
    params.key = request.key;
    return principalManager_->CreateSsoUser(params).id;
  }
  UserParams params;
  params.key = request.key;
  params.password = request.password;
  params.configKey = principalManager_->GetConfigKey();
  params.profile = profile;
  return principalManager_->CreateUser(GetMasterKey(), params).id;
}

void UserSessionActor::DeleteUser(const PrincipalKey& key) { principalManager_->DeleteUser(key); }

PrincipalInfoList UserSessionActor::ListUsers() const { return principalManager_->ListUsers(); }

void UserSessionActor::RenamePrincipal(const PrincipalKey& key, const std::string& newName) {
  principalManager_->RenamePrincipal(key, newName);
}

void UserSessionActor::UpdatePrincipal(const PrincipalKey& key, const PrincipalProfile& profile) {
  principalManager_->SetPrincipalProfile(GetMasterKey(), key, profile);
}

PrincipalProfile UserSessionActor::GetPrincipalProfile(const PrincipalKey& key) const {
  return principalManager_->GetPrincipalProfile(GetMasterKey(), key);
}

PrincipalInfo UserSessionActor::GetPrincipalInfoById(const PrincipalId& id) const {
  return principalManager_->GetPrincipalInfo(principalManager_->GetPrincipal(id));
}

PrincipalInfo UserSessionActor::GetPrincipalInfo(const PrincipalKey& key) const {
  return principalManager_->GetPrincipalInfo(key);
}

PrincipalInfo UserSessionActor::GetPrincipalDetails(const PrincipalKey& key) const {
  return principalManager_->GetPrincipalInfo(key);
}

void UserSessionActor::ResetPassword(const UserCredentials& credentials, bool changeOnLogin) {
  principalManager_->ResetPassword(GetMasterKey(), credentials, changeOnLogin);
}

PrincipalId UserSessionActor::CreateGroup(const PrincipalKey& key, const PrincipalProfile& profile) {
  GroupParams params;
  params.name = key.name;
  params.provider = key.provider;
  params.profile = profile;
  if (IsSso(key.provider)) {
    return principalManager_->CreateSsoGroup(params).id;
  }
  return principalManager_->CreateGroup(GetMasterKey(), params).id;
}

void UserSessionActor::DeleteGroup(const PrincipalKey& key) { principalManager_->DeleteGroup(key); }

PrincipalInfoList UserSessionActor::ListGroups() const { return principalManager_->ListGroups(); }

void UserSessionActor::AddUserToGroup(const PrincipalKey& user, const PrincipalKey& group) {
  if (IsSso(user.provider)) {
    principalManager_->AddSsoUserToGroup(user, group);
    return;
  }
  principalManager_->AddUserToGroup(GetMasterKey(), user, group);
}

void UserSessionActor::RemoveFromGroup(const PrincipalKey& user, const PrincipalKey& group) {
  principalManager_->RemoveFromGroup(user, group);
}

void UserSessionActor::AddRole(const PrincipalKey& key, const std::string&) {
  principalManager_->SetAdmin(key, GetMasterKey(), true);
}

void UserSessionActor::RemoveRole(const PrincipalKey& key, const std::string&) {
  principalManager_->SetAdmin(key, GetMasterKey(), false);
}

void UserSessionActor::RenameCurrentUser(const std::string& newName) {
  const std::shared_ptr<LoggedInUser> user = GetCurrentUser();
  const PrincipalKey key = *user;
  principalManager_->RenamePrincipal(key, newName);
  user->name = newName;
}

void UserSessionActor::UpdateCurrentUser(const PrincipalProfile& profile) {
  principalManager_->SetCurrentUserProfile(profile);
}

}  // namespace Auth::V6
