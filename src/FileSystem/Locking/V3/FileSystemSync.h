// The file-system actor's folder synchronisation, as the older-format
// file-locking client asks for it before a lock.
#pragma once

#include <cstdint>

#include "Common/FileId/FileId.h"

/// Served by the file-system actor.
class FileSystem {
 public:
  /// Which way a folder's metadata moves.
  enum class SyncDirection : uint8_t { Download = 0, Upload = 1, Both = 2 };

  virtual ~FileSystem() = default;
  /// Synchronises one folder's metadata; failures arrive as exceptions.
  virtual void SyncFolder(const FileId& folder, SyncDirection direction) = 0;
};
