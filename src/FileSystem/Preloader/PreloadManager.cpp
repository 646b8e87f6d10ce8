/*
 * Runs preloads inside one actor and shares a limited number of outstanding I/Os among them. A
 * start looks up the root, ends the preloads that conflict with it, puts a new preloader into the
 * registry under the registry mutex and asks for an I/O pass. A pass goes round the registry and
 * lets active preloaders issue fetches and range calls; their completions record the outcome, free
 * the slot and start another pass. Failures put an entry into a retrying state that a timer paces.
 * Awaits park the actor and let other messages in, so loops that wait walk a copy of the registry.
 */
#include "FileSystem/Preloader/PreloadManager.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "BlockStore/Common/BlockRequests.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Utils/ScopedAction.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Preloader/GetRequestPreloader.h"
#include "FileSystem/Preloader/PreloadFileSystem.h"
#include "FileSystem/Preloader/PreloadManagerV3.h"
#include "FileSystem/Preloader/SimPreloader.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

namespace {

// Clock readings are in microseconds, and so are the stored retryStart and backoffUntil: a
// back-off of 250 ms is kept as now + 250000.
constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr int64_t kMicrosecondsPerMillisecond = 1000;
constexpr int64_t kDelayPreloadStartStepMs = 100;

/// The manager's default: the actor system delivers the messages after the
/// delay.
class SystemDelayedSends : public PreloadDelayedSends {
 public:
  // The owner is held by reference. The manager creates this object for itself and owns it, so the
  // reference lasts as long as the object is used.
  explicit SystemDelayedSends(ResumableActor& owner) : owner_(owner) {}

  // Fire and forget: the future is dropped, and the manager learns of the tick only through
  // OnRetryTimer.
  void SendRetryTimer(const ActorRef& manager, uint64_t delayMilliseconds) override {
    static_cast<void>(CallAsyncDelayed(owner_, 0, static_cast<int64_t>(delayMilliseconds), manager,
                                       &PreloadManagerInternal::OnRetryTimer));
  }
  // The preloader travels as a bare pointer that may be stale on arrival. RemovePreloader
  // therefore only compares it with the registry's pointers.
  void SendRemovePreloader(const ActorRef& manager, Preloader* preloader, uint64_t delayMilliseconds) override {
    static_cast<void>(CallAsyncDelayed(owner_, 0, static_cast<int64_t>(delayMilliseconds), manager,
                                       &PreloadManagerInternal::RemovePreloader, preloader));
  }

 private:
  ResumableActor& owner_;
};

// Call this only from inside a catch handler: it rethrows the exception in flight to find its
// type, and a bare throw with none in flight ends the process.
std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown non-standard error occurred.";
  }
}

// The types whose retrying flag limits them to probes. Other types are held back only by failed
// fetch rounds, and an offline or timeout exception from their IssueIo counts as an assertion
// failure.
bool IsPinOrPreHydration(PreloadType type) { return type == PreloadType::Pin || type == PreloadType::PreHydration; }

/// Runs a preloader's completion callback; its failure must not cost the
/// manager the accounting of the I/O.
template <typename F>
void RunCallback(const Logger& logger, F&& callback) {
  try {
    callback();
  } catch (...) {
    ORVIK_LOG_ERROR(logger, "A preload IO callback failed: " << DescribeCurrentException());
  }
}

}  // namespace

PreloadManager::PreloadManager(ActorRef fileSystem, ActorRef dataCache, ActorRef metaStore,
                               PreloadManagerOptions options)
    : logger_("Preloader"),
      clock_(options.clock != nullptr ? std::move(options.clock) : std::make_unique<MonotonicClock>()),
      delayedSends_(options.delayedSends),
      fileSystem_(std::move(fileSystem)),
      dataCache_(std::move(dataCache)),
      metaStore_(std::move(metaStore)),
      registryMutex_(this),
      issueMutex_(this),
      operationTracker_(this) {
  // A sender passed in through the options stays the caller's and must outlive the manager; only
  // the default one is owned here.
  if (delayedSends_ == nullptr) {
    ownDelayedSends_ = std::make_unique<SystemDelayedSends>(*this);
    delayedSends_ = ownDelayedSends_.get();
  }
}

PreloadManager::~PreloadManager() = default;

// -- File-system calls --------------------------------------------------------

std::string PreloadManager::AwaitGetEntryFullPath(const FileId& id) {
  // The path is optional for a preload, so a failed lookup is logged and yields an empty string.
  // The handler for a stopped actor must stand before the general one, or a stop would be
  // swallowed as a missing path.
  try {
    return AwaitCall(*this, kPreloadPriority, fileSystem_, &PreloadFileSystem::GetEntryPath, id,
                     PreloadFileSystem::kLiveTree);
  } catch (const InternalErrorException& e) {
    ORVIK_LOG_ERROR(logger_, "InternalErrorException: " << e.what());
  } catch (const ActorStoppedException&) {
    throw;
  } catch (const std::exception& e) {
    ORVIK_LOG_DEBUG(logger_, "Cannot read the path of " << id << ": " << e.what());
  }
  return {};
}

SecureString PreloadManager::AwaitGetShareKey(const FileId& id) {
  // Holding no key is a normal answer and gives an empty key, with which the preload still goes
  // ahead. Other exceptions pass to the caller.
  try {
    return AwaitCall(*this, kPreloadPriority, fileSystem_, &PreloadFileSystem::GetShareKey, id);
  } catch (const CryptoException&) {
  } catch (const AuthorizationException&) {
  }
  return {};
}

bool PreloadManager::AwaitIsInSubtree(const FileId& root, const FileId& entry) {
  return AwaitCall(*this, kPreloadPriority, fileSystem_, &PreloadFileSystem::IsInSubtree, root, entry);
}

// Only the entry lookup and unexpected key errors can fail this. It runs before the registry is
// touched, so an id that names no entry fails the start without having aborted another preload.
Preloader::Params PreloadManager::AwaitParams(const FileId& id, PreloadType type) {
  PreloadEntry root;
  root.entry =
      AwaitCall(*this, kPreloadPriority, fileSystem_, &PreloadFileSystem::GetEntryByIdOptionallyDecrypted, id);
  root.path = AwaitGetEntryFullPath(id);
  SecureString key = AwaitGetShareKey(id);
  return Preloader::Params(this, ActorRef(fileSystem_), logger_, type, root, key);
}

// -- Starting -----------------------------------------------------------------

void PreloadManager::StartPreload(const FileId& id, PreloadType type) {
  if (mode_ == Mode::Stopped) {
    return;
  }
  // Counts starts that are not yet done, for GetPerformance. The scoped action takes the count
  // back on every way out, exceptions included.
  ++pendingStarts_;
  ScopedAction pending([this] { --pendingStarts_; });
  const char* typeText = PreloadTypeToString(type);
  ORVIK_LOG_TRACE(logger_, "Starting preloader with type: " << typeText << " for entry id: " << id);
  const Preloader::Params params = AwaitParams(id, type);
  // The lookups park the actor, and OnStop may have run meanwhile, so the mode is tested a second
  // time before anything is inserted.
  if (mode_ == Mode::Stopped) {
    return;
  }
  while (ORVIK_DEBUG_CONDITION("DelayPreloadStart")) {
    AwaitDelay(kDelayPreloadStartStepMs);
  }
  ORVIK_LOG_TRACE(logger_, "Inserting preloader with type: " << typeText << " for entry id: " << id);
  const EntryRef entry = Insert(params);
  ORVIK_LOG_TRACE(logger_, "Preloader with type: " << typeText << " for entry id: " << id << " inserted.");
  // Started only after insertion: an I/O pass walks the registry, so a preloader outside it would
  // get no turn.
  entry->preloader->Start();
  SendIssueIos();
}

PreloadManager::EntryRef PreloadManager::Insert(const Preloader::Params& params) {
  // Held across the waits below, so that two overlapping starts cannot both miss each other. I/O
  // passes take issueMutex_ instead and go on meanwhile, which lets a preloader that is awaited
  // here finish.
  MutexLock hold(registryMutex_);
  switch (params.type) {
    case PreloadType::Sim:
      return InsertSimPreloader(params);
    case PreloadType::PreHydration:
      return InsertPreHydrationPreloader(params);
    default:
      return InsertPreloader(params);
  }
}

PreloadManager::EntryRef PreloadManager::InsertSimPreloader(const Preloader::Params& params) {
  // Created before the old simulation is touched: creation awaits the file system and may throw,
  // and then the old one stays as it was.
  std::unique_ptr<Preloader> preloader = CreatePreloader(params);
  const std::vector<EntryRef> copy = registry_;
  for (const EntryRef& entry : copy) {
    Preloader& old = *entry->preloader;
    // There is no test for activity here: a finished simulation of the same root is replaced too,
    // so repeated simulations of one root reuse one registry slot.
    if (old.GetType() == PreloadType::Sim && old.GetEntry().fileId == params.entry.fileId) {
      old.AbortAndWait();
      // The old preloader's completions hold the entry, not the preloader:
      // a fresh entry takes the place, so none of them is charged to it.
      auto replacement = std::make_shared<PreloaderEntry>();
      replacement->preloader = std::move(preloader);
      const auto at = std::find(registry_.begin(), registry_.end(), entry);
      if (at != registry_.end()) {
        *at = replacement;
      } else {
        registry_.push_back(replacement);
      }
      return replacement;
    }
  }
  auto entry = std::make_shared<PreloaderEntry>();
  entry->preloader = std::move(preloader);
  registry_.push_back(entry);
  return entry;
}

// Skips simulations and inactive preloaders. A step may wait, hence the copy and the activity test
// made just before each step. An exception from a step is logged and the walk goes on, so a step
// cannot cancel the caller's work by throwing; only a stopped actor ends the walk.
void PreloadManager::ForEachActivePreloader(const std::function<void(const EntryRef&)>& step) {
  const std::vector<EntryRef> copy = registry_;
  for (const EntryRef& entry : copy) {
    Preloader& preloader = *entry->preloader;
    if (!preloader.IsActive() || preloader.GetType() == PreloadType::Sim) {
      continue;
    }
    try {
      step(entry);
    } catch (const ActorStoppedException&) {
      throw;
    } catch (...) {
      ORVIK_LOG_ERROR(logger_, "Error occurred in active preloaders iteration for preloader with type: "
                                   << PreloadTypeToString(preloader.GetType()) << " with root id: "
                                   << preloader.GetEntry().fileId << ". Reason: " << DescribeCurrentException());
    }
  }
}

PreloadManager::EntryRef PreloadManager::InsertPreHydrationPreloader(const Preloader::Params& params) {
  const FileId& newRoot = params.entry.fileId;
  // Ends pre-hydrations at or below the new root, since the new one covers them. With one running
  // on /a/b, a start on /a aborts it, while a start on /a/b/c leaves it running beside the new
  // one.
  ForEachActivePreloader([&](const EntryRef& entry) {
    Preloader& preloader = *entry->preloader;
    if (preloader.GetType() != PreloadType::PreHydration) {
      return;
    }
    const FileId& root = preloader.GetEntry().fileId;
    if (root == newRoot || AwaitIsInSubtree(newRoot, root)) {
      preloader.AbortAndWait();
    }
  });
  return Append(params);
}

PreloadManager::EntryRef PreloadManager::InsertPreloader(const Preloader::Params& params) {
  const FileId& newRoot = params.entry.fileId;
  // Preloads of the standard group at or below the new root are aborted whatever their type, so
  // the latest request wins: an unpin of /a ends a running pin of /a/b. One of the same type above
  // the new root is left alone.
  ForEachActivePreloader([&](const EntryRef& entry) {
    Preloader& preloader = *entry->preloader;
    if (GetPreloadGroup(preloader.GetType()) != PreloadGroup::Standard) {
      return;
    }
    const FileId& root = preloader.GetEntry().fileId;
    if (root == newRoot || AwaitIsInSubtree(newRoot, root)) {
      preloader.AbortAndWait();
    } else if (preloader.GetType() != params.type && AwaitIsInSubtree(root, newRoot)) {
      // A preload of the other kind over a tree that holds the new root: only
      // an unpin may cover a pin, and the pin waits for it to end.
      if (preloader.GetType() != PreloadType::Unpin) {
        ORVIK_THROW(AssertionFailedException("Assertion failed"));
      }
      // With an unpin of /a running and a pin of /a/b arriving, the pin waits here. Otherwise the
      // unpin could later release what the pin has just pinned.
      preloader.AwaitCompletion();
    }
  });
  return Append(params);
}

// Does no conflict checks of its own. The caller holds registryMutex_ and has already dealt with
// overlapping preloads.
PreloadManager::EntryRef PreloadManager::Append(const Preloader::Params& params) {
  auto entry = std::make_shared<PreloaderEntry>();
  entry->preloader = CreatePreloader(params);
  registry_.push_back(entry);
  return entry;
}

std::unique_ptr<Preloader> PreloadManager::CreatePreloader(const Preloader::Params& params) const {
  switch (params.type) {
    case PreloadType::Sim:
      return std::make_unique<SimPreloader>(params, SimulationEntries(params));
    case PreloadType::Pin:
    case PreloadType::Unpin:
      // Created on first use and then shared. Preloaders receive a bare pointer, so the manager
      // has to keep the helper for as long as they use it.
      if (nodeHelper_ == nullptr) {
        nodeHelper_ = NodeKvHelper::Create(KelsumVersion::Unknown);
      }
      if (params.type == PreloadType::Pin) {
        return std::make_unique<MetadataPinPreloader>(params, nodeHelper_.get());
      }
      // The pinned roots are read when the unpin is created, so the preloader works with the list
      // as it stood at that moment.
      return std::make_unique<MetadataUnpinPreloader>(params, AwaitPinnedRootIds(), nodeHelper_.get());
    case PreloadType::PreHydration:
      return std::make_unique<PreHydrationPreloader>(params);
    default:
      ORVIK_THROW(AssertionFailedException("Invalid preloader type."));
  }
}

// A simulation normally covers just its root entry. When the user sees the virtual tree at the
// root, the root's listing stands in for it, one entry per listed child.
std::vector<FsEntry> PreloadManager::SimulationEntries(const Preloader::Params& params) const {
  if (params.entry.fileId.IsRoot()) {
    // This method is const while AwaitCall needs a mutable actor, so the running actor is fetched.
    // The calls go out at the priority of the message being handled, not at preload priority.
    ResumableActor* self = CurrentActor();
    const MessagePriority own = self->GetCurrentPriority();
    if (AwaitCall(*self, own, fileSystem_, &PreloadFileSystem::IsVirtualTreeActive)) {
      return AwaitCall(*self, own, fileSystem_, &PreloadFileSystem::ReadDir, std::string());
    }
  }
  return {params.entry};
}

std::vector<FileId> PreloadManager::AwaitPinnedRootIds() const {
  return AwaitCall(*CurrentActor(), kPreloadPriority, fileSystem_, &PreloadFileSystem::GetPinnedRootIds);
}

void PreloadManager::SendIssueIos() {
  // Posts a message to itself instead of calling IssueIos, so the caller returns without waiting
  // for a pass that may park. If the actor is already going away, the lock yields null and nothing
  // is sent.
  if (ActorRef self = GetSelf().lock()) {
    static_cast<void>(MakeQueryCall(*this, GetCurrentPriority(), self, &PreloadManagerInternal::IssueIos));
  }
}

// -- Restarting and stopping --------------------------------------------------

void PreloadManager::RestartActivePreloaders(const Predicate& predicate) {
  // Works in two steps under one hold of the mutex: first abort all the matches and note type and
  // root, then start them afresh. The new preloaders are appended only after the walk, so the
  // predicate does not meet them.
  MutexLock hold(registryMutex_);
  struct Restart {
    PreloadType type;
    FileId id;
  };
  std::vector<Restart> restarts;
  ForEachActivePreloader([&](const EntryRef& entry) {
    Preloader& preloader = *entry->preloader;
    if (!predicate(preloader)) {
      return;
    }
    // Noted before the abort is awaited, so a root is restarted even if waiting for its old
    // preloader throws.
    restarts.push_back({preloader.GetType(), preloader.GetEntry().fileId});
    preloader.AbortAndWait();
  });
  for (const Restart& restart : restarts) {
    // Each restart fails alone: a root deleted meanwhile makes the lookup throw, which is logged,
    // and the remaining roots are still restarted.
    try {
      // A fresh lookup: the root may have been renamed or moved meanwhile.
      const Preloader::Params params = AwaitParams(restart.id, restart.type);
      const EntryRef entry = Append(params);
      entry->preloader->Start();
    } catch (const ActorStoppedException&) {
      throw;
    } catch (...) {
      ORVIK_LOG_ERROR(logger_, "Error occurred in active preloaders iteration for preloader with type: "
                                   << PreloadTypeToString(restart.type) << " with root id: " << restart.id
                                   << ". Reason: " << DescribeCurrentException());
    }
  }
  SendIssueIos();
}

void PreloadManager::RestartParentPreloads(const FileId& id) {
  RestartActivePreloaders([&](Preloader& preloader) { return AwaitIsInSubtree(preloader.GetEntry().fileId, id); });
}

void PreloadManager::RestartRelatedPreloaders(const FileId& id) {
  RestartActivePreloaders([&](Preloader& preloader) {
    const FileId& root = preloader.GetEntry().fileId;
    // Matches in both directions: for id /a/b, preloads rooted at /a, /a/b and /a/b/c all restart.
    return root == id || AwaitIsInSubtree(root, id) || AwaitIsInSubtree(id, root);
  });
}

void PreloadManager::RestartAllRunningPreloads() {
  RestartActivePreloaders([](Preloader&) { return true; });
}

void PreloadManager::StopPreload(const FileId& id) {
  if (mode_ == Mode::Stopped) {
    return;
  }
  const std::vector<EntryRef> copy = registry_;
  for (const EntryRef& entry : copy) {
    Preloader& preloader = *entry->preloader;
    // Exact root only, and simulations are included. Abort is requested but not awaited, so the
    // preloader may still be winding down when this returns.
    if (preloader.IsActive() && preloader.GetEntry().fileId == id) {
      preloader.Abort();
    }
  }
}

void PreloadManager::StopPreloads(const FileId& id) {
  if (mode_ == Mode::Stopped) {
    return;
  }
  const std::vector<EntryRef> copy = registry_;
  for (const EntryRef& entry : copy) {
    Preloader& preloader = *entry->preloader;
    if (!preloader.IsActive()) {
      continue;
    }
    const FileId& root = preloader.GetEntry().fileId;
    if (root == id || AwaitIsInSubtree(id, root)) {
      // The subtree test parks the manager: a stop may have come meanwhile.
      if (mode_ == Mode::Stopped) {
        return;
      }
      // Tested again because the preloader may have finished during the subtree test.
      if (preloader.IsActive()) {
        preloader.Abort();
      }
    }
  }
}

void PreloadManager::StopAllPreloads() {
  MutexLock hold(registryMutex_);
  for (const EntryRef& entry : std::vector<EntryRef>(registry_)) {
    Preloader& preloader = *entry->preloader;
    // Unpins are left to run to their end; the loop further down waits for them.
    if (preloader.IsActive() && preloader.GetType() != PreloadType::Unpin) {
      preloader.Abort();
    }
  }
  // Gives the remaining preloaders a turn before the wait, as they need I/O passes to finish.
  // Later turns come from the completions.
  IssueIos();
  for (const EntryRef& entry : std::vector<EntryRef>(registry_)) {
    if (entry->preloader->IsActive()) {
      Retire(entry);
    }
  }
  registry_.clear();
}

// Waits for the end first, so the totals are final when they are added to the manager's own.
// Simulations are left out here just as in GetPerformance.
void PreloadManager::Retire(const EntryRef& entry) {
  Preloader& preloader = *entry->preloader;
  preloader.AwaitCompletion();
  if (preloader.GetType() == PreloadType::Sim) {
    return;
  }
  totalFetches_ += preloader.GetTotalFetches();
  totalBytesFetched_ += preloader.GetTotalBytes();
  totalFilesPreloaded_ += preloader.GetTotalFiles();
  totalDirsScanned_ += preloader.GetTotalDirs();
}

void PreloadManager::OnStop() {
  // Set before anything waits: from now on starts, stops and removals return at once, and the
  // retrying state can no longer change the mode.
  mode_ = Mode::Stopped;
  try {
    if (!registry_.empty()) {
      ORVIK_LOG_WARNING(logger_, "Aborting all preload operations due to a stop signal.");
      StopAllPreloads();
    }
    // Comes after the preloads are drained. IssueIos needs TryEnter to succeed, and the unpins
    // still running depend on its passes.
    operationTracker_.Stop();
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(logger_, "Stopping the preloads failed: " << e.what());
  }
  CallableActor<PreloadManagerBase, PreloadManagerInternal>::OnStop();
}

// -- Finishing and removal ----------------------------------------------------

void PreloadManager::OnPreloaderFinished(Preloader* preloader) {
  if (mode_ == Mode::Stopped) {
    return;
  }
  // The finished preloader may have been the last one retrying, in which case the manager returns
  // to normal here.
  LeaveRetryingStateWhenClear();
  if (ActorRef self = GetSelf().lock()) {
    // Removal is delayed so that a finished preloader stays visible to GetPreloaders for the
    // retention time, converted here from seconds to milliseconds.
    delayedSends_->SendRemovePreloader(self, preloader, kFinishedRetentionSeconds * 1000);
  }
}

PreloadManager::EntryRef PreloadManager::FindEntry(const Preloader* preloader) const {
  for (const EntryRef& entry : registry_) {
    if (entry->preloader.get() == preloader) {
      return entry;
    }
  }
  return nullptr;
}

void PreloadManager::RemovePreloader(Preloader* preloader) {
  if (mode_ == Mode::Stopped) {
    return;
  }
  MutexLock hold(registryMutex_);
  const EntryRef entry = FindEntry(preloader);
  // The entry may be gone already, through RemoveFinishedPreloaders or a replaced simulation, and
  // the late message then has nothing to do.
  if (entry == nullptr) {
    return;
  }
  Retire(entry);
  // Nothing waits between Retire adding the totals and this erase, so GetPerformance cannot count
  // the preloader twice in between.
  const auto at = std::find(registry_.begin(), registry_.end(), entry);
  if (at != registry_.end()) {
    registry_.erase(at);
  }
}

void PreloadManager::RemoveFinishedPreloaders() {
  MutexLock hold(registryMutex_);
  // Drops finished entries without waiting for their retention time. Entries in any other state
  // stay.
  std::erase_if(registry_, [](const EntryRef& entry) {
    const PreloaderState state = entry->preloader->GetState();
    return state == PreloaderState::Completed || state == PreloaderState::Aborted;
  });
}

// -- Queries ------------------------------------------------------------------

std::vector<PreloadEntryState> PreloadManager::GetPreloadStates(const std::vector<std::string>& paths) {
  std::vector<PreloadEntryState> states;
  states.reserve(paths.size());
  for (const std::string& path : paths) {
    // One state per path, in the order asked. Only active pins count; with several matching pins
    // the last one decides, unless a pin that was asked about the path itself reports it as
    // preloading, which ends the search.
    PreloadEntryState state = kPreloadEntryNotPreloading;
    for (const EntryRef& entry : registry_) {
      const Preloader& preloader = *entry->preloader;
      if (preloader.GetType() != PreloadType::Pin || !preloader.IsActive()) {
        continue;
      }
      // The entry's retrying flag is used, not the manager's mode, so one stuck pin does not show
      // the paths of others as retrying.
      const PreloadEntryState covering = entry->retrying ? kPreloadEntryRetrying : kPreloadEntryPreloading;
      if (FsUtils::IsSubPath(path, preloader.GetPath())) {
        state = covering;
      } else if (FsUtils::IsSubPath(preloader.GetPath(), path)) {
        state = static_cast<PreloadEntryState>(preloader.GetPathState(path));
        if (state == kPreloadEntryPreloading) {
          state = covering;
          break;
        }
      }
    }
    states.push_back(state);
  }
  return states;
}

std::vector<PreloaderInfo> PreloadManager::GetPreloaders(PreloadGroup group) {
  std::vector<PreloaderInfo> infos;
  for (const EntryRef& entry : registry_) {
    if (GetPreloadGroup(entry->preloader->GetType()) == group) {
      infos.push_back(entry->preloader->GetInfo());
    }
  }
  return infos;
}

PreloadManagerPerformance PreloadManager::GetPerformance() {
  PreloadManagerPerformance performance;
  // Totals are those of retired preloaders plus those still registered: 100 fetches retired and 20
  // in the registry give 120.
  performance.totalFetches = totalFetches_;
  performance.totalBytesFetched = totalBytesFetched_;
  performance.totalFilesPreloaded = totalFilesPreloaded_;
  performance.totalDirsScanned = totalDirsScanned_;
  performance.outstandingFetches = outstandingIos_;
  performance.pendingPreloaders = pendingStarts_;
  for (const EntryRef& entry : registry_) {
    const Preloader& preloader = *entry->preloader;
    if (preloader.GetType() == PreloadType::Sim) {
      continue;
    }
    performance.totalFetches += preloader.GetTotalFetches();
    performance.totalBytesFetched += preloader.GetTotalBytes();
    performance.totalFilesPreloaded += preloader.GetTotalFiles();
    performance.totalDirsScanned += preloader.GetTotalDirs();
    if (preloader.GetState() == PreloaderState::Running) {
      ++performance.activePreloaders;
    }
  }
  return performance;
}

bool PreloadManager::IsRetrying() { return mode_ == Mode::Retrying; }

// -- I/O turns ----------------------------------------------------------------

void PreloadManager::IssueIos() {
  ++issueDepth_;
  ScopedAction depth([this] { --issueDepth_; });
  if (!operationTracker_.TryEnter()) {
    return;
  }
  ScopedAction leave([this] { operationTracker_.Leave(); });
  // At most one pass and one nested pass (waiting for the first) at a time.
  if (issueDepth_ >= 3) {
    // The waiting pass will look at the registry after this call, so a third pass would find
    // nothing more to do.
    return;
  }
  MutexLock hold(issueMutex_);
  if (registry_.empty()) {
    return;
  }
  // Issuing can park the actor while the registry changes. The copy keeps the entries alive and
  // the indexes valid; entries that ended meanwhile are refused by their activity test.
  const std::vector<EntryRef> copy = registry_;
  // Returning here loses nothing, since each completion frees a slot and calls IssueIos again.
  if (outstandingIos_ >= kMaxOutstandingIos) {
    return;
  }
  // The mark is where the last I/O was issued; the pass ends when a full round from there yields
  // none. With 3 entries and the cursor at 1, a fruitless pass tries 2, 0 and 1, then stops. If
  // entry 0 issues, the mark moves to 0 and a new round begins. The minimum covers a registry that
  // has shrunk below the old cursor.
  uint64_t mark = std::min<uint64_t>(cursor_, copy.size() - 1);
  // Tests the live registry, not the copy, so the pass also ends when StopAllPreloads clears it.
  while (!registry_.empty()) {
    ++cursor_;
    if (cursor_ >= copy.size()) {
      cursor_ = 0;
    }
    if (TryAwaitIssueIo(copy[cursor_])) {
      mark = cursor_;
    } else if (cursor_ == mark) {
      break;
    }
    if (outstandingIos_ >= kMaxOutstandingIos) {
      break;
    }
  }
}

void PreloadManager::OnRetryTimer() {
  // Both flags are cleared before the pass. Left set, they would make the pass refuse its probes
  // and schedule no further tick, and retrying would stall.
  retryTimerArmed_ = false;
  tickPending_ = false;
  IssueIos();
}

// Returns whether an I/O was issued. False covers inactive, held back and failed alike, and the
// pass then moves on to the next entry.
bool PreloadManager::TryAwaitIssueIo(const EntryRef& entry) {
  Preloader& preloader = *entry->preloader;
  if (!preloader.IsActive()) {
    return false;
  }
  if (TryRegulateIo(entry)) {
    return false;
  }
  // The I/O calls made from IssueIo read this to learn whom to charge. The issue mutex keeps
  // passes from overlapping, so it belongs to one entry at a time.
  currentEntry_ = entry;
  ScopedAction reset([this] { currentEntry_.reset(); });
  const char* reason = nullptr;
  try {
    return preloader.IssueIo();
  } catch (const Preloader::OfflineModeException&) {
    reason = "Offline mode detected";
  } catch (const TimeoutException&) {
    reason = "Operation timed out";
  } catch (const ActorStoppedException&) {
    throw;
  } catch (...) {
    ORVIK_LOG_ERROR(logger_, "Failed to issue a preload IO: " << DescribeCurrentException());
    return false;
  }
  if (!IsPinOrPreHydration(preloader.GetType())) {
    ORVIK_THROW(AssertionFailedException("Assertion failed"));
  }
  EnterRetryingState(entry, reason);
  // Uses up this tick's probe, so the entry is tried again after the next tick and not at once in
  // the same pass.
  ArmRetryTimer();
  return false;
}

// Returns true when the entry must not issue now. The order matters: the pre-hydration timeout
// comes first, then the back-off, then the limit of one probe per tick.
bool PreloadManager::TryRegulateIo(const EntryRef& entry) {
  Preloader& preloader = *entry->preloader;
  if (!preloader.IsActive()) {
    ORVIK_THROW(AssertionFailedException("Assertion failed"));
  }
  const int64_t now = clock_->Now();
  // Measured from the moment the entry entered the retrying state; further failures do not move
  // retryStart. Only pre-hydration gives up by time, while a pin goes on probing.
  if (preloader.GetType() == PreloadType::PreHydration && entry->retrying &&
      now - static_cast<int64_t>(entry->retryStart) >=
          static_cast<int64_t>(kPreHydrationRetryTimeoutSeconds) * kMicrosecondsPerSecond) {
    if (preloader.GetState() != PreloaderState::Aborting) {
      ORVIK_LOG_WARNING(logger_, "Pre-hydration retry timeout for entry '" << preloader.GetEntry().name << "' ("
                                                                           << preloader.GetEntry().fileId
                                                                           << ") exceeded, aborting pre-hydration.");
      preloader.Abort();
    }
    return true;
  }
  // A preloader that is active but not running, such as one being aborted, is not paced, so that
  // it can wind down without waiting for ticks.
  if (preloader.GetState() != PreloaderState::Running) {
    return false;
  }
  // A preloader in its back-off sends nothing until the back-off ends; the
  // retry timer's ticks look again.
  if (entry->fetchFailureRounds != 0 && now < entry->backoffUntil) {
    // Waiting takes no probe: another entry may send this second's.
    ScheduleTick();
    return true;
  }
  const bool probing =
      (entry->retrying && IsPinOrPreHydration(preloader.GetType())) || entry->fetchFailureRounds != 0;
  if (!probing) {
    return false;
  }
  // One probe per tick from all retrying entries together.
  if (retryTimerArmed_) {
    return true;
  }
  // This entry takes the tick's probe. The flag holds back other retrying entries until
  // OnRetryTimer clears it.
  ArmRetryTimer();
  return false;
}

void PreloadManager::ArmRetryTimer() {
  if (retryTimerArmed_) {
    return;
  }
  retryTimerArmed_ = true;
  ScheduleTick();
}

// Keeps at most one tick message under way. This is separate from retryTimerArmed_, which says
// that the probe is spent: an entry in back-off needs a tick but must not use up the probe.
void PreloadManager::ScheduleTick() {
  if (tickPending_) {
    return;
  }
  if (ActorRef self = GetSelf().lock()) {
    tickPending_ = true;
    delayedSends_->SendRetryTimer(self, kRetryTimerDelayMilliseconds);
  }
}

void PreloadManager::EnterRetryingState(const EntryRef& entry, const std::string& reason) {
  if (mode_ == Mode::Normal) {
    ORVIK_LOG_WARNING(logger_, "Switching to retrying state, reason:" << reason);
    mode_ = Mode::Retrying;
  }
  // The epoch rises only on entering the state, not on each repeated failure. ApplyOutcome
  // compares it to tell probes from I/Os sent before the trouble began.
  if (!entry->retrying) {
    entry->retryStart = static_cast<uint64_t>(clock_->Now());
    entry->retrying = true;
    ++entry->retryEpoch;
  }
}

void PreloadManager::LeaveRetryingState(const EntryRef& entry) {
  if (mode_ == Mode::Stopped) {
    return;
  }
  // One entry's success returns the whole manager to normal. Other entries keep their own flags
  // and go on probing until they succeed themselves.
  if (entry->retrying && mode_ == Mode::Retrying) {
    ORVIK_LOG_NOTICE(logger_, "Switching off retrying state.");
    mode_ = Mode::Normal;
  }
  // Also when another entry's success has ended the manager's retrying
  // state already: a flag left set would keep the entry at one probe a tick.
  entry->retrying = false;
}

void PreloadManager::LeaveRetryingStateWhenClear() {
  if (mode_ != Mode::Retrying) {
    return;
  }
  for (const EntryRef& entry : registry_) {
    if (entry->retrying && entry->preloader->IsActive()) {
      return;
    }
  }
  mode_ = Mode::Normal;
}

void PreloadManager::OnFetchFailed(const EntryRef& entry, uint64_t epoch) {
  // Requests sent before the latest back-off began fail together when the
  // store goes away; they count as one round, not one each.
  if (epoch != entry->fetchFailureEpoch) {
    return;
  }
  ++entry->fetchFailureEpoch;
  ++entry->fetchFailureRounds;
  Preloader& preloader = *entry->preloader;
  if (entry->fetchFailureRounds >= kMaxFetchFailureRounds) {
    ORVIK_LOG_WARNING(logger_, "Giving up the " << PreloadTypeToString(preloader.GetType()) << " preload of '"
                                                << preloader.GetEntry().name << "' (" << preloader.GetEntry().fileId
                                                << ") after " << entry->fetchFailureRounds
                                                << " failed fetch rounds.");
    // Cleared before the abort, so that neither back-off nor probe pacing holds the entry back
    // while it winds down.
    entry->fetchFailureRounds = 0;
    LeaveRetryingState(entry);
    // Needed besides the call above, which returns early once the manager is stopped and would
    // leave the flag set.
    entry->retrying = false;
    if (preloader.IsActive()) {
      preloader.Abort();
    }
    return;
  }
  // The delay doubles with each round: the first value, then 2, 4 and 8 times it, up to the
  // maximum. Limiting the shift to 16 keeps it in range whatever the round count.
  const uint64_t backoffMs =
      std::min(kMaxFetchBackoffMilliseconds,
               kFirstFetchBackoffMilliseconds << std::min<uint32_t>(entry->fetchFailureRounds - 1, 16));
  entry->backoffUntil = clock_->Now() + static_cast<int64_t>(backoffMs) * kMicrosecondsPerMillisecond;
  EnterRetryingState(entry, "Fetch failed");
  ArmRetryTimer();
}

void PreloadManager::ApplyOutcome(const EntryRef& entry, Outcome outcome, IoEpochs epochs) {
  switch (outcome) {
    case Outcome::Success:
      // A success that was sent before the latest failed round does not clear the count, as it
      // says nothing about the store after that failure.
      if (epochs.fetchFailure == entry->fetchFailureEpoch) {
        entry->fetchFailureRounds = 0;
      }
      // A metadata range pinned or a block fetched before the failures began
      // says nothing of the store since: only an I/O issued in retrying
      // state is a probe whose success ends it.
      if (epochs.retry == entry->retryEpoch) {
        LeaveRetryingState(entry);
      }
      return;
    case Outcome::PinningQuotaReached:
      // Does not arm the timer itself. The pass that CompleteIo starts next finds the entry
      // retrying and lets it probe, or holds it until the next tick.
      EnterRetryingState(entry, "Cache pinning quota reached");
      return;
    case Outcome::ObjectStoreInaccessible:
      EnterRetryingState(entry, "Object store inaccessible");
      return;
    case Outcome::PinRangeNotFound:
      // Reset comes first, so the preloader's next I/O, sent as a probe, follows the reset.
      entry->preloader->Reset();
      EnterRetryingState(entry, "Pin range not found");
      return;
    case Outcome::FetchFailed:
      OnFetchFailed(entry, epochs.fetchFailure);
      return;
  }
  EnterRetryingState(entry, "Unknown");
}

PreloadManager::IoEpochs PreloadManager::CurrentEpochs() const {
  // With no entry in turn the defaults do no harm: CompleteIo skips the outcome when the entry is
  // null.
  if (currentEntry_ == nullptr) {
    return {};
  }
  return {currentEntry_->fetchFailureEpoch, currentEntry_->retryEpoch};
}

void PreloadManager::CompleteIo(const EntryRef& entry, Outcome outcome, IoEpochs epochs) {
  if (entry != nullptr) {
    // An exception must not get past this point, or the count below would stay too high and a slot
    // would be lost for good.
    try {
      ApplyOutcome(entry, outcome, epochs);
    } catch (...) {
      ORVIK_LOG_ERROR(logger_, "Applying the outcome of a preload IO failed: " << DescribeCurrentException());
    }
  }
  // Lowered before the pass, which could otherwise find the limit still reached and return without
  // using the freed slot.
  --outstandingIos_;
  IssueIos();
}

// -- I/O ----------------------------------------------------------------------

void PreloadManager::FetchAsync(const std::shared_ptr<BlockStore::GetRequest>& request, RequestCallback onSuccess,
                                RequestCallback onFailure) {
  ++outstandingIos_;
  ORVIK_LOG_TRACE(logger_, "Fetching from object " << request->id.objectId << ", block " << request->interval.first);
  // Taken now, because currentEntry_ is reset long before the answer comes. The copy also keeps
  // the preloader alive for its callbacks after it has left the registry.
  EntryRef entry = currentEntry_;
  const IoEpochs epochs = CurrentEpochs();
  std::shared_ptr<Future<std::vector<BlockStore::Block>>> future;
  try {
    future = MakeQueryCall(*this, kPreloadPriority, dataCache_, &BlockStore::BlockStoreBase::Get, request.get());
  } catch (...) {
    // No continuation will run for a call that was never sent, so the count is taken back here.
    --outstandingIos_;
    throw;
  }
  ActorRef self = GetSelf().lock();
  // The captured self keeps the manager alive until the answer, and the captured request keeps
  // alive the object that the call received as a bare pointer.
  future->Then([this, self, entry, request, onSuccess = std::move(onSuccess), onFailure = std::move(onFailure),
                epochs](FutureMessage* answer) {
    Outcome outcome = Outcome::Success;
    const bool pin = entry != nullptr && entry->preloader->GetType() == PreloadType::Pin;
    answer->SetConsumed();
    if (!answer->HasException()) {
      // The block arrived but the cache did not pin it. For a pin that is a failure, reported as a
      // full quota; other types take the same answer as a success.
      if (pin && !request->pinned) {
        RunCallback(logger_, [&] { onFailure(request); });
        outcome = Outcome::PinningQuotaReached;
      } else {
        RunCallback(logger_, [&] { onSuccess(request); });
        ORVIK_LOG_TRACE(logger_, "Fetch from object " << request->id.objectId << ", block "
                                                      << request->interval.first << " completed.");
      }
    } else {
      try {
        // A store that cannot be reached only puts the entry into retrying. Other errors count as
        // failed rounds, which back off and in the end abort the preload.
        std::rethrow_exception(answer->GetException());
      } catch (const ObjectStoreInaccessibleException&) {
        RunCallback(logger_, [&] { onFailure(request); });
        outcome = Outcome::ObjectStoreInaccessible;
      } catch (...) {
        ORVIK_LOG_TRACE(logger_, "Fetch from object " << request->id.objectId << ", block "
                                                      << request->interval.first
                                                      << " failed:" << DescribeCurrentException());
        RunCallback(logger_, [&] { onFailure(request); });
        outcome = Outcome::FetchFailed;
      }
    }
    CompleteIo(entry, outcome, epochs);
  });
}

void PreloadManager::UnpinAsync(const FileId& id, DoneCallback onDone) {
  ++outstandingIos_;
  std::shared_ptr<Future<void>> future;
  try {
    future = MakeQueryCall(*this, kPreloadPriority, dataCache_, &BlockStore::CacheControl::Unpin, id);
  } catch (...) {
    --outstandingIos_;
    throw;
  }
  ActorRef self = GetSelf().lock();
  future->Then([this, self, onDone = std::move(onDone)](FutureMessage* answer) {
    // The answer is not examined for an exception: a failed unpin counts as done, and no entry
    // enters the retrying state for it.
    answer->SetConsumed();
    RunCallback(logger_, [&] { onDone(); });
    --outstandingIos_;
    IssueIos();
  });
}

void PreloadManager::PinRanges(const std::vector<TupleRange>& ranges, DoneCallback onSuccess,
                               DoneCallback onFailure) {
  SendRangeCall(
      [&] {
        return MakeQueryCall(*this, kPreloadPriority, metaStore_, &MetaStoreCacheControl::PinRanges, ranges,
                             MetaStorePinType::SoftPin);
      },
      std::move(onSuccess), std::move(onFailure));
}

void PreloadManager::UnpinRanges(const std::vector<TupleRange>& ranges, DoneCallback onSuccess,
                                 DoneCallback onFailure) {
  SendRangeCall(
      [&] {
        return MakeQueryCall(*this, kPreloadPriority, metaStore_, &MetaStoreCacheControl::UnpinRanges, ranges);
      },
      std::move(onSuccess), std::move(onFailure));
}

// Shared path of pinning and unpinning ranges. The send function is called before this returns, so
// it may refer to the caller's arguments, while the callbacks are moved into the continuation.
void PreloadManager::SendRangeCall(const std::function<std::shared_ptr<Future<void>>()>& send,
                                   DoneCallback onSuccess, DoneCallback onFailure) {
  ++outstandingIos_;
  EntryRef entry = currentEntry_;
  const IoEpochs epochs = CurrentEpochs();
  std::shared_ptr<Future<void>> future;
  try {
    future = send();
  } catch (...) {
    --outstandingIos_;
    throw;
  }
  ActorRef self = GetSelf().lock();
  future->Then([this, self, entry, epochs, onSuccess = std::move(onSuccess),
                onFailure = std::move(onFailure)](FutureMessage* answer) {
    Outcome outcome = Outcome::Success;
    answer->SetConsumed();
    if (!answer->HasException()) {
      RunCallback(logger_, [&] { onSuccess(); });
    } else {
      try {
        std::rethrow_exception(answer->GetException());
      } catch (const PinRangeNotFoundException&) {
        RunCallback(logger_, [&] { onFailure(); });
        outcome = Outcome::PinRangeNotFound;
      } catch (...) {
        ORVIK_LOG_TRACE(logger_, "Fetch range failed: " << DescribeCurrentException());
        RunCallback(logger_, [&] { onFailure(); });
        // Any failure other than a missing range is treated as a full quota: the entry retries at
        // the pace of the ticks, with no back-off and no limit on rounds.
        outcome = Outcome::PinningQuotaReached;
      }
    }
    CompleteIo(entry, outcome, epochs);
  });
}

// -- The factory --------------------------------------------------------------

ActorBuilder MakePreloadManagerBuilder(ActorRef fileSystem, ActorRef dataCache, ActorRef metaStore,
                                       PreloadManagerOptions options) {
  // The options own a clock and cannot be copied, while the builder may be, so they sit behind a
  // shared pointer. The first actor built takes them; a later one would find no clock in them and
  // use the default.
  auto held = std::make_shared<PreloadManagerOptions>(std::move(options));
  return [fileSystem = std::move(fileSystem), dataCache = std::move(dataCache), metaStore = std::move(metaStore),
          held]() -> Actor* {
    // The version is read when the actor is built, not when the builder is made, so the context
    // must be set up by then.
    if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4) {
      return new PreloadManagerV3(fileSystem, dataCache, metaStore, std::move(*held));
    }
    return new PreloadManager(fileSystem, dataCache, metaStore, std::move(*held));
  };
}
