#include "FileSystem/Client/OsNotificationDispatcher.h"

#include <utility>

#include "Actors/ResumableActor.h"
#include "Actors/Throttler.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "FileSystem/Client/HostOS.h"
#include "FileSystem/Client/PathManagerBase.h"
#include "Metadata/FileAttributeManager.h"

namespace {

size_t TypeIndex(const FsNotification& notification) {
  const auto index = static_cast<size_t>(notification.GetType());
  return index < kFsNotificationTypeCount ? index : kFsNotificationTypeCount - 1;
}

}  // namespace

OsNotificationDispatcher::OsNotificationDispatcher(ResumableActor& fsActor, HostOS& hostOS, PathManagerBase* paths,
                                                   size_t maxQueued)
    : fsActor_(fsActor),
      hostOS_(hostOS),
      paths_(paths),
      maxQueued_(maxQueued),
      throttler_(std::make_shared<Throttler>(&fsActor, Throttler::Limits{.maxInFlight = kMaxInFlight})) {}

OsNotificationDispatcher::~OsNotificationDispatcher() {
  if (!stopped_) {
    throttler_->Stop();
  }
}

void OsNotificationDispatcher::Async(std::unique_ptr<FsNotification>&& notification) {
  if (!enabled_) {
    return;
  }
  if (stopped_) {
    ORVIK_THROW(ActorStoppedException());
  }
  const Throttler::Stats load = throttler_->GetStats();
  if (load.inFlight >= kMaxInFlight && load.queued >= maxQueued_) {
    ++stats_.dropped;
    if (!dropping_) {
      dropping_ = true;
      ORVIK_LOG_WARNING(LoggingSystem::Instance(),
                        "Dropping filesystem notifications: " << load.queued << " are waiting already.");
    }
    notification.reset();
    return;
  }
  dropping_ = false;
  std::unique_ptr<FsNotification> taken = std::move(notification);
  ++stats_.pending[TypeIndex(*taken)];
  const ActorRef self = fsActor_.GetSelf().lock();
  // Processing never throws; what fails here is the call itself (the actor
  // stopping), which the completion only has to take off the books.
  std::shared_ptr<Future<void>> future = throttler_->Async(
      ExecParams{}, [](FutureMessage* done) { done->SetConsumed(); }, self,
      &FileSystemNotificationsControl::ProcessFsNotification, FsNotificationParcel(std::move(taken)));
  (void)future;
}

void OsNotificationDispatcher::Process(std::unique_ptr<FsNotification> notification) noexcept {
  if (!notification) {
    return;
  }
  const size_t type = TypeIndex(*notification);
  --stats_.pending[type];
  try {
    switch (notification->GetType()) {
      case FsNotificationType::Metadata: {
        const auto& metadata = static_cast<const MetadataNotification&>(*notification);
        Path path;
        if (FireOsNotification(metadata.GetFileId(), &path)) {
          hostOS_.NotifyMetadataChanged(path);
        }
        break;
      }
      case FsNotificationType::PathChanged:
        ProcessChange(static_cast<const PathChangedNotification&>(*notification).GetFileId());
        break;
      case FsNotificationType::PathMoved: {
        const auto& moved = static_cast<const PathMovedNotification&>(*notification);
        ProcessRemoval(moved.GetFileId(), moved.oldParent, moved.name);
        ProcessChange(moved.GetFileId());
        break;
      }
      case FsNotificationType::PathDel: {
        const auto& deleted = static_cast<const PathDelNotification&>(*notification);
        ProcessRemoval(deleted.GetFileId(), deleted.parent, deleted.name);
        break;
      }
      case FsNotificationType::Attr: {
        const auto& attribute = static_cast<const AttrNotification&>(*notification);
        Path path;
        if (FireOsNotification(attribute.GetFileId(), &path)) {
          hostOS_.NotifyAttributeChanged(path, attribute.GetFileId(), attribute.GetName());
        }
        break;
      }
      default:
        break;
    }
    ++stats_.processed[type];
  } catch (...) {
    ORVIK_LOG_DEBUG(LoggingSystem::Instance(),
                    "Error processing notification type="
                        << type << ": "
                        << ExceptionToString(std::current_exception(), "", ExceptionDetails::Level::Detailed));
  }
}

void OsNotificationDispatcher::ProcessChange(const FileId& id) {
  Path path;
  if (FireOsNotification(id, &path)) {
    hostOS_.NotifyEntryChanged(path, id);
  }
}

void OsNotificationDispatcher::ProcessRemoval(const FileId& id, const FileId& parent, const std::string& name) {
  if (name.empty()) {
    return;
  }
  Path path;
  if (FireOsNotification(parent, &path)) {
    hostOS_.NotifyEntryRemoved(FsUtils::JoinPaths(path, name), id);
  }
}

bool OsNotificationDispatcher::FireOsNotification(const FileId& id, Path* path) {
  Path full;
  try {
    full = paths_->GetEntryFullPath(id);
  } catch (const InvalidKeyException&) {
    ORVIK_LOG_TRACE(LoggingSystem::Instance(),
                    "FireOsNotification: cannot find fsEntryId: "
                        << id.ToString() << " - the file could be already deleted. Skipping notification...");
    return false;
  } catch (const AuthorizationException&) {
    ORVIK_LOG_TRACE(LoggingSystem::Instance(), "FireOsNotification has no access to fsEntryId: "
                                                   << id.ToString() << ". Skipping notification...");
    return false;
  }
  *path = FsUtils::StripRootPoint(rootPoint_, full);
  ORVIK_LOG_TRACE(LoggingSystem::Instance(), "OsNotification for " << *path);
  return true;
}

void OsNotificationDispatcher::Stop() {
  const uint32_t queued = throttler_->GetStats().queued;
  if (queued != 0) {
    ORVIK_LOG_INFO(LoggingSystem::Instance(), "Discarding " << queued << " filesystem notifications on stop.");
  }
  stopped_ = true;
  // The queued calls fail unsent, and their notifications go with them.
  throttler_->Stop();
}

OsNotificationStats OsNotificationDispatcher::GetStatistics() const {
  OsNotificationStats copy = stats_;
  const Throttler::Stats load = throttler_->GetStats();
  copy.inFlight = load.inFlight;
  copy.queued = load.queued;
  return copy;
}
