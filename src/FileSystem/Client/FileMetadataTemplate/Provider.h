// The two variants of the file-metadata template provider.
#pragma once

#include "FileSystem/Client/FileMetadataTemplate/ProviderCommon.h"

namespace V4 {

/// Up to format 4: templates without a backward key.
class FileMetadataTemplateProvider : public FileMetadataTemplateProviderCommon {
 public:
  using FileMetadataTemplateProviderCommon::FileMetadataTemplateProviderCommon;

  FileMetadataTemplate GetFileMetadataTemplate(const FileId& id) override;

 protected:
  /// The template without a backward key; `entry` receives the entry.
  FileMetadataTemplate Build(const FileId& id, FsEntry* entry) const;
};

}  // namespace V4

/// From format 5 on: the template always carries the backward key too.
class FileMetadataTemplateProvider final : public V4::FileMetadataTemplateProvider {
 public:
  using V4::FileMetadataTemplateProvider::FileMetadataTemplateProvider;

  FileMetadataTemplate GetFileMetadataTemplate(const FileId& id) override;
};
