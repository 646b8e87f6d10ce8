// What the audit directory asks of the file-system actor, which serves these
// calls; the audit pieces reach them through the actor's reference, awaiting
// inside a resumable actor and blocking on any other thread.
#pragma once

#include <cstdint>

#include <boost/filesystem/path.hpp>

#include "Common/FileId/FileId.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Interface/FsEntry.h"

class AuditFileSystem {
 public:
  using Path = boost::filesystem::path;

  virtual ~AuditFileSystem() = default;

  /// Whether a directory is at the path (relative to the kelsum root).
  virtual bool DirExists(const Path& path) = 0;
  /// The entry at the path; InvalidPathException when there is none.
  virtual FsEntry GetEntry(const Path& path, uint8_t flags) = 0;
  /// Creates the directory and closes the handle it was opened with. A
  /// directory ".orvik_audit" in the root takes the reserved id 5.
  virtual void CreateDir(const Path& path) = 0;
  /// The keys and rights of the entry (CryptoException or
  /// AuthorizationException when the user has none).
  virtual ShareAccess::Access GetAccessData(const FileId& id) = 0;
};
