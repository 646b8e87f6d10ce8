// The audit operations of the file-system facade: components that hold a
// file handle report its reads and writes through them when they are done
// with it, and the facade reports its own operations through them.
#pragma once

#include <optional>

#include <boost/filesystem/path.hpp>

#include "Common/FileId/FileId.h"
#include "Audit/Actors/AuditorBase.h"
#include "FileSystem/Interface/FileSystemRecords.h"

class FileSystemAudit {
 public:
  using Path = boost::filesystem::path;

  virtual ~FileSystemAudit() = default;

  /// A FileRead event when the handle was read from, then a FileWritten
  /// event when it was written to, each with the handle's entry and path.
  virtual void AuditHandleAccess(const FileHandle& handle) = 0;
  /// One event of `type`; `target` only for a move's destination and a
  /// link's target.
  virtual void AuditFsOperation(AuditOperation::Type type, const FileId& id, const Path& path,
                                const std::optional<Path>& target) = 0;
};
