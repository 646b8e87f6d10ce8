// Change notifications of the file system: what the file-system actor hands
// its consumers when other clients changed the metadata. The manager makes
// them from remote updates; whoever receives one owns it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "Common/FileId/FileId.h"
#include "FileSystem/Interface/FsEntry.h"

/// The type byte of a notification.
enum class FsNotificationType : uint8_t {
  Metadata = 0,
  PathChanged = 1,
  PathMoved = 2,
  PathDel = 3,
  Attr = 4,
  DataSizeChanged = 5,
  EntriesNumberChanged = 6,
  FileIdDeleted = 7,
  UsedStorageChanged = 8,
  ExternalFilesSizeChanged = 9,
  ExternalFilesCountChanged = 10,
};

class FsNotification {
 public:
  explicit FsNotification(FsNotificationType type) : type_(type) {}
  virtual ~FsNotification() = default;

  FsNotificationType GetType() const { return type_; }

 private:
  FsNotificationType type_;
};

/// A notification about one entry.
class FileNotification : public FsNotification {
 public:
  FileNotification(FsNotificationType type, const FileId& id) : FsNotification(type), id_(id) {}

  const FileId& GetFileId() const { return id_; }

 private:
  FileId id_;
};

/// The node metadata of the entry changed.
class MetadataNotification final : public FileNotification {
 public:
  explicit MetadataNotification(const FileId& id) : FileNotification(FsNotificationType::Metadata, id) {}
};

/// The node metadata of the entry was deleted: the node is gone.
class FileIdDeletedNotification final : public FileNotification {
 public:
  explicit FileIdDeletedNotification(const FileId& id) : FileNotification(FsNotificationType::FileIdDeleted, id) {}
};

/// An entry appeared at a path, or its record was rewritten unchanged.
class PathChangedNotification final : public FileNotification {
 public:
  PathChangedNotification(const FileId& id, FsEntry::Type entryType)
      : FileNotification(FsNotificationType::PathChanged, id), entryType(entryType) {}

  FsEntry::Type entryType;
};

class PathMovedNotificationBase : public FileNotification {
 public:
  using FileNotification::FileNotification;
};

/// An entry moved or was renamed; for a record rewritten in place both
/// parents are the same.
class PathMovedNotification final : public PathMovedNotificationBase {
 public:
  PathMovedNotification(const FileId& id, std::string name, FsEntry::Type entryType, const FileId& newParent,
                        const FileId& oldParent)
      : PathMovedNotificationBase(FsNotificationType::PathMoved, id),
        name(std::move(name)),
        entryType(entryType),
        newParent(newParent),
        oldParent(oldParent) {}

  std::string name;
  FsEntry::Type entryType;
  FileId newParent;
  FileId oldParent;
};

/// An entry was removed from its directory.
class PathDelNotification final : public FileNotification {
 public:
  PathDelNotification(const FileId& id, const FileId& parent, std::string name, FsEntry::Type entryType)
      : FileNotification(FsNotificationType::PathDel, id),
        parent(parent),
        name(std::move(name)),
        entryType(entryType) {}

  FileId parent;
  std::string name;
  FsEntry::Type entryType;
};

/// A kelsum-wide counter changed; the new value.
class CounterNotification : public FsNotification {
 public:
  CounterNotification(FsNotificationType type, uint64_t value) : FsNotification(type), value(value) {}

  uint64_t value;
};

class DataSizeChangedNotification final : public CounterNotification {
 public:
  explicit DataSizeChangedNotification(uint64_t value)
      : CounterNotification(FsNotificationType::DataSizeChanged, value) {}
};

class EntriesNumberChangedNotification final : public CounterNotification {
 public:
  explicit EntriesNumberChangedNotification(uint64_t value)
      : CounterNotification(FsNotificationType::EntriesNumberChanged, value) {}
};

class UsedStorageChangedNotification final : public CounterNotification {
 public:
  explicit UsedStorageChangedNotification(uint64_t value)
      : CounterNotification(FsNotificationType::UsedStorageChanged, value) {}
};

class ExternalFilesSizeChangedNotification final : public CounterNotification {
 public:
  explicit ExternalFilesSizeChangedNotification(uint64_t value)
      : CounterNotification(FsNotificationType::ExternalFilesSizeChanged, value) {}
};

class ExternalFilesCountChangedNotification final : public CounterNotification {
 public:
  explicit ExternalFilesCountChangedNotification(uint64_t value)
      : CounterNotification(FsNotificationType::ExternalFilesCountChanged, value) {}
};
