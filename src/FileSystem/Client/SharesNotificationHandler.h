// Turns the events that change which shares a user sees into their effects,
// always in this order: the path manager builds a new virtual tree for the
// shares, the pinning manager re-examines its pinned entries, and the host
// layer hears which names may have appeared or vanished and which shares the
// tree now presents. The events: new access rights from the user session
// (a new list), and remote updates that moved or deleted a shared directory
// or a directory of the virtual tree (a reload of the current list).
//
// Owned by the file-system actor and used on its turns only (no lock); the
// updates go through one scheduler, since applying one may suspend the actor
// while the next event arrives. Two variants, chosen by the kelsum's format:
// SharesNotificationHandler above 4, V4::SharesNotificationHandler up to 4.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Common/FileId/FileId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Client/SharesNotificationScheduler.h"

class FsNotification;
class HostOS;
class PathManagerBase;

/// What the pinning manager does when the shares changed: re-examine its
/// pinned entries.
class SharesChangeObserver {
 public:
  virtual void OnSharesChanged() = 0;

 protected:
  ~SharesChangeObserver() = default;
};

class SharesNotificationHandlerBase {
 public:
  virtual ~SharesNotificationHandlerBase() = default;

  /// Whether a notification of the remote-update processing concerns the
  /// virtual tree (then the actor follows it with one of the calls below).
  virtual bool IsShareNotification(const FsNotification& notification) = 0;
  /// A shared directory moved remotely; the parents in the notification's
  /// order.
  virtual void OnRemoteUpdatesShareMoved(const FileId& id, const FileId& newParent, const FileId& oldParent) = 0;
  /// Re-applies the current shares (after a shared directory was deleted).
  virtual void ScheduleReload() = 0;
  /// Applies a new list of shares (the audit share already merged in).
  virtual void ScheduleSharesUpdate(const ShareAccessList& shares) = 0;
};

struct SharesNotificationHandlerParams {
  using Path = boost::filesystem::path;
  /// The names of the children of a directory, in listing order (the
  /// file-system actor's listing); used by the variant up to format 4.
  using ChildNameLister = std::function<std::vector<std::string>(const Path& directory)>;

  // Not owned; the file-system actor owns them and outlives the handler.
  PathManagerBase* paths = nullptr;
  SharesChangeObserver* pinning = nullptr;
  /// The mount's host layer; without one nothing is told.
  std::shared_ptr<HostOS> host;
  /// The file-system actor, owner of the scheduler's barrier.
  ResumableActor* owner = nullptr;
  /// The configured root point (the path inside the kelsum the mount
  /// presents as its root), read at each update.
  const Path* rootPoint = nullptr;
  ChildNameLister listChildNames;
};

class SharesNotificationHandler : public SharesNotificationHandlerBase, public SharesNotificationScheduable {
 public:
  explicit SharesNotificationHandler(const SharesNotificationHandlerParams& params);

  /// True for a move or a deletion of a directory of the virtual tree or of
  /// a share's root, while the tree is active.
  bool IsShareNotification(const FsNotification& notification) override;
  /// Reloads and waits for every update scheduled before, then tells the
  /// host the moved share's path elements before (deepest first) and after
  /// (root side first). A path that cannot be built fails the call.
  void OnRemoteUpdatesShareMoved(const FileId& id, const FileId& newParent, const FileId& oldParent) override;
  void ScheduleReload() override;
  void ScheduleSharesUpdate(const ShareAccessList& shares) override;

  /// The names are the path elements, below the root point, of the shares
  /// of a list: the old ones in descending, the new ones in ascending order.
  void UpdateShares(const ShareAccessList& shares) override;
  void ReloadShares() override;

  const SharesNotificationScheduler& Scheduler() const { return scheduler_; }

 protected:
  /// Every path element below the root point of the shares' paths, each
  /// once, in byte order; a share whose path cannot be built or lies outside
  /// the root point gives none.
  std::vector<std::string> ShareNames(const ShareAccessList& shares) const;
  void TellHost(const std::vector<std::string>& oldNames, const std::vector<std::string>& newNames);

  PathManagerBase& paths_;
  SharesChangeObserver& pinning_;
  std::shared_ptr<HostOS> host_;
  const boost::filesystem::path& rootPoint_;
  SharesNotificationScheduler scheduler_;
};

namespace V4 {

/// Up to format 4 the tree is one level of shortcuts under the root point:
/// the names handed to the host are the root point's children.
class SharesNotificationHandler final : public SharesNotificationHandlerBase, public SharesNotificationScheduable {
 public:
  explicit SharesNotificationHandler(const SharesNotificationHandlerParams& params);

  /// True for every move and deletion while the tree is active.
  bool IsShareNotification(const FsNotification& notification) override;
  /// Schedules a reload (without waiting) when exactly one of the two
  /// parents is readable; the root counts as not readable.
  void OnRemoteUpdatesShareMoved(const FileId& id, const FileId& newParent, const FileId& oldParent) override;
  void ScheduleReload() override;
  void ScheduleSharesUpdate(const ShareAccessList& shares) override;

  void UpdateShares(const ShareAccessList& shares) override;
  void ReloadShares() override;

  const SharesNotificationScheduler& Scheduler() const { return scheduler_; }

 private:
  bool IsReadable(const FileId& directory) const;

  PathManagerBase& paths_;
  SharesChangeObserver& pinning_;
  std::shared_ptr<HostOS> host_;
  SharesNotificationHandlerParams::ChildNameLister listChildNames_;
  const boost::filesystem::path& rootPoint_;
  SharesNotificationScheduler scheduler_;
};

}  // namespace V4

/// SharesNotificationHandler above format 4, V4::SharesNotificationHandler
/// up to it (the unknown version is the kelsum context's).
std::unique_ptr<SharesNotificationHandlerBase> MakeSharesNotificationHandler(
    const SharesNotificationHandlerParams& params, KelsumVersion version);
