// What the preload manager and its preloaders ask of the file-system actor
// "FileSystem": the entry, path and share key of a preload's root, whether one
// entry lies within another's tree, the pinned roots, and the listing of a
// directory. The file-system actor serves it; every call is awaited from the
// manager's actor at the priority of preload traffic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/FileId/FileId.h"
#include "FileSystem/Interface/FsEntry.h"
#include "Platform/SecureString.h"

/// Called by message. The slot order is fixed.
class PreloadFileSystem {
 public:
  /// The snapshot id of the live tree.
  static constexpr uint32_t kLiveTree = 0xFFFFFFFF;

  virtual ~PreloadFileSystem() = default;

  /// The entry of the live tree with its name decrypted where the user holds
  /// the key; throws when the id names no entry.
  virtual FsEntry GetEntryByIdOptionallyDecrypted(const FileId& id) = 0;
  /// The entry's full path in the snapshot (kLiveTree for the live tree).
  virtual std::string GetEntryPath(const FileId& id, const uint32_t& snapshotId) = 0;
  /// The key of the share that grants the user the entry; CryptoException or
  /// AuthorizationException when the user holds none.
  virtual SecureString GetShareKey(const FileId& id) = 0;
  /// Whether `entry` lies within the tree below `root`.
  virtual bool IsInSubtree(const FileId& root, const FileId& entry) = 0;
  /// The roots the user has pinned.
  virtual std::vector<FileId> GetPinnedRootIds() = 0;
  /// Whether the user sees the virtual tree of shares at the root.
  virtual bool IsVirtualTreeActive() = 0;
  /// The entries of the directory at the path ("" is the root).
  virtual std::vector<FsEntry> ReadDir(const std::string& path) = 0;
};
