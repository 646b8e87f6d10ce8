// The file system's side of pre-hydration: it asks the preload manager for a
// pre-hydration preload of an entry, and lists the pre-hydration preloads
// with their states and paths. It holds only a weak reference to the preload
// manager: before the manager is known, and after it has gone, nothing is
// started and nothing is listed.
//
// Owned by the file-system actor and used in its calls only.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Actors/Fwd.h"
#include "Common/FileId/FileId.h"
#include "FileSystem/Interface/PreHydration.h"
#include "FileSystem/Preloader/PreloadManagerBase.h"

class PreHydrationManager {
 public:
  /// The entry's path text; InvalidKeyException when it no longer exists.
  using PathResolver = std::function<std::string(const FileId&)>;

  PreHydrationManager() = default;
  virtual ~PreHydrationManager() = default;

  void SetPreloadManager(ActorRefWeak preloadManager) { preloadManager_ = std::move(preloadManager); }

  /// Sends the start and returns: what the preload manager makes of it is
  /// not looked at. Inside a resumable actor only, while a manager is known.
  void PreHydrate(const FileId& id);
  /// The pre-hydration preloads in the manager's order; an entry that no
  /// longer exists is left out, the root is listed as "/". Awaits the
  /// manager; its failure reaches the caller.
  std::vector<PreHydrationEntryInfo> GetPreHydrationRoots(const PathResolver& resolver);

  /// Running and aborting are in progress, completed is completed, aborted
  /// failed; AssertionFailedException "Unknown PreloaderState: " and the
  /// number for any other value.
  PreHydrationState PreloadStateToPreHydrationState(PreloaderState state) const;

 private:
  ActorRefWeak preloadManager_;
};
