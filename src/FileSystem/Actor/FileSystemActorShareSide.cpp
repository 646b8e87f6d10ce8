// What follows the user's shares (the shares handler, which reacts to new
// access rights and to remote moves and deletions of shared directories) and
// the provider of entries' metadata templates: built with the actor. Also
// what a user session below format 7 asks when it grants or revokes a share.
#include "FileSystem/Actor/FileSystemActor.h"

#include <string>
#include <utility>
#include <vector>

#include "Common/Kelsum/KelsumCapabilities.h"
#include "FileSystem/Actor/ActorRelays.h"
#include "FileSystem/Client/Audit/AuditDirCreator.h"
#include "FileSystem/Client/FileMetadataTemplate/ProviderCommon.h"
#include "FileSystem/Client/PathManager.h"
#include "FileSystem/Client/PathResolver.h"
#include "FileSystem/Client/SharesNotificationHandler.h"
#include "FileSystem/Pinning/PinningManager.h"
#include "Metadata/FsCryptoContext.h"

void FileSystemActor::BuildShareAndTemplateSide() {
  KelsumVersion version = GetKelsumContext().GetKelsumVersion();
  sharesChangeRelay_ = std::make_unique<SharesChangeRelay>([this] { pinningManager_->OnSharesChanged(); });
  SharesNotificationHandlerParams shares;
  shares.paths = pathManager_.get();
  shares.pinning = sharesChangeRelay_.get();
  shares.host = hostOS_;
  shares.owner = this;
  shares.rootPoint = &sharesRootPoint_;
  shares.listChildNames = [this](const Path& directory) {
    std::vector<std::string> names;
    for (const FsEntry& entry : ReadDir(directory)) {
      names.push_back(entry.name);
    }
    return names;
  };
  sharesHandler_ = MakeSharesNotificationHandler(shares, version);

  templateMetadata_ = std::make_unique<FileMetadataRelay>(
      [this](const FileId& file, FileMetadata& out) { return GetFileMetadata(file, &out); });
  FileMetadataTemplateProviderCommon::Params templates;
  templates.fileMetadata = templateMetadata_.get();
  templates.crypto = cryptoContext_.get();
  templates.attributes = attributeManager_.get();
  templates.layouts = layoutManager_.get();
  templates.manager = fsManager_.get();
  templates.paths = pathManager_.get();
  templates.context = metaStore_;
  templates.snapshotId = snapshotId_;
  templateProvider_ = MakeFileMetadataTemplateProvider(templates, version);
}

ShareAccessList FileSystemActor::WithAuditShare(const ShareAccessList& shares) const {
  ShareAccess::Access audit;
  audit.fwdKey = SecureString(SecureBasicString(auditDirKey_.begin(), auditDirKey_.end()));
  if (auditDirSecondKey_.has_value()) {
    audit.bwdKey = SecureString(SecureBasicString(auditDirSecondKey_->begin(), auditDirSecondKey_->end()));
  }
  return AddAuditShare(logger_, audit, shares);
}

// A path names the entry the user sees there, as any other lookup of the
// actor does, but never the root in place of a missing root point: that
// stand-in serves the host's mount, and a share granted on it would reach
// the whole kelsum.
FileId FileSystemActor::GetEntryId(const std::string& path) {
  return pathManager_->GetEntry(Path(path), kQueryPathNone).fileId;
}

std::string FileSystemActor::GetEntryPath(const FileId& id) {
  return pathManager_->GetEntryFullPath(id).generic_string();
}

bool FileSystemActor::IsDirectory(const std::string& path) {
  return pathManager_->GetEntry(Path(path), kQueryPathNone).type == FsEntry::Type::Dir;
}

ShareAccess::Access FileSystemActor::GetShareKeys(const FileId& id) {
  // The keys only: what the user holds on the entry is no part of a share
  // granted to someone else.
  ShareAccess::Access held = GetAccessData(id);
  ShareAccess::Access keys;
  keys.fwdKey = std::move(held.fwdKey);
  keys.bwdKey = std::move(held.bwdKey);
  // From format 6 on the name in an entry's parent link is sealed under the
  // entry's backward key, which the access data holds only when the chain
  // met it already: without it the principal could not place the share in
  // its tree.
  if (GetKelsumContext().GetKelsumVersion() >= KelsumVersion::V6 && (!keys.bwdKey || keys.bwdKey->empty())) {
    keys.bwdKey = cryptoContext_->GetBwdCryptoKey(LinkId(id), FsEntryHints{});
  }
  return keys;
}
