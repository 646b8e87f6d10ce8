// The preload manager actor "Preloader": it owns the registry of preloaders,
// starts, restarts, stops and retires them, answers the queries of their
// states and counters, and hands out I/O turns under a bound of outstanding
// calls. A failure that may heal puts it into a retrying state in which the
// failing preloaders send one probe a second; a preloader whose fetches keep
// failing for no such reason backs off further and is given up after a
// bounded number of failed probes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorRef.h"
#include "Actors/CallableActor.h"
#include "Actors/Fwd.h"
#include "Actors/Mutex.h"
#include "Actors/OperationTracker.h"
#include "Common/Logging/Logger.h"
#include "Common/Time/MonotonicClock.h"
#include "FileSystem/Preloader/PreloadManagerBase.h"
#include "FileSystem/Preloader/Preloader.h"

class NodeKvHelper;

/// How the manager's delayed messages to itself travel: the retry timer's
/// tick and the removal of a finished preloader. The manager's default hands
/// them to the actor system; a test holds them and delivers them itself.
/// Called on the manager's actor only.
class PreloadDelayedSends {
 public:
  virtual ~PreloadDelayedSends() = default;
  /// Has PreloadManagerInternal::OnRetryTimer reach `manager` after the delay.
  virtual void SendRetryTimer(const ActorRef& manager, uint64_t delayMilliseconds) = 0;
  /// Has PreloadManagerInternal::RemovePreloader(preloader) reach `manager`
  /// after the delay.
  virtual void SendRemovePreloader(const ActorRef& manager, Preloader* preloader, uint64_t delayMilliseconds) = 0;
};

/// What a manager is built with besides its three actors.
struct PreloadManagerOptions {
  /// The time source of the retry figures; null: the steady clock.
  std::unique_ptr<MonotonicClockBase> clock;
  /// Not owned, outlives the manager; null: the actor system's delayed sends.
  PreloadDelayedSends* delayedSends = nullptr;
};

class PreloadManager : public CallableActor<PreloadManagerBase, PreloadManagerInternal>, public PreloadController {
 public:
  /// One preloader of the registry, shared with the current-entry slot and
  /// with every completion still in flight.
  struct PreloaderEntry {
    std::unique_ptr<Preloader> preloader;
    /// The entry met a retryable failure and is in retrying state.
    bool retrying = false;
    /// The clock's Now when the entry entered retrying state.
    uint64_t retryStart = 0;
    /// Failed probes in a row of fetches that failed for no retryable
    /// reason; a success clears it.
    uint32_t fetchFailureRounds = 0;
    /// Counts the back-offs begun; a fetch issued before the latest one does
    /// not count as a probe of it.
    uint64_t fetchFailureEpoch = 0;
    /// Counts the entries into retrying state; an I/O issued before the
    /// latest one predates the trouble, and its success does not end it.
    uint64_t retryEpoch = 0;
    /// Until then (clock microseconds) the entry sends nothing.
    int64_t backoffUntil = 0;
  };

  /// The entry's epochs when an I/O was issued.
  struct IoEpochs {
    uint64_t fetchFailure = 0;
    uint64_t retry = 0;
  };

  static constexpr uint32_t kMaxOutstandingIos = 64;
  static constexpr uint64_t kPreHydrationRetryTimeoutSeconds = 900;
  static constexpr uint64_t kFinishedRetentionSeconds = 60;
  static constexpr uint64_t kRetryTimerDelayMilliseconds = 1000;
  /// Failed probes in a row after which a preloader whose fetches fail for
  /// no retryable reason is given up.
  static constexpr uint32_t kMaxFetchFailureRounds = 10;
  /// The back-off after the first failed round; it doubles with each further
  /// one up to the maximum.
  static constexpr uint64_t kFirstFetchBackoffMilliseconds = 1000;
  static constexpr uint64_t kMaxFetchBackoffMilliseconds = 60000;
  /// The message priority of every call the manager makes on other actors.
  static constexpr MessagePriority kPreloadPriority = -5;

  /// The file-system actor (PreloadFileSystem), the data cache (the block
  /// path and BlockStore::CacheControl) and the client metadata-store actor
  /// (MetaStoreCacheControl).
  PreloadManager(ActorRef fileSystem, ActorRef dataCache, ActorRef metaStore, PreloadManagerOptions options = {});
  ~PreloadManager() override;

  // PreloadManagerBase
  void StartPreload(const FileId& id, PreloadType type) override;
  void RestartParentPreloads(const FileId& id) override;
  void RestartRelatedPreloaders(const FileId& id) override;
  void RestartAllRunningPreloads() override;
  void StopPreload(const FileId& id) override;
  void StopAllPreloads() override;
  void StopPreloads(const FileId& id) override;
  std::vector<PreloadEntryState> GetPreloadStates(const std::vector<std::string>& paths) override;
  std::vector<PreloaderInfo> GetPreloaders(PreloadGroup group) override;
  PreloadManagerPerformance GetPerformance() override;
  void RemoveFinishedPreloaders() override;

  // PreloadManagerInternal
  void IssueIos() override;
  void RemovePreloader(Preloader* preloader) override;
  void OnRetryTimer() override;
  bool IsRetrying() override;

  // PreloadController
  void FetchAsync(const std::shared_ptr<BlockStore::GetRequest>& request, RequestCallback onSuccess,
                  RequestCallback onFailure) override;
  void OnPreloaderFinished(Preloader* preloader) override;
  void UnpinAsync(const FileId& id, DoneCallback onDone) override;
  void PinRanges(const std::vector<TupleRange>& ranges, DoneCallback onSuccess, DoneCallback onFailure) override;
  void UnpinRanges(const std::vector<TupleRange>& ranges, DoneCallback onSuccess, DoneCallback onFailure) override;

  void OnStop() override;

 protected:
  /// The preloader of the parameters' type. The preloader kinds of the
  /// current formats; AssertionFailedException "Invalid preloader type." for
  /// any other type.
  virtual std::unique_ptr<Preloader> CreatePreloader(const Preloader::Params& params) const;
  /// What a simulation walks: the root entry, or the root directory's
  /// listing when the root is the kelsum root and the file system shows the
  /// virtual tree of shares. Awaits the file system on the manager's actor.
  std::vector<FsEntry> SimulationEntries(const Preloader::Params& params) const;
  /// The pinned roots, awaited from the file system.
  std::vector<FileId> AwaitPinnedRootIds() const;

  const Logger& GetLogger() const { return logger_; }
  const ActorRef& GetFileSystem() const { return fileSystem_; }

 private:
  using EntryRef = std::shared_ptr<PreloaderEntry>;
  using Predicate = std::function<bool(Preloader&)>;

  enum class Mode : uint8_t { Normal = 0, Retrying = 1, Stopped = 2 };

  /// The outcome of one completed I/O, as it moves the retrying state.
  enum class Outcome : uint8_t {
    Success = 0,
    PinningQuotaReached = 1,
    ObjectStoreInaccessible = 2,
    PinRangeNotFound = 3,
    /// A fetch that failed for no retryable reason: the back-off.
    FetchFailed = 4,
  };

  // The awaited file-system calls.
  Preloader::Params AwaitParams(const FileId& id, PreloadType type);
  std::string AwaitGetEntryFullPath(const FileId& id);
  SecureString AwaitGetShareKey(const FileId& id);
  bool AwaitIsInSubtree(const FileId& root, const FileId& entry);

  EntryRef Insert(const Preloader::Params& params);
  EntryRef InsertSimPreloader(const Preloader::Params& params);
  EntryRef InsertPreHydrationPreloader(const Preloader::Params& params);
  EntryRef InsertPreloader(const Preloader::Params& params);
  EntryRef Append(const Preloader::Params& params);
  /// Runs `step` for each active non-simulation preloader of a copy of the
  /// registry; a failing step is logged and the scan goes on.
  void ForEachActivePreloader(const std::function<void(const EntryRef&)>& step);
  void RestartActivePreloaders(const Predicate& predicate);
  /// Awaits the preloader's end and adds its counters to the totals.
  void Retire(const EntryRef& entry);
  void SendIssueIos();

  bool TryAwaitIssueIo(const EntryRef& entry);
  bool TryRegulateIo(const EntryRef& entry);
  void ArmRetryTimer();
  /// Has a tick come without taking the probe of the coming second.
  void ScheduleTick();
  void EnterRetryingState(const EntryRef& entry, const std::string& reason);
  void LeaveRetryingState(const EntryRef& entry);
  /// Leaves the manager's retrying state once no active entry is retrying.
  void LeaveRetryingStateWhenClear();
  void ApplyOutcome(const EntryRef& entry, Outcome outcome, IoEpochs epochs);
  /// Counts a failed round of the entry's fetches and begins its back-off;
  /// gives the preloader up after the last round.
  void OnFetchFailed(const EntryRef& entry, uint64_t epoch);
  /// The registry's entry of the preloader; null when it holds none.
  EntryRef FindEntry(const Preloader* preloader) const;
  /// Runs a completion's I/O accounting: the outcome, then one outstanding
  /// I/O less and the next pass.
  void CompleteIo(const EntryRef& entry, Outcome outcome, IoEpochs epochs);
  /// The current entry's epochs, for an I/O issued now.
  IoEpochs CurrentEpochs() const;
  /// Sends one metadata-range call (`send` makes it) as an I/O of the
  /// current entry: counted while in flight, its answer run through the
  /// callbacks and the outcome table.
  void SendRangeCall(const std::function<std::shared_ptr<Future<void>>()>& send, DoneCallback onSuccess,
                     DoneCallback onFailure);

  Logger logger_;
  std::unique_ptr<MonotonicClockBase> clock_;
  PreloadDelayedSends* delayedSends_;
  std::unique_ptr<PreloadDelayedSends> ownDelayedSends_;
  const ActorRef fileSystem_;
  const ActorRef dataCache_;
  const ActorRef metaStore_;
  // Made on the first metadata pin or unpin: kelsums below format 4 have no
  // node records, and their manager never asks for it.
  mutable std::unique_ptr<NodeKvHelper> nodeHelper_;

  uint64_t totalFetches_ = 0;
  uint64_t totalBytesFetched_ = 0;
  uint64_t totalFilesPreloaded_ = 0;
  uint64_t totalDirsScanned_ = 0;
  uint32_t outstandingIos_ = 0;
  uint32_t pendingStarts_ = 0;
  /// A probe has gone out since the last tick (or a
  /// retryable failure armed the timer).
  bool retryTimerArmed_ = false;
  /// A tick is on its way.
  bool tickPending_ = false;
  uint64_t cursor_ = ~uint64_t{0};
  uint32_t issueDepth_ = 0;
  Mode mode_ = Mode::Normal;

  Mutex registryMutex_;
  Mutex issueMutex_;
  OperationTracker operationTracker_;
  std::vector<EntryRef> registry_;
  EntryRef currentEntry_;
};

/// The actor builder of the preload manager for the process-wide kelsum
/// format version: the manager of format version 3 below 4, else
/// PreloadManager. The client creates the actor "Preloader" with it.
ActorBuilder MakePreloadManagerBuilder(ActorRef fileSystem, ActorRef dataCache, ActorRef metaStore,
                                       PreloadManagerOptions options = {});
