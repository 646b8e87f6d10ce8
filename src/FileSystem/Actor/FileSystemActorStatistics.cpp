// Sizes, limits, parameters, statistics, the performance record, the mount
// options and the host flag. The kelsum-wide figures are kept current by the
// start and the metadata notifications; these queries only copy them. Only
// the counts of entries by type are computed, by a walk over the whole tree:
// no format keeps them.
#include "FileSystem/Actor/FileSystemActor.h"

#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "FileSystem/Client/FileSystemHelper.h"
#include "FileSystem/Client/HostOS.h"
#include "FileSystem/Client/OsNotificationDispatcher.h"
#include "FileSystem/Client/PathManager.h"

FsSize FileSystemActor::GetSize() { return fsHelper_->GetSize(); }

FsLimits FileSystemActor::GetLimits() { return fsHelper_->GetLimits(); }

FileSystemParams FileSystemActor::GetParams() { return params_; }

FsStats FileSystemActor::GetStatistics() {
  ORVIK_PROFILE_FUNCTION();
  FsStats stats = CalculateStatistics();
  stats.size = fsHelper_->GetSize();
  return stats;
}

FsStats FileSystemActor::CalculateStatistics() const {
  FsStats stats;
  // The directories still to visit, the tree's depth kept off the stack.
  std::vector<FileId> directories;
  const auto count = [&stats, &directories](FsEntry* entry) {
    switch (entry->type) {
      case FsEntry::Type::File:
        ++stats.files;
        break;
      case FsEntry::Type::Dir:
        ++stats.dirs;
        directories.emplace_back(entry->linkId);
        break;
      case FsEntry::Type::Link:
        ++stats.symlinks;
        break;
      default:
        ORVIK_THROW(AssertionFailedException("Invalid FsEntry::Type"));
    }
  };
  pathManager_->VisitChildren(Path(), false, count);
  while (!directories.empty()) {
    const FileId directory = directories.back();
    directories.pop_back();
    pathManager_->VisitChildren(directory, false, count);
  }
  return stats;
}

const FileSystemPerformance& FileSystemActor::GetPerformance() {
  if (notifications_ != nullptr) {
    performance_.notifications = notifications_->GetStatistics();
  }
  performance_.pathCache = pathManager_->GetPathCacheStats();
  performance_.remoteUpdates.queue = RemoteUpdateQueueStats();
  performance_.remoteUpdates.largestBatch = largestRemoteBatch_;
  performance_.remoteUpdates.deletedDirectoriesPending = inFlightDirectoryDeletions_.size();
  return performance_;
}

MountOptions FileSystemActor::GetMountOptions() const { return mountOptions_; }

void FileSystemActor::SetHostFlag(bool flag) {
  hostFlag_ = flag;
  if (hostOS_ == nullptr) {
    return;
  }
  hostOS_->NotifyTreeChanged({}, {});
  hostOS_->OnObjectStoreStateChanged(flag);
}

bool FileSystemActor::GetHostFlag() { return hostFlag_; }
