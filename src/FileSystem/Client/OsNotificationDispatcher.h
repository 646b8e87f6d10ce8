// Passes the metadata changes that concern the host operating system on to
// it: each accepted notification goes back to the file-system actor as a
// message of its own, at most 8 in its mailbox at a time, and on that later
// turn becomes one or two host calls with the entry's path as the mount
// shows it. Notifications beyond those in flight wait in a queue of bounded
// length: when a burst of remote changes outruns the host, the newest are
// dropped and counted rather than held without limit.
//
// Finding a path may await the metadata store, and the actor takes the next
// notification meanwhile: a later notification can have its path first. The
// host still hears them in the order they were accepted, each one's calls
// held back until every earlier one has made its own.
//
// A plain object of the file-system actor, used on its turns only; it takes
// no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Common/FileId/FileId.h"
#include "Metadata/FsNotification.h"

class HostOS;
class PathManagerBase;
class ResumableActor;
class Throttler;

/// A notification on its way from one turn of the file-system actor to a
/// later one. Copying moves the notification out, so that the single owner
/// survives the copies a bound call makes.
class FsNotificationParcel {
 public:
  explicit FsNotificationParcel(std::unique_ptr<FsNotification> notification)
      : notification_(std::move(notification)) {}
  FsNotificationParcel(const FsNotificationParcel& other) : notification_(std::move(other.notification_)) {}
  FsNotificationParcel(FsNotificationParcel&& other) noexcept = default;
  FsNotificationParcel& operator=(const FsNotificationParcel&) = delete;

  std::unique_ptr<FsNotification> Take() const { return std::move(notification_); }

 private:
  mutable std::unique_ptr<FsNotification> notification_;
};

/// Served by the file-system actor, which hands the notification to its
/// dispatcher's Process.
class FileSystemNotificationsControl {
 public:
  virtual ~FileSystemNotificationsControl() = default;
  virtual void ProcessFsNotification(FsNotificationParcel notification) = 0;
};

/// Eleven notification types, 0 to 10.
inline constexpr size_t kFsNotificationTypeCount = 11;

struct OsNotificationStats {
  /// Messages sent to the actor and not yet completed.
  uint32_t inFlight = 0;
  /// Per type: processed to the end (also when skipped as gone or hidden).
  std::array<uint64_t, kFsNotificationTypeCount> processed{};
  /// Per type: accepted and not yet processed.
  std::array<int32_t, kFsNotificationTypeCount> pending{};
  /// Accepted notifications waiting behind those in flight.
  uint32_t queued = 0;
  /// Notifications refused because the queue was full.
  uint64_t dropped = 0;
};

class OsNotificationDispatcher {
 public:
  using Path = boost::filesystem::path;

  static constexpr uint32_t kMaxInFlight = 8;
  /// Far above what the host takes in a burst, far below what exhausts the
  /// process: a notification is at most a few hundred bytes.
  static constexpr size_t kDefaultMaxQueued = 65536;

  /// `fsActor` serves FileSystemNotificationsControl and owns the
  /// dispatcher; `hostOS` and `paths` are not owned and outlive it (or are
  /// replaced through SetPathManager). Notifications start enabled.
  OsNotificationDispatcher(ResumableActor& fsActor, HostOS& hostOS, PathManagerBase* paths,
                           size_t maxQueued = kDefaultMaxQueued);
  ~OsNotificationDispatcher();
  OsNotificationDispatcher(const OsNotificationDispatcher&) = delete;
  OsNotificationDispatcher& operator=(const OsNotificationDispatcher&) = delete;

  /// Takes the notification when enabled and the queue has room; otherwise
  /// it stays with the caller (disabled) or is counted as dropped (full).
  /// Throws ActorStoppedException after Stop.
  void Async(std::unique_ptr<FsNotification>&& notification);
  /// Runs one notification on the actor's turn; never throws. The calls
  /// come in the order the notifications were accepted (the actor starts
  /// them in that order); their host calls wait for those of every earlier
  /// one.
  void Process(std::unique_ptr<FsNotification> notification) noexcept;
  /// The entry's path below the notification root point; false when the
  /// entry is gone or hidden from the user, and the notification is skipped.
  bool FireOsNotification(const FileId& id, Path* path);

  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool IsEnabled() const { return enabled_; }
  /// The mount's root inside the kelsum, given when notifications are
  /// enabled; paths outside it are not reported.
  void SetRootPoint(const std::string& rootPoint) { rootPoint_ = rootPoint; }
  void SetPathManager(PathManagerBase* paths) { paths_ = paths; }

  /// Discards the queued notifications (logged with their number) and
  /// refuses new ones; those in flight are left to the actor's stop.
  void Stop();
  OsNotificationStats GetStatistics() const;

 private:
  /// What one notification makes of the host once its turn has come.
  struct Delivery {
    size_t type = 0;
    /// False when it failed before its host calls were known.
    bool ready = true;
    std::vector<std::function<void()>> hostCalls;
  };
  using HostCalls = std::vector<std::function<void()>>;

  void ProcessRemoval(const FileId& id, const FileId& parent, const std::string& name, HostCalls* calls);
  void ProcessChange(const FileId& id, HostCalls* calls);
  /// Makes the host calls of every delivery whose turn has come, in turn.
  void DeliverInTurn() noexcept;
  static void LogFailure(size_t type) noexcept;

  ResumableActor& fsActor_;
  HostOS& hostOS_;
  PathManagerBase* paths_;
  const size_t maxQueued_;
  std::shared_ptr<Throttler> throttler_;
  std::string rootPoint_;
  bool enabled_ = true;
  bool stopped_ = false;
  /// Set while drops go on, so that a burst is logged once.
  bool dropping_ = false;
  OsNotificationStats stats_;
  /// The turn the next Process call takes, and the turn whose host calls
  /// come next; the deliveries that wait for an earlier one, by turn.
  uint64_t nextTurn_ = 0;
  uint64_t nextDelivery_ = 0;
  std::map<uint64_t, Delivery> waiting_;
};
