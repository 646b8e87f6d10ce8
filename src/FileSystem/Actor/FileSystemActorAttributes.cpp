// Attributes, ownership, modes and times. Each operation resolves its entry,
// checks the caller's right and hands the work to the component that keeps
// the data: the attribute manager for extended attributes, the platform
// helper (over reserved attributes) for Unix owner and mode, the file store
// for the update time.
#include "FileSystem/Actor/FileSystemActor.h"

#include <utility>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "FileStore/FileStoreBase.h"
#include "FileSystem/Client/FileSystemHelper.h"
#include "FileSystem/Client/PathManager.h"
#include "FileSystem/Client/PathResolver.h"
#include "Metadata/DataStream/DataStreamHandlers.h"
#include "Metadata/FileAttributeManager.h"
#include "Platform/Unix/UnixFsPlatformHelper.h"

namespace {

/// The reserved attributes of the platform helper, kept by the actor's
/// attribute manager like any other attribute of the entry.
class ManagedReservedAttributes final : public ReservedAttributeStore {
 public:
  explicit ManagedReservedAttributes(const FileAttributeManager& attributes) : attributes_(attributes) {}

  bool GetAttribute(const FileId& linkId, const FileId& fileId, const std::string& name,
                    MutableBuffer* value) override {
    // The store interface names links as FileId while the manager wants a LinkId, so each call
    // here converts the link back. The file id passes through unchanged.
    return attributes_.GetAttribute(LinkId(linkId), fileId, GetAttrParams{name, 0, 0}, value);
  }
  void SetAttribute(const FileId& linkId, const FileId& fileId, const std::string& name, int32_t visibility,
                    const MemRange& value) override {
    // No path is known at this level, so the hints stay empty, unlike in
    // FileSystemActor::SetAttribute, which fills in the path.
    attributes_.SetAttribute(LinkId(linkId), fileId, SetAttrParams{name, visibility, 0, 0}, value,
                             SetAttributeHints{});
  }
  void RemoveAttribute(const FileId& fileId, const std::string& name) override {
    attributes_.RemoveAttribute(fileId, name);
  }

 private:
  const FileAttributeManager& attributes_;  // the actor's; outlives this store
};

}  // namespace

// Builds the chain from the bottom up, since each part points at the one before: the store keeps a
// reference to the manager, and the platform helper gets a bare pointer to the store.
// attributeHelper_ is dereferenced here and so must be set before this call.
void FileSystemActor::BuildAttributeSide() {
  attributeManager_ = std::make_unique<FileAttributeManager>(
      *this, std::make_unique<DefaultSystemVisibilityProvider>(), *attributeHelper_,
      std::make_unique<NullDataStreamReader>(), std::make_unique<NullDataStreamWriter>(), params_.nodeNumber);
  reservedAttributes_ = std::make_unique<ManagedReservedAttributes>(*attributeManager_);
  // Ownership stays with reservedAttributes_, so replacing or resetting that member means
  // rebuilding the helper as well.
  platformHelper_ = std::make_unique<UnixFsPlatformHelper>(reservedAttributes_.get());
}

// The lookup comes first because the right is checked on the link it finds, so a path that can't
// be resolved fails before any question of rights. The check returns nothing that is used here: a
// refusal reaches the caller as an exception. The entry returned carries both ids, the link for
// rights and keys, the file id for the data.
FsEntry FileSystemActor::ResolveChecked(const Path& path, Permission right) {
  FsEntry entry = pathManager_->GetEntry(path, kQueryPathNone);
  fsHelper_->CheckPermissions(entry.linkId, Permissions(right));
  return entry;
}

SecureString FileSystemActor::FileKeyOf(const LinkId& link) const { return fsHelper_->GetAccessData(link).fwdKey; }

// ---- Extended attributes --------------------------------------------------------------------------

ListAttrResult FileSystemActor::ListAttributes(const Path& path) {
  ORVIK_PROFILE_FUNCTION();
  // Resolved outside the try, so only an InvalidKeyException from the attribute manager is turned
  // into InvalidPathException; one thrown by the lookup or the rights check would pass through as
  // it is.
  const FsEntry entry = ResolveChecked(path, Permission::Read);
  try {
    return attributeManager_->ListAttributes(entry.fileId);
  } catch (const InvalidKeyException&) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), path);
  }
}

// Nothing is looked up here: the right is checked on the context's link and the list is read by
// its file id, so the caller must pass two ids of the same entry. With no path to report, an
// InvalidKeyException is passed on unchanged.
ListAttrResult FileSystemActor::ListAttributesById(const FileContext& context) {
  ORVIK_PROFILE_FUNCTION();
  fsHelper_->CheckPermissions(context.linkId, Permissions(Permission::Read));
  return attributeManager_->ListAttributes(context.fileId);
}

GetAttrOutcome FileSystemActor::GetAttribute(const Path& path, const GetAttrParams& params, MutableBuffer* value) {
  ORVIK_PROFILE_FUNCTION();
  const FsEntry entry = ResolveChecked(path, Permission::Read);
  try {
    // The file id goes back with the manager's result, so a caller that came by path also learns
    // which entry answered.
    return GetAttrOutcome{entry.fileId, attributeManager_->GetAttribute(entry.linkId, entry.fileId, params, value)};
  } catch (const InvalidKeyException&) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), path);
  }
}

SetAttrResult FileSystemActor::SetAttribute(const Path& path, const SetAttrParams& params, const MemRange& value) {
  ORVIK_PROFILE_FUNCTION();
  // Recorded before the entry is resolved, so an attempt that is then refused counts as activity
  // too. The calls that only read or validate don't record any.
  RecordUserActivity();
  const FsEntry entry = ResolveChecked(path, Permission::Write);
  SetAttributeHints hints;
  hints.path = path.generic_string();
  try {
    return attributeManager_->SetAttribute(entry.linkId, entry.fileId, params, value, hints);
  } catch (const InvalidKeyException&) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), path);
  }
}

// Tests only that the path resolves and may be written; whether a given attribute exists is not
// looked at. Nothing is held afterwards, so RemoveAttribute resolves and checks again.
void FileSystemActor::ValidateRemoveAttribute(const Path& path) {
  ORVIK_PROFILE_FUNCTION();
  static_cast<void>(ResolveChecked(path, Permission::Write));
}

RemoveAttrOutcome FileSystemActor::RemoveAttribute(const Path& path, std::string name) {
  ORVIK_PROFILE_FUNCTION();
  RecordUserActivity();
  const FsEntry entry = ResolveChecked(path, Permission::Write);
  try {
    // The removal goes by file id alone; the link served only for the rights check.
    return attributeManager_->RemoveAttribute(entry.fileId, name);
  } catch (const InvalidKeyException&) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), path);
  }
}

// ---- Owner and mode -------------------------------------------------------------------------------

void FileSystemActor::SetUnixOwner(const Path& path, const UnixPermissions::Owner& owner) {
  ORVIK_PROFILE_FUNCTION();
  RecordUserActivity();
  const FsEntry entry = ResolveChecked(path, Permission::Write);
  try {
    // The helper takes the link in the form of a FileId, and ManagedReservedAttributes turns it
    // back into a LinkId when the helper reads or writes an attribute.
    platformHelper_->SetUnixOwner(FileId(entry.linkId), entry.fileId, owner);
  } catch (const InvalidKeyException&) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), path);
  }
}

void FileSystemActor::SetUnixMode(const Path& path, uint32_t mode) {
  ORVIK_PROFILE_FUNCTION();
  RecordUserActivity();
  const FsEntry entry = ResolveChecked(path, Permission::Write);
  try {
    platformHelper_->SetUnixMode(FileId(entry.linkId), entry.fileId, mode);
  } catch (const InvalidKeyException&) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), path);
  }
}

void FileSystemActor::SetUnixModeById(const FileId& id, uint32_t mode) {
  ORVIK_PROFILE_FUNCTION();
  RecordUserActivity();
  // The id names the entry as the tree does, by its link; the mode is kept
  // with the entry's own id.
  const FsEntry entry = pathManager_->GetEntryById(id);
  // Checked on the link of the entry found, so the lookup by id has to come first, as in
  // ResolveChecked.
  fsHelper_->CheckPermissions(entry.linkId, Permissions(Permission::Write));
  platformHelper_->SetUnixMode(FileId(entry.linkId), entry.fileId, mode);
}

// ---- Update time ----------------------------------------------------------------------------------

void FileSystemActor::SetUpdateTime(const Path& path, uint64_t time) {
  ORVIK_PROFILE_FUNCTION();
  RecordUserActivity();
  const FsEntry entry = ResolveChecked(path, Permission::Write);
  // The key is found through the link, but the file store is addressed by file id, so it is
  // fetched here and sent along with the call.
  const SecureString key = FileKeyOf(entry.linkId);
  // The call is awaited, so a failure in the file store surfaces here. It is not translated, even
  // though the path is known.
  AwaitCall(*this, GetCurrentPriority(), fileStore_, &FileStore::FileStoreBase::SetUpdateTime, entry.fileId, time,
            key);
}

void FileSystemActor::SetUpdateTimeById(const FileContext& context, uint64_t time) {
  ORVIK_PROFILE_FUNCTION();
  RecordUserActivity();
  // The rights check comes before the key is read, so a caller without the write right is turned
  // away before any key is fetched. As in ListAttributesById, both ids must name the same entry.
  fsHelper_->CheckPermissions(context.linkId, Permissions(Permission::Write));
  const SecureString key = FileKeyOf(context.linkId);
  AwaitCall(*this, GetCurrentPriority(), fileStore_, &FileStore::FileStoreBase::SetUpdateTime, context.fileId, time,
            key);
}
