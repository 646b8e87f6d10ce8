/*
 * Collects an entry's ids, path, link target, metadata, forward key, attributes and base pointer
 * into one template. Both GetFileMetadataTemplate methods get theirs from Build, and the one
 * outside V4 adds the backward key as the second key.
 */
#include "FileSystem/Client/FileMetadataTemplate/Provider.h"

#include <variant>

#include "FileSystem/Client/PathManagerBase.h"
#include "Metadata/DirReaderCommon.h"
#include "Metadata/FileAttributeManager.h"
#include "Metadata/FileLayoutManager.h"
#include "Metadata/KvHelpers/FsCryptoContextBase.h"

namespace V4 {

FileMetadataTemplate FileMetadataTemplateProvider::GetFileMetadataTemplate(const FileId& id) {
  FsEntry entry;
  return Build(id, &entry);
}

// Also hands the entry back through found, which must not be null, so that a caller can use its
// linkId without resolving it again.
FileMetadataTemplate FileMetadataTemplateProvider::Build(const FileId& id, FsEntry* found) const {
  FileMetadataTemplate result;
  *found = params_.paths->GetEntryById(id);
  const FsEntry& entry = *found;
  // The node's own id: the copy keeps it, and with it the entry's data.
  result.fileId = entry.fileId;
  result.type = entry.type;
  result.path = params_.paths->GetEntryFullPath(id).generic_string();
  if (entry.type == FsEntry::Type::Link) {
    result.linkTarget.emplace();
    params_.manager->TryGetLinkTarget(FileId(entry.linkId), &*result.linkTarget);
  }
  params_.fileMetadata->GetFileMetadata(entry.fileId, result.metadata);
  // Keys go by linkId, metadata and layout by fileId, and attributes take both.
  result.key = params_.crypto->GetFwdCryptoKey(entry.linkId);
  result.attributes = params_.attributes->GetAttributes(entry.linkId, entry.fileId);
  const ObjectLayout::BasePointer base =
      params_.layouts->GetLayoutInfo(entry.fileId, params_.snapshotId).basePointer;
  // An entry without a base pointer leaves the field unset.
  if (!std::holds_alternative<ObjectLayout::NoBasePointer>(base)) {
    result.basePointer = base;
  }
  return result;
}

}  // namespace V4

FileMetadataTemplate FileMetadataTemplateProvider::GetFileMetadataTemplate(const FileId& id) {
  FsEntry entry;
  FileMetadataTemplate result = Build(id, &entry);
  result.secondKey = params_.crypto->GetBwdCryptoKey(entry.linkId, FsEntryHints{});
  return result;
}
