// The preload manager as its users see it: the kinds of preload, the states
// a preloader goes through, the records the queries answer with, and the
// three interfaces of the manager actor "Preloader" (what other actors call,
// what it sends itself, and what its preloaders call back directly).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/FileId/FileId.h"
#include "FileSystem/Interface/FsEntry.h"

class Preloader;
class TupleRange;

namespace BlockStore {
struct GetRequest;
}

/// One byte on the wire and in the counters.
enum class PreloadType : uint8_t {
  Sim = 0,
  Pin = 1,
  Unpin = 2,
  PreHydration = 3,
};

/// The two families the queries list apart.
enum class PreloadGroup : uint8_t {
  Standard = 0,
  PreHydration = 1,
};

/// Running and Aborting are active; Completed and Aborted are final until the
/// preloader is started again.
enum class PreloaderState : uint8_t {
  Running = 0,
  Aborting = 1,
  Completed = 2,
  Aborted = 3,
};

/// The preload state of one queried path: 1 being preloaded, 2 not covered by
/// an active pin preload, 3 being preloaded while that preload retries. Any
/// other value is the covering preloader's own answer.
using PreloadEntryState = uint8_t;

inline constexpr PreloadEntryState kPreloadEntryPreloading = 1;
inline constexpr PreloadEntryState kPreloadEntryNotPreloading = 2;
inline constexpr PreloadEntryState kPreloadEntryRetrying = 3;

/// "simulation", "pin", "unpin", "pre-hydration"; "unknown" for any other value.
const char* PreloadTypeToString(PreloadType type);

/// "running", "aborting", "completed", "aborted"; "unknown" for any other value.
const char* PreloaderStateToString(PreloaderState state);

/// Types 0 to 2 are Standard, 3 is PreHydration; any other value throws
/// AssertionFailedException "Unknown preload type: " with the number.
PreloadGroup GetPreloadGroup(PreloadType type);

/// One preloader as the manager reports it.
struct PreloaderInfo {
  FsEntry entry;
  PreloaderState state = PreloaderState::Running;
  uint64_t totalBytes = 0;
  uint64_t totalFetches = 0;
  uint64_t totalFiles = 0;
  uint64_t totalDirs = 0;
  uint32_t outstandingFetches = 0;
  uint32_t outstandingReadDirs = 0;
  bool simulated = false;
};

/// The manager's counters: the totals of retired preloaders plus those of the
/// ones it still holds, simulations left out.
struct PreloadManagerPerformance {
  uint64_t totalFetches = 0;
  uint64_t totalBytesFetched = 0;
  uint64_t totalFilesPreloaded = 0;
  uint64_t totalDirsScanned = 0;
  uint32_t outstandingFetches = 0;
  uint32_t activePreloaders = 0;
  uint32_t pendingPreloaders = 0;
};

/// Called by message. The slot order is fixed: callers bind the
/// member-function pointers.
class PreloadManagerBase {
 public:
  virtual ~PreloadManagerBase() = default;

  /// Builds and starts a preloader of `type` for the entry; a failing lookup
  /// of the entry goes back to the caller. Nothing once the manager stops.
  virtual void StartPreload(const FileId& id, PreloadType type) = 0;
  /// Restarts every active preloader whose root lies within the entry.
  virtual void RestartParentPreloads(const FileId& id) = 0;
  /// Restarts every active preloader whose root is the entry, lies within it
  /// or holds it.
  virtual void RestartRelatedPreloaders(const FileId& id) = 0;
  virtual void RestartAllRunningPreloads() = 0;
  /// Aborts every active preloader of exactly that root.
  virtual void StopPreload(const FileId& id) = 0;
  /// Aborts every active preloader but the unpin ones, then retires all.
  virtual void StopAllPreloads() = 0;
  /// Aborts every active preloader of the entry or below it.
  virtual void StopPreloads(const FileId& id) = 0;
  /// One state per path, in order.
  virtual std::vector<PreloadEntryState> GetPreloadStates(const std::vector<std::string>& paths) = 0;
  /// The preloaders of the group, in the manager's order.
  virtual std::vector<PreloaderInfo> GetPreloaders(PreloadGroup group) = 0;
  virtual PreloadManagerPerformance GetPerformance() = 0;
  /// Drops completed and aborted preloaders without adding their counters.
  virtual void RemoveFinishedPreloaders() = 0;
};

/// The messages the manager sends itself. Slot order fixed.
class PreloadManagerInternal {
 public:
  virtual ~PreloadManagerInternal() = default;

  /// One pass that hands out I/O turns to the preloaders.
  virtual void IssueIos() = 0;
  /// Retires a finished preloader (sent with the retention delay).
  virtual void RemovePreloader(Preloader* preloader) = 0;
  /// The retry timer's tick: disarms it and runs a pass.
  virtual void OnRetryTimer() = 0;
  /// Whether the manager is in its retrying state.
  virtual bool IsRetrying() = 0;
};

/// What a preloader calls on its manager, directly and only inside the
/// manager's actor. None of the calls waits: each sends one message, counts
/// one outstanding I/O and returns; every callback runs on the manager's
/// actor. Slot order fixed.
class PreloadController {
 public:
  using RequestCallback = std::function<void(const std::shared_ptr<BlockStore::GetRequest>&)>;
  using DoneCallback = std::function<void()>;

  virtual ~PreloadController() = default;

  /// Reads one block through the data cache.
  virtual void FetchAsync(const std::shared_ptr<BlockStore::GetRequest>& request, RequestCallback onSuccess,
                          RequestCallback onFailure) = 0;
  /// The preloader has stopped; a second notice for it is harmless.
  virtual void OnPreloaderFinished(Preloader* preloader) = 0;
  /// Unpins every cached page of the file; `onDone` learns nothing of the
  /// outcome.
  virtual void UnpinAsync(const FileId& id, DoneCallback onDone) = 0;
  /// Pins metadata key ranges in the metadata-store cache.
  virtual void PinRanges(const std::vector<TupleRange>& ranges, DoneCallback onSuccess, DoneCallback onFailure) = 0;
  /// Releases metadata key ranges pinned before.
  virtual void UnpinRanges(const std::vector<TupleRange>& ranges, DoneCallback onSuccess,
                           DoneCallback onFailure) = 0;
};
