// Serialises the updates of the user's shares on the file-system actor.
// Applying an update may suspend the actor (the path manager awaits the
// store), and another message may then schedule the next one: the scheduler
// applies one update at a time, keeps at most one waiting (a later list
// replaces a waiting one, a reload never replaces a list) and lets a caller
// wait until every update scheduled before it has been applied.
#pragma once

#include <cstdint>
#include <optional>

#include "Actors/Barrier.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"

/// What the scheduler applies updates through: the shares notification
/// handler.
class SharesNotificationScheduable {
 public:
  virtual void UpdateShares(const ShareAccessList& shares) = 0;
  /// Applies the current shares again.
  virtual void ReloadShares() = 0;

 protected:
  ~SharesNotificationScheduable() = default;
};

enum class SharesUpdateKind : uint8_t {
  Apply = 0,
  Reload = 1,
  None = 2,
};

struct ScheduledSharesUpdate {
  SharesUpdateKind kind = SharesUpdateKind::None;
  /// Present for Apply only.
  std::optional<ShareAccessList> shares;
};

/// Used on the owner actor's turns only (no lock).
class SharesNotificationScheduler {
 public:
  /// `target` outlives the scheduler; `owner` is the actor whose calls
  /// schedule and await.
  SharesNotificationScheduler(SharesNotificationScheduable& target, ResumableActor* owner);

  /// Keeps a copy of the list as the waiting update (opening a ticket when
  /// none was waiting), then processes.
  void ScheduleUpdate(const ShareAccessList& shares);
  /// A reload waits unless a list already does; then processes.
  void ScheduleReload();
  /// Returns once every update scheduled before the call has been applied
  /// (or has failed).
  void AwaitScheduled();
  /// Applies waiting updates until none is left; returns at once while
  /// another call is applying. Each update's ticket is released whether it
  /// was applied or failed, and a failure does not stop the updates that
  /// were scheduled while it ran: once none is left, the first failure
  /// reaches the caller.
  void ProcessScheduledUpdates();

  bool IsProcessing() const { return processing_; }
  bool HasPending() const { return pending_.has_value(); }
  /// The tickets of updates not yet applied.
  size_t GetOpenTickets() const { return barrier_.GetOpenCount(); }

 private:
  bool processing_ = false;
  std::optional<ScheduledSharesUpdate> pending_;
  SharesNotificationScheduable& target_;
  uint64_t ticket_ = 0;
  Barrier barrier_;
};
