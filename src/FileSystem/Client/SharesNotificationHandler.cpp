/*
 * Carries a change of the visible shares through to the path manager, the pinning observer and the
 * host layer. Each handler is the target of its own scheduler: the Schedule calls hand an update
 * in, and the scheduler calls back UpdateShares or ReloadShares, which itself ends in
 * UpdateShares. Names describing the old tree have to be collected before ResetSharesVisibility
 * replaces it. The two variants differ in where those names come from: the paths of the shares, or
 * a listing of the root directory.
 */
#include "FileSystem/Client/SharesNotificationHandler.h"

#include <algorithm>
#include <set>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/GuardedExecution.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "FileSystem/Client/HostOS.h"
#include "FileSystem/Client/PathManagerBase.h"
#include "Metadata/FsNotification.h"

namespace {

using Path = boost::filesystem::path;

bool IsMoveOrDeletion(const FsNotification& notification) {
  return notification.GetType() == FsNotificationType::PathMoved ||
         notification.GetType() == FsNotificationType::PathDel;
}

std::vector<std::string> Elements(const Path& path) {
  std::vector<std::string> elements;
  for (const Path& element : path) {
    elements.push_back(element.string());
  }
  return elements;
}

}  // namespace

// paths, pinning and rootPoint are dereferenced here and must not be null, while host may be. The
// root point is kept by reference, so a later change of it is seen by the next update.
SharesNotificationHandler::SharesNotificationHandler(const SharesNotificationHandlerParams& params)
    : paths_(*params.paths),
      pinning_(*params.pinning),
      host_(params.host),
      rootPoint_(*params.rootPoint),
      scheduler_(*this, params.owner) {}

bool SharesNotificationHandler::IsShareNotification(const FsNotification& notification) {
  if (!paths_.IsVirtualTreeActive() || !IsMoveOrDeletion(notification)) {
    return false;
  }
  // A notification of another type gives null here; it has no file id to look up and counts as
  // unrelated to shares.
  const auto* about = dynamic_cast<const FileNotification*>(&notification);
  return about != nullptr && (paths_.IsVirtualDir(about->GetFileId()) || paths_.IsShareRoot(about->GetFileId()));
}

void SharesNotificationHandler::OnRemoteUpdatesShareMoved(const FileId& id, const FileId& /*newParent*/,
                                                          const FileId& /*oldParent*/) {
  // Read before the reload, since afterwards the old path can no longer be asked for. A path a/b/c
  // is handed on as c, b, a.
  std::vector<std::string> before = Elements(paths_.GetEntryFullPath(id));
  std::reverse(before.begin(), before.end());
  scheduler_.ScheduleReload();
  // ScheduleReload returns at once when an update is already being applied, so without this wait
  // the path read below could still come from the old tree.
  scheduler_.AwaitScheduled();
  pinning_.OnSharesChanged();
  TellHost(before, Elements(paths_.GetEntryFullPath(id)));
}

void SharesNotificationHandler::ScheduleReload() { scheduler_.ScheduleReload(); }

void SharesNotificationHandler::ScheduleSharesUpdate(const ShareAccessList& shares) {
  scheduler_.ScheduleUpdate(shares);
}

void SharesNotificationHandler::UpdateShares(const ShareAccessList& shares) {
  std::vector<std::string> oldNames = ShareNames(paths_.GetShares());
  std::reverse(oldNames.begin(), oldNames.end());
  const bool changed = paths_.ResetSharesVisibility(shares);
  pinning_.OnSharesChanged();
  if (changed) {
    // The paths of the new list are resolved only now, after the reset, so that they follow the
    // new tree.
    TellHost(oldNames, ShareNames(shares));
  }
}

void SharesNotificationHandler::ReloadShares() { UpdateShares(paths_.GetShares()); }

// With the root point /top, shares at /top/a/b and /top/a/c give a, b and c: the set drops the
// second a and sorts the rest.
std::vector<std::string> SharesNotificationHandler::ShareNames(const ShareAccessList& shares) const {
  std::set<std::string> names;
  for (const ShareAccess& share : shares) {
    Path path;
    try {
      path = paths_.GetEntryFullPath(share.rootId);
    } catch (...) {
      continue;  // not reachable: it names nothing the host could show
    }
    Path rest;
    if (!FsUtils::IsSubPath(rootPoint_, path, &rest)) {
      continue;
    }
    for (std::string& element : Elements(rest)) {
      names.insert(std::move(element));
    }
  }
  return {names.begin(), names.end()};
}

void SharesNotificationHandler::TellHost(const std::vector<std::string>& oldNames,
                                         const std::vector<std::string>& newNames) {
  if (host_ == nullptr) {
    return;
  }
  host_->NotifyTreeChanged(oldNames, newNames);
  host_->UpdateShares(paths_.GetVisibleShares(), paths_.IsVirtualTreeActive());
}

namespace V4 {

SharesNotificationHandler::SharesNotificationHandler(const SharesNotificationHandlerParams& params)
    : paths_(*params.paths),
      pinning_(*params.pinning),
      host_(params.host),
      listChildNames_(params.listChildNames),
      rootPoint_(*params.rootPoint),
      scheduler_(*this, params.owner) {}

bool SharesNotificationHandler::IsShareNotification(const FsNotification& notification) {
  return paths_.IsVirtualTreeActive() && IsMoveOrDeletion(notification);
}

void SharesNotificationHandler::OnRemoteUpdatesShareMoved(const FileId& /*id*/, const FileId& newParent,
                                                          const FileId& oldParent) {
  // A rename within one directory cannot change what is readable, so both lookups are spared.
  if (newParent == oldParent) {
    return;
  }
  const bool wasReadable = IsReadable(oldParent);
  const bool isReadable = IsReadable(newParent);
  // A move between two readable directories needs no reload; one from the root, which counts as
  // unreadable, into a readable directory does.
  if (wasReadable != isReadable) {
    scheduler_.ScheduleReload();
  }
}

bool SharesNotificationHandler::IsReadable(const FileId& directory) const {
  if (directory.IsRoot()) {
    return false;
  }
  // The entry found is not used: what counts is whether the lookup goes through.
  return ExecuteSafe([&] {
    paths_.GetEntryById(directory);
    return true;
  });
}

void SharesNotificationHandler::ScheduleReload() { scheduler_.ScheduleReload(); }

void SharesNotificationHandler::ScheduleSharesUpdate(const ShareAccessList& shares) {
  scheduler_.ScheduleUpdate(shares);
}

void SharesNotificationHandler::UpdateShares(const ShareAccessList& shares) {
  const Path rootDir = FsUtils::JoinPaths(rootPoint_, Path());
  // The lister runs on each update, even without a host, so it must be set. This call has to
  // precede the reset to catch the children that are about to vanish.
  const std::vector<std::string> oldNames = listChildNames_(rootDir);
  const bool changed = paths_.ResetSharesVisibility(shares);
  pinning_.OnSharesChanged();
  if (changed) {
    const std::vector<std::string> newNames = listChildNames_(rootDir);
    if (host_ != nullptr) {
      host_->NotifyTreeChanged(oldNames, newNames);
      host_->UpdateShares(paths_.GetVisibleShares(), paths_.IsVirtualTreeActive());
    }
  }
}

void SharesNotificationHandler::ReloadShares() { UpdateShares(paths_.GetShares()); }

}  // namespace V4

std::unique_ptr<SharesNotificationHandlerBase> MakeSharesNotificationHandler(
    const SharesNotificationHandlerParams& params, KelsumVersion version) {
  // Resolved before the comparison, which needs a real format to choose by.
  if (version == KelsumVersion::Unknown) {
    version = GetKelsumContext().GetKelsumVersion();
  }
  if (version > KelsumVersion::V4) {
    return std::make_unique<SharesNotificationHandler>(params);
  }
  return std::make_unique<V4::SharesNotificationHandler>(params);
}
