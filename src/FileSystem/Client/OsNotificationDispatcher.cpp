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
#include "Common/FileSystem/NameForm.h"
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
  // The turn is taken before the first await, in the order the calls came.
  const uint64_t turn = nextTurn_++;
  Delivery delivery;
  delivery.type = TypeIndex(*notification);
  --stats_.pending[delivery.type];
  HostCalls& calls = delivery.hostCalls;
  try {
    switch (notification->GetType()) {
      case FsNotificationType::Metadata: {
        const auto& metadata = static_cast<const MetadataNotification&>(*notification);
        Path path;
        if (FireOsNotification(metadata.GetFileId(), &path)) {
          calls.push_back([this, path] { hostOS_.NotifyMetadataChanged(path); });
        }
        break;
      }
      case FsNotificationType::PathChanged:
        ProcessChange(static_cast<const PathChangedNotification&>(*notification).GetFileId(), &calls);
        break;
      case FsNotificationType::PathMoved: {
        const auto& moved = static_cast<const PathMovedNotification&>(*notification);
        ProcessRemoval(moved.GetFileId(), moved.oldParent, moved.name, &calls);
        ProcessChange(moved.GetFileId(), &calls);
        break;
      }
      case FsNotificationType::PathDel: {
        const auto& deleted = static_cast<const PathDelNotification&>(*notification);
        ProcessRemoval(deleted.GetFileId(), deleted.parent, deleted.name, &calls);
        break;
      }
      case FsNotificationType::Attr: {
        const auto& attribute = static_cast<const AttrNotification&>(*notification);
        Path path;
        if (FireOsNotification(attribute.GetFileId(), &path)) {
          calls.push_back([this, path, id = attribute.GetFileId(), name = attribute.GetName()] {
            hostOS_.NotifyAttributeChanged(path, id, name);
          });
        }
        break;
      }
      default:
        break;
    }
  } catch (...) {
    LogFailure(delivery.type);
    delivery.ready = false;
    calls.clear();
  }
  try {
    waiting_.emplace(turn, std::move(delivery));
  } catch (...) {
    // Without memory for the wait the turn is given up, so that the later
    // ones are not held back for good.
    LogFailure(delivery.type);
    waiting_.erase(turn);
    if (turn == nextDelivery_) {
      ++nextDelivery_;
    }
  }
  DeliverInTurn();
}

void OsNotificationDispatcher::DeliverInTurn() noexcept {
  for (auto next = waiting_.find(nextDelivery_); next != waiting_.end(); next = waiting_.find(nextDelivery_)) {
    Delivery delivery = std::move(next->second);
    waiting_.erase(next);
    ++nextDelivery_;
    bool delivered = delivery.ready;
    for (const std::function<void()>& call : delivery.hostCalls) {
      try {
        call();
      } catch (...) {
        LogFailure(delivery.type);
        delivered = false;
        break;
      }
    }
    if (delivered) {
      ++stats_.processed[delivery.type];
    }
  }
}

void OsNotificationDispatcher::LogFailure(size_t type) noexcept {
  try {
    ORVIK_LOG_DEBUG(LoggingSystem::Instance(),
                    "Error processing notification type="
                        << type << ": "
                        << ExceptionToString(std::current_exception(), "", ExceptionDetails::Level::Detailed));
  } catch (...) {
    // Nothing more can be told.
  }
}

void OsNotificationDispatcher::ProcessChange(const FileId& id, HostCalls* calls) {
  Path path;
  if (FireOsNotification(id, &path)) {
    calls->push_back([this, path, id] { hostOS_.NotifyEntryChanged(path, id); });
  }
}

void OsNotificationDispatcher::ProcessRemoval(const FileId& id, const FileId& parent, const std::string& name,
                                              HostCalls* calls) {
  // Empty when the record could not be read: no path to tell of.
  if (name.empty()) {
    return;
  }
  Path path;
  if (FireOsNotification(parent, &path)) {
    // The name as paths carry it, as the listings give it: another client's
    // ".." or "a/b" names no other entry to the host.
    calls->push_back([this, path = FsUtils::JoinPaths(path, NameForm::ComponentOf(name)), id] {
      hostOS_.NotifyEntryRemoved(path, id);
    });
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
