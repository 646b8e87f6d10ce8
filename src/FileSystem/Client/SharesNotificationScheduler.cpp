#include "FileSystem/Client/SharesNotificationScheduler.h"

#include <exception>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Logging/LoggingSystem.h"

SharesNotificationScheduler::SharesNotificationScheduler(SharesNotificationScheduable& target, ResumableActor* owner)
    : target_(target), barrier_(owner) {}

void SharesNotificationScheduler::ScheduleUpdate(const ShareAccessList& shares) {
  if (!pending_) {
    ticket_ = barrier_.Enter();
  }
  pending_ = ScheduledSharesUpdate{SharesUpdateKind::Apply, shares};
  ProcessScheduledUpdates();
}

void SharesNotificationScheduler::ScheduleReload() {
  if (!pending_) {
    ticket_ = barrier_.Enter();
    pending_ = ScheduledSharesUpdate{SharesUpdateKind::Reload, std::nullopt};
  }
  ProcessScheduledUpdates();
}

void SharesNotificationScheduler::AwaitScheduled() { barrier_.Await(); }

void SharesNotificationScheduler::ProcessScheduledUpdates() {
  if (processing_) {
    return;
  }
  processing_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{processing_};

  // An update that fails must not strand the ones scheduled while it ran:
  // left waiting with their tickets open, they would hold every caller of
  // AwaitScheduled until some later schedule call came by.
  std::exception_ptr failure;
  while (pending_) {
    ScheduledSharesUpdate update = std::move(*pending_);
    pending_.reset();
    // Read before applying: an update scheduled meanwhile opens its own.
    const uint64_t ticket = ticket_;
    try {
      if (update.kind == SharesUpdateKind::Apply) {
        target_.UpdateShares(*update.shares);
      } else {
        target_.ReloadShares();
      }
    } catch (...) {
      if (failure) {
        const Logger& logger = LoggingSystem::Instance();
        ORVIK_LOG_WARNING(
            logger, "Shares update failed: " << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
      } else {
        failure = std::current_exception();
      }
    }
    barrier_.Release(ticket);
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}
