/*
 * Forwards pre-hydration requests to the preload manager and turns its list of preloads into
 * entries with a state and a path. Each call locks the weak reference anew and holds the manager
 * until it returns.
 */
#include "FileSystem/Preloader/PreHydrationManager.h"

#include <string>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

void PreHydrationManager::PreHydrate(const FileId& id) {
  const ActorRef preloadManager = preloadManager_.lock();
  if (!preloadManager) {
    return;
  }
  ResumableActor* caller = CurrentActor();
  static_cast<void>(MakeQueryCall(*caller, caller->GetCurrentPriority(), preloadManager,
                                  &PreloadManagerBase::StartPreload, id, PreloadType::PreHydration));
}

std::vector<PreHydrationEntryInfo> PreHydrationManager::GetPreHydrationRoots(const PathResolver& resolver) {
  std::vector<PreHydrationEntryInfo> roots;
  const ActorRef preloadManager = preloadManager_.lock();
  if (!preloadManager) {
    return roots;
  }
  const std::vector<PreloaderInfo> preloaders =
      AwaitCallInCurrentActor(preloadManager, &PreloadManagerBase::GetPreloaders, PreloadGroup::PreHydration);
  for (const PreloaderInfo& preloader : preloaders) {
    // Converted outside the try block, so an unknown state fails the whole listing, even when the
    // entry itself no longer exists.
    const PreHydrationState state = PreloadStateToPreHydrationState(preloader.state);
    std::string path;
    try {
      // Only InvalidKeyException skips an entry; another exception from the resolver leaves the
      // method and the roots gathered so far are lost.
      path = resolver(preloader.entry.fileId);
    } catch (const InvalidKeyException&) {
      continue;
    }
    roots.push_back({preloader.entry.fileId, state, path.empty() ? std::string("/") : std::move(path)});
  }
  return roots;
}

PreHydrationState PreHydrationManager::PreloadStateToPreHydrationState(PreloaderState state) const {
  // There is no default case: a value outside the four listed drops out of the switch and reaches
  // the throw.
  switch (state) {
    case PreloaderState::Running:
    case PreloaderState::Aborting:
      return PreHydrationState::InProgress;
    case PreloaderState::Completed:
      return PreHydrationState::Completed;
    case PreloaderState::Aborted:
      return PreHydrationState::Failed;
  }
  ORVIK_THROW(AssertionFailedException("Unknown PreloaderState: " + std::to_string(static_cast<unsigned>(state))));
}
