// File-metadata templates: a copy of everything the metadata store knows of
// one existing entry (type, id, full path, a link's target, file metadata,
// the base pointer of its data, its keys and its extended attributes),
// without the file's data, from which the metadata manager makes the entry
// again elsewhere. The providers build them, in two variants by the kelsum's
// format; the file-system actor owns one and forwards its callers to it.
#pragma once

#include <cstdint>
#include <memory>

#include "Actors/Fwd.h"
#include "Common/FileId/FileId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Metadata/FileSystemManagerBase.h"

class FileAttributeManager;
class FileLayoutManagerBase;
class FsCryptoContextBase;
class LocalFileMetadataSource;
class PathManagerBase;

class FileMetadataTemplateProviderBase {
 public:
  virtual ~FileMetadataTemplateProviderBase() = default;
  /// The template of the entry the path side knows by `id`; every lookup's
  /// failure passes through and no partial template comes back (an unknown
  /// id: the path manager's InvalidPathException).
  virtual FileMetadataTemplate GetFileMetadataTemplate(const FileId& id) = 0;
};

/// The providers keep no state between calls and run on the file-system
/// actor's turns, one call at a time.
class FileMetadataTemplateProviderCommon : public FileMetadataTemplateProviderBase {
 public:
  /// The file-system actor's objects, not owned; the actor outlives the
  /// provider.
  struct Params {
    /// The file metadata the file system knows of a file.
    const LocalFileMetadataSource* fileMetadata = nullptr;
    FsCryptoContextBase* crypto = nullptr;
    const FileAttributeManager* attributes = nullptr;
    const FileLayoutManagerBase* layouts = nullptr;
    /// Not checked: the actor always supplies it.
    const FileSystemManagerBase* manager = nullptr;
    /// Not checked: the actor always supplies it.
    PathManagerBase* paths = nullptr;
    /// From the file-system context; held for the provider's life.
    ActorRef context;
    /// All ones for the live kelsum.
    uint32_t snapshotId = 0xFFFFFFFF;

    /// InvalidArgumentException "Invalid argument" when a checked member is
    /// null.
    void Validate() const;
  };

  /// Copies and validates the parameters: a null member fails here, not at
  /// the first call.
  explicit FileMetadataTemplateProviderCommon(const Params& params);

 protected:
  const Params params_;
};

/// V4::FileMetadataTemplateProvider up to format 4, FileMetadataTemplateProvider
/// above; the unknown version is first replaced by the kelsum context's, also
/// in the caller's variable.
std::unique_ptr<FileMetadataTemplateProviderBase> MakeFileMetadataTemplateProvider(
    const FileMetadataTemplateProviderCommon::Params& params, KelsumVersion& version);
