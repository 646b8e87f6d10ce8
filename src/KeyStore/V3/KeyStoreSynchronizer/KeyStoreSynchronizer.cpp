/*
 * Moves batches of updates between the local store and the hub. Synchronize runs one pass under
 * the pass mutex: SynchronizeLocal pulls from the hub, then SynchronizeRemote pushes what the hub
 * lacks. The pull keeps up to two fetches under way, an incremental and a full-sync one, and
 * handles whichever answers first, while FullSyncState decides whether the second is needed.
 * Periodic passes are chained by a delayed self-call made after the previous pass. Awaits let
 * other calls in, so suspended_ is read again between steps, and a suspender waits on
 * passFinished_. OnStart creates that event, so it must come before a pass.
 */
#include "KeyStore/V3/KeyStoreSynchronizer/KeyStoreSynchronizer.h"

#include <exception>
#include <functional>
#include <sstream>

#include "Actors/ActorCall.h"
#include "Actors/ActorEvent.h"
#include "Actors/ActorHost.h"
#include "Actors/CallAsync.h"
#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Common/Utils/Settings.h"
#include "Common/Utils/ScopedAction.h"
#include "DevSupport/DebugPointManager.h"
#include "Platform/Termination.h"

namespace V3 {

namespace {

// Priorities of the calls of a pass: the hub's traffic below local work.
constexpr MessagePriority kRemotePriority = -5;
// For the start-up fetches from the hub, which run outside a pass and are not meant to yield to
// local work.
constexpr MessagePriority kPriorityFetchPriority = 5;

// Without settings the fallback stands. A value that cannot be converted to an unsigned 64-bit
// number throws, and so fails the construction.
uint64_t ReadSetting(Settings* settings, const std::string& key, uint64_t fallback) {
  if (settings == nullptr) {
    return fallback;
  }
  return settings->Get(key, Poco::Dynamic::Var(fallback)).convert<uint64_t>();
}

VersionVector OwnOnly(NodeId node, uint64_t counter) {
  VersionVector vector;
  vector.Add(Version(node, counter));
  return vector;
}

// `vector` with the own node's entry set to `counter`.
VersionVector WithOwn(VersionVector vector, NodeId node, uint64_t counter) {
  // Only the presence of the entry matters here; the position is not used. For node 7 and counter
  // 9, {1:40, 7:5} and {1:40} both become {1:40, 7:9}.
  size_t position = 0;
  if (vector.TryGet(node, &position)) {
    vector.Update(node, counter);
  } else {
    vector.Add(Version(node, counter));
  }
  return vector;
}

class Elapsed {
 public:
  Elapsed() : start_(GetSystemTimeUs()) {}
  uint64_t Microseconds() const {
    const uint64_t now = GetSystemTimeUs();
    // The system clock can be set back between the two readings. The difference is unsigned and
    // would wrap to a huge time in the counters, so it is cut to 0.
    return now > start_ ? now - start_ : 0;
  }

 private:
  uint64_t start_;
};

}  // namespace

// priorityConflicts_ is built from the member prioritySpaces_, because the parameter's vector has
// been moved from by then. Members are initialised in the order of their declaration, so
// prioritySpaces_ has to stay declared ahead of priorityConflicts_.
KeyStoreSynchronizer::KeyStoreSynchronizer(KeyStoreSynchronizerParams&& params)
    : local_(std::move(params.localStore)),
      remote_(std::move(params.remoteStore)),
      ownNode_(params.ownNode),
      maxFetchSize_(ReadSetting(params.settings, "keyStoreSynchronizer.maxFetchSize", kDefaultMaxFetchSize)),
      syncInterval_(ReadSetting(params.settings, "keyStoreSynchronizer.syncInterval", kDefaultSyncIntervalSeconds)),
      prioritySpaces_(std::move(params.prioritySpaces)),
      optionalKeys_(std::move(params.optionalKeys)),
      priorityConflicts_(prioritySpaces_),
      passMutex_(this),
      // Direct calls, not through the mailbox: the restore runs in OnStart,
      // before the actor serves its mailbox.
      fullSync_(
          ownNode_, [this](const VersionVector& limit) { StoreFullSyncLimit(limit); },
          [this] { return LoadFullSyncLimit(); }),
      fullSyncMutex_(this),
      progress_(ownNode_,
                [this] { return AwaitCall(*this, GetCurrentPriority(), remote_, &KeyStoreUpdater::GetSyncTime); }) {
  priorityBounds_.reserve(prioritySpaces_.size() * 2);
  for (uint8_t space : prioritySpaces_) {
    Tuple first;
    first.Append(TupleElement(space)).Append(TupleElement::Min());
    Tuple last;
    last.Append(TupleElement(space)).Append(TupleElement::Max());
    priorityBounds_.push_back(std::move(first));
    priorityBounds_.push_back(std::move(last));
  }
  // The bounds of space i stand at 2i and 2i+1: spaces {3, 9} give (3, min), (3, max), (9, min),
  // (9, max) and from these two ranges. The ranges are taken only once priorityBounds_ has its
  // final size.
  for (size_t i = 0; i < prioritySpaces_.size(); ++i) {
    priorityRanges_.emplace_back(priorityBounds_[2 * i].GetRange(), priorityBounds_[2 * i + 1].GetRange());
  }
}

KeyStoreSynchronizer::~KeyStoreSynchronizer() = default;

void KeyStoreSynchronizer::OnStart() {
  CallableActor::OnStart();
  // Starts unset, so awaiting it before a first pass has ended would park the caller; the waiters
  // therefore check passInProgress_ first.
  passFinished_ = std::make_unique<ActorEvent>(this, false);
  session_ = FindActor("ServerSession");
  // The session is optional. Without it no heartbeat news arrives from there, and connected_ keeps
  // its initial value.
  if (session_) {
    AwaitCall(*this, 0, session_, &Heartbeat::AddObserver, Self());
  }
  for (const uint8_t space : prioritySpaces_) {
    // The space is captured by value, because the filter is handed to the local store and outlives
    // this loop step.
    ConflictResolvable::KeyFilter inRange = [space](const ConstTuple& key) {
      return PrioritySpacesConflicts::InSpace(space, key);
    };
    strategyIds_.push_back(AwaitCall(*this, GetCurrentPriority(), local_,
                                     &ConflictResolvable::RegisterResolutionStrategy, inRange, Self()));
  }
  fullSync_.RestoreFullSync();
}

void KeyStoreSynchronizer::OnStop() {
  // Set before the wait, so that the running pass stops at its next check and no further one is
  // scheduled.
  suspended_ = true;
  if (passInProgress_) {
    passFinished_->Await();
  }
  for (uint32_t id : strategyIds_) {
    // Caught per strategy: one failed deregistration must not keep the others, the session or the
    // base class from being shut down.
    try {
      AwaitCall(*this, GetCurrentPriority(), local_, &ConflictResolvable::DeregisterResolutionStrategy, id);
    } catch (const std::exception& e) {
      ORVIK_LOG_WARNING(GetHost()->GetLogger(), "Failed to deregister a conflict strategy: " << e.what());
    }
  }
  strategyIds_.clear();
  if (session_) {
    try {
      AwaitCall(*this, 0, session_, &Heartbeat::RemoveObserver, Self());
    } catch (const std::exception& e) {
      ORVIK_LOG_WARNING(GetHost()->GetLogger(), "Failed to deregister the hearbeat observer: " << e.what());
    }
    session_.reset();
  }
  CallableActor::OnStop();
}

// ---- Scheduling --------------------------------------------------------------

void KeyStoreSynchronizer::ScheduleNextSynchronization() {
  // Each of these four flags can hold scheduling back, and what lifts one leads back here: a
  // resume, the scheduled pass itself, a heartbeat with a connection, and
  // StartSyncingAllKeyspaces.
  if (suspended_ || nextPassScheduled_ || !connected_ || !allKeySpaces_) {
    return;
  }
  // Kept until the delayed call runs, so that repeated heartbeats do not each add a pass. The
  // delay is in milliseconds: an interval of 1 second becomes 1000.
  nextPassScheduled_ = true;
  (void)CallAsyncDelayed(*this, GetCurrentPriority(), static_cast<int64_t>(syncInterval_ * 1000), Self(),
                         &SynchronizerInternal::SynchronizeAndScheduleNext);
}

void KeyStoreSynchronizer::SynchronizeAndScheduleNext() {
  // Cleared before the pass, otherwise the call at the end would find the flag still set and the
  // chain of passes would stop.
  nextPassScheduled_ = false;
  // The failure must not leave this method, or the next pass would not be scheduled.
  ExecuteSafe([this] { Synchronize(); });
  ScheduleNextSynchronization();
}

void KeyStoreSynchronizer::StartSyncingAllKeyspaces() {
  if (allKeySpaces_) {
    ORVIK_LOG_WARNING(GetHost()->GetLogger(),
                      "Calling StartSyncingAllKeyspaces() when all keyspaces syncing is already enabled");
    return;
  }
  allKeySpaces_ = true;
  // A mode restored in OnStart is already on when the first pass begins, and SynchronizeLocal
  // tells the observers only of a mode that comes on during its pass. They are therefore told
  // here.
  if (fullSync_.IsActive()) {
    AwaitNotifyFullSyncStarted();
  }
  ScheduleNextSynchronization();
}

SynchronizerControl::SyncStatus KeyStoreSynchronizer::GetSyncStatus() const {
  SyncStatus status;
  status.fullSyncActive = fullSync_.IsActive() ? 1 : 0;
  status.progressPercent = progress_.Percent();
  return status;
}

// The local store keeps the limit as the own node's sync point.
void KeyStoreSynchronizer::StoreFullSyncLimit(const VersionVector& limit) {
  // The empty limit of a finished run comes through here too, so the next start finds nothing to
  // resume.
  AwaitCall(*this, GetCurrentPriority(), local_, &KeyStoreControl::SetNodeSyncPoint, limit);
}

VersionVector KeyStoreSynchronizer::LoadFullSyncLimit() {
  return AwaitCall(*this, GetCurrentPriority(), local_, &KeyStoreControl::GetNodeSyncPoint);
}

uint64_t KeyStoreSynchronizer::GetFetchSize() const {
  // Read for every fetch, so a change of the debug point takes effect from the next batch on, even
  // within a running pass.
  return ORVIK_DEBUG_CONDITION(kSyncOneTransactionAtATimePoint) ? 1 : maxFetchSize_;
}

void KeyStoreSynchronizer::OnHeartbeat(bool connected) {
  // A lost connection does not stop a running pass or recall one already scheduled; it only keeps
  // the next from being scheduled.
  connected_ = connected;
  if (connected) {
    ScheduleNextSynchronization();
  }
}

void KeyStoreSynchronizer::SuspendSync() {
  ORVIK_LOG_INFO(GetHost()->GetLogger(), "Suspending sync...");
  // The pass notices this at its next check, so the wait below can last as long as the store call
  // it is in. Passes asked for from now on throw.
  suspended_ = true;
  if (passInProgress_) {
    passFinished_->Await();
  }
  ORVIK_LOG_INFO(GetHost()->GetLogger(), "Sync suspended.");
}

void KeyStoreSynchronizer::ResumeSync() {
  suspended_ = false;
  ORVIK_LOG_INFO(GetHost()->GetLogger(), "Sync resumed.");
  // Called directly, so the caller waits for the pass, though its failure does not reach the
  // caller. The pass runs even if periodic passes have not been enabled; only the scheduling after
  // it depends on that.
  SynchronizeAndScheduleNext();
}

// ---- Stale-metadata observers ----------------------------------------------

uint32_t KeyStoreSynchronizer::RegisterStaleMetaObserver(const ActorRef& observer) {
  const uint32_t id = nextObserverId_++;
  staleObservers_[id] = observer;
  return id;
}

void KeyStoreSynchronizer::DeregisterStaleMetaObserver(uint32_t id) {
  if (staleObservers_.erase(id) == 0) {
    ORVIK_THROW(InvalidArgumentException("Invalid registration id"), id);
  }
}

void KeyStoreSynchronizer::NotifyMetadataInvalidated() {
  // Nothing is awaited in this loop, so the map cannot change under it and needs no copy, unlike
  // in AwaitNotifyFullSyncStarted.
  for (const auto& [id, observer] : staleObservers_) {
    SendCall(observer, &StaleMetadataObserver::OnStaleMetadataInvalidated);
  }
}

void KeyStoreSynchronizer::AwaitNotifyFullSyncStarted() {
  // A copy: observers may come and go while one is awaited. One removed
  // meanwhile is not told.
  const std::map<uint32_t, ActorRef> observers = staleObservers_;
  for (const auto& entry : observers) {
    if (!staleObservers_.contains(entry.first)) {
      continue;
    }
    const ActorRef& observer = entry.second;
    // A failing observer is passed over, so the others still hear of the start and the pass goes
    // on.
    ExecuteSafe([&] { AwaitCall(*this, GetCurrentPriority(), observer, &StaleMetadataObserver::OnStaleMetadata); });
  }
}

// ---- A pass ------------------------------------------------------------------

void KeyStoreSynchronizer::Synchronize() {
  // The pass awaits the observers while it holds the pass mutex: a call from
  // one of them would wait for the pass, and the pass for the observer.
  if (passAwaitsObservers_) {
    ORVIK_THROW(InvalidStateException("Synchronization is waiting for the stale-metadata observers"));
  }
  // Taken after the check above: a call made by an observer has to fail at once instead of
  // queueing for this mutex.
  const MutexLock lock(passMutex_);
  // Checked only with the mutex held, since a suspend may have come in while this call waited for
  // a running pass.
  if (suspended_) {
    ORVIK_THROW(InvalidStateException("Metadata synchronization is currently turned off"));
  }
  passInProgress_ = true;
  // A suspender waits for this pass to end, whatever happened meanwhile: a
  // resume after the suspend must not leave it waiting for good. Woken
  // waiters are not affected by the next pass's reset.
  passFinished_->Reset();
  // Runs on every way out, exceptions included. It is declared after the lock and so destroyed
  // before it: the flag and the event are settled before a waiting pass can take the mutex and
  // reset them.
  const ScopedAction endPass([this] {
    passInProgress_ = false;
    passFinished_->Set();
  });
  try {
    SynchronizeLocal();
    SynchronizeRemote();
  } catch (const ClientVersionException& e) {
    ORVIK_LOG_FATAL(GetHost()->GetLogger(), e.what() << " Terminating the current process.");
    RequestTermination("");
  } catch (const std::exception& e) {
    ORVIK_LOG_WARNING(GetHost()->GetLogger(), "Synchronization failed: " << e.what());
    throw;
  }
}

FetchUpdatesOptions KeyStoreSynchronizer::RemoteOptions() const {
  FetchUpdatesOptions options;
  options.optionalKeys = optionalKeys_;
  options.flag = true;
  return options;
}

uint64_t KeyStoreSynchronizer::CountFetchedKeys(RawKeyStoreIterator& updates) {
  uint64_t count = 0;
  // Counting uses up the iterator, so it is moved back to the first record afterwards. Without
  // that the apply that follows would find the batch empty.
  for (updates.MoveFirst(); updates.IsValid(); updates.MoveNext()) {
    ++count;
  }
  updates.MoveFirst();
  return count;
}

// Pulls the hub's updates: the incremental stream from the local sync time
// on until it has caught up, and while full synchronisation mode is on the
// full-sync stream over the limit as well, each with at most one fetch
// under way. Returns only with no fetch under way. The full-sync stream's
// window lives in the full-sync state, so that a pass goes on where the
// last one stood, also after it failed.
void KeyStoreSynchronizer::SynchronizeLocal() {
  progress_.BeginPass();
  // Both states are new for each pass. The empty start makes the first incremental fetch begin at
  // the local sync time, so nothing of a failed pass's position is carried over.
  FetchState incremental;
  FetchState fullSync;
  bool fullSyncSeen = fullSync_.IsActive();
  // Once the incremental stream has caught up, the next incremental fetch
  // waits for the outstanding full-sync batch: asking again at once would
  // poll the hub for the whole of the batch.
  bool caughtUp = false;
  std::exception_ptr failure;
  try {
    while (!suspended_) {
      const bool fromFullSync = FetchNextUpdates(incremental, fullSync, caughtUp);
      // A batch that arrived after a suspend is not applied; the next pass fetches it again.
      if (suspended_) {
        break;
      }
      const bool more = fromFullSync ? OnFullSyncUpdates(fullSync) : ApplyIncrementalUpdates(incremental);
      // A full-sync batch sets this back to false. So an incremental reply with nothing more
      // pauses that stream, the outstanding full-sync batch is awaited alone, and after it the
      // incremental stream is asked again.
      caughtUp = !fromFullSync && !more;
      bool active = fullSync_.IsActive();
      // After a full-sync batch the incremental stream is asked once more
      // for what came meanwhile.
      const bool carryOn = incremental.pending != nullptr || active || more || fromFullSync;
      // Only a mode that came on during this pass is announced, and once per pass, since
      // fullSyncSeen is set right after. The flag makes Synchronize calls from the observers throw
      // while they are awaited.
      if (!fullSyncSeen && active) {
        passAwaitsObservers_ = true;
        {
          ScopedAction done([this] { passAwaitsObservers_ = false; });
          AwaitNotifyFullSyncStarted();
        }
        active = fullSync_.IsActive();
      }
      progress_.OnPassStep(carryOn, active, fromFullSync, incremental.start, incremental.end);
      if (carryOn) {
        fullSyncSeen = fullSyncSeen || active;
        continue;
      }
      // An active mode always carries on, so reaching this point with the mode seen means that the
      // walk has ended within this pass.
      if (fullSyncSeen) {
        NotifyMetadataInvalidated();
      }
      // Stays set when a pass is suspended or fails before this point, so a later pass that does
      // catch up sends the notice.
      if (firstLocalSyncPending_) {
        NotifyMetadataInvalidated();
        firstLocalSyncPending_ = false;
      }
      break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The fetches write into the two states: they must have answered before
  // the states go. The wait parks this call, which must not happen inside a
  // handler: the thread's record of the exceptions being handled would be
  // another call's by the time it resumes.
  if (failure == nullptr) {
    AwaitPendingFetches(incremental, fullSync);
    return;
  }
  try {
    AwaitPendingFetches(incremental, fullSync);
  } catch (const std::exception& e) {
    // The error leaving matters more than the pending fetch's.
    ORVIK_LOG_DEBUG(GetHost()->GetLogger(), "A pending fetch failed too: " << e.what());
  }
  std::rethrow_exception(failure);
}

// Waits for the replies without reading them. Nothing is lost: the next pass starts again from the
// local sync time, and the full-sync window has not moved for a reply that was not handled.
void KeyStoreSynchronizer::AwaitPendingFetches(FetchState& incremental, FetchState& fullSync) {
  std::vector<FutureMessageRef> pending;
  for (FetchState* state : {&incremental, &fullSync}) {
    if (state->pending != nullptr) {
      pending.push_back(state->pending);
    }
  }
  AwaitAllFutures(*this, pending.begin(), pending.end());
  incremental.pending.reset();
  fullSync.pending.reset();
}

bool KeyStoreSynchronizer::FetchNextUpdates(FetchState& incremental, FetchState& fullSync, bool caughtUp) {
  const Elapsed fetchTime;
  FetchFullSyncUpdates(fullSync);
  // The incremental fetch is left out only while a full-sync one is pending, so at least one
  // future is there to wait for below.
  if (!caughtUp || fullSync.pending == nullptr) {
    FetchIncrementalUpdates(incremental);
  }
  std::vector<FutureMessageRef> pending;
  if (fullSync.pending != nullptr) {
    pending.push_back(fullSync.pending);
  }
  if (incremental.pending != nullptr) {
    pending.push_back(incremental.pending);
  }
  const FutureMessageRef done = AwaitAnyFuture(*this, pending);
  performance_.totalRemoteFetchUpdatesTime += fetchTime.Microseconds();
  ++performance_.remoteFetchUpdates;
  // True when the full-sync stream answered. The other fetch, if there is one, stays pending and
  // is waited for again in the next round.
  return fullSync.pending != nullptr && done == fullSync.pending;
}

void KeyStoreSynchronizer::FetchIncrementalUpdates(FetchState& incremental) {
  if (incremental.pending != nullptr) {
    return;
  }
  // Empty only for the first fetch of a pass. After that the fetch itself has written into start
  // how far the last batch reached, and the next one goes on from there.
  if (incremental.start == VersionVector()) {
    incremental.start = AwaitCall(*this, 0, local_, &KeyStoreUpdater::GetSyncTime);
  }
  ORVIK_LOG_DEBUG(GetHost()->GetLogger(), "Fetching incremental updates (startTime == "
                                              << incremental.start << ", endTime == " << incremental.end << ")");
  SendFetch(incremental);
}

void KeyStoreSynchronizer::FetchFullSyncUpdates(FetchState& fullSync) {
  if (fullSync.pending != nullptr || !fullSync_.IsActive()) {
    return;
  }
  // Copies the window into the state. The fetch writes its reply into these copies, so the kept
  // window stays as it was until OnFullSyncReplyHandled.
  fullSync_.PrepareFullSyncFetch(fullSync.start, fullSync.end, fullSync.gcTime);
  ORVIK_LOG_DEBUG(GetHost()->GetLogger(), "Fetching full sync updates (startTime == "
                                              << fullSync.start << ", endTime == " << fullSync.end << ")");
  SendFetch(fullSync);
}

void KeyStoreSynchronizer::SendFetch(FetchState& state) {
  // The reply overwrites gcTime, so the value sent is saved first; ShouldIgnoreFullSyncBatch
  // compares the two.
  state.previousGcTime = state.gcTime;
  // The fetch holds references into the state, which must neither be destroyed nor moved before
  // the answer is in. SynchronizeLocal therefore does not return with a fetch pending.
  state.pending =
      MakeQueryCall(*this, kRemotePriority, remote_, &KeyStoreUpdater::FetchUpdates, std::ref(state.start),
                    std::ref(state.end), GetFetchSize(), std::ref(state.gcTime), RemoteOptions());
}

bool KeyStoreSynchronizer::ApplyIncrementalUpdates(FetchState& incremental) {
  const VersionVector local = AwaitCall(*this, GetCurrentPriority(), local_, &KeyStoreUpdater::GetSyncTime);
  {
    const MutexLock lock(fullSyncMutex_);
    // Judged against the local time before this batch is applied. With local {1:40}, GC time
    // {1:50} and a batch up to {1:60}, the applied batch would cover the GC time and hide that
    // deletions between 40 and 50 may have been missed.
    fullSync_.UpdateHubGcTime(local, incremental.gcTime, incremental.end);
  }
  // Moved out, which marks the stream as idle: the next round may send a new fetch, and the loop
  // no longer counts this one as outstanding.
  const auto pending = std::move(incremental.pending);
  std::unique_ptr<RawKeyStoreIterator> updates = pending->Get(*this);
  performance_.remoteFetchedKeys += CountFetchedKeys(*updates);
  const bool more = ApplyUpdatesToLocal(incremental.start, incremental.end, local, *updates);
  if (!more) {
    ORVIK_LOG_DEBUG(GetHost()->GetLogger(), "No more incremental updates");
    if (fullSync_.IsActive()) {
      // Follow the hub's new changes while the full walk goes on.
      incremental.end = VersionVector();
    }
  }
  progress_.OnIncrementalReply(fullSync_.IsActive(), incremental.start, incremental.end);
  return more;
}

bool KeyStoreSynchronizer::OnFullSyncUpdates(FetchState& fullSync) {
  Logger& log = GetHost()->GetLogger();
  ORVIK_LOG_DEBUG(log, "Received full sync updates, processing...");
  const auto pending = std::move(fullSync.pending);
  std::unique_ptr<RawKeyStoreIterator> updates = pending->Get(*this);
  performance_.remoteFetchedKeys += CountFetchedKeys(*updates);
  const VersionVector local = AwaitCall(*this, GetCurrentPriority(), local_, &KeyStoreUpdater::GetSyncTime);
  {
    // Held across the awaited apply, so that the mode cannot restart while the local store works
    // with the progress and limit it was given.
    const MutexLock lock(fullSyncMutex_);
    // Must come before the apply: once the hub has collected again, a key missing from this batch
    // no longer says anything reliable about the walk as it was begun.
    if (fullSync_.ShouldIgnoreFullSyncBatch(local, fullSync.previousGcTime, fullSync.gcTime, fullSync.end)) {
      ORVIK_LOG_INFO(log,
                     "Ignoring received full sync updates due to restarted progress (hub performed metadata GC)");
    } else {
      FullSyncStats stats;
      const Version progress =
          AwaitCall(*this, GetCurrentPriority(), local_, &KeyStoreControl::ApplyFullSyncUpdates, std::ref(*updates),
                    fullSync.start, fullSync_.Progress(), fullSync_.Limit(), &stats);
      fullSync_.OnFullSyncProgress(progress, stats);
    }
    // Only a handled reply moves the window on: a pass that fails before
    // leaves it where it stood for the next one.
    fullSync_.OnFullSyncReplyHandled(fullSync.start, fullSync.end, fullSync.gcTime);
  }
  progress_.OnFullSyncReply(fullSync.start, fullSync_.Limit());
  // False once the nil progress has ended the run. The caller still asks the incremental stream
  // once more.
  return fullSync_.IsActive();
}

bool KeyStoreSynchronizer::ApplyUpdatesToLocal(const VersionVector& updateTime, const VersionVector& endTime,
                                               const VersionVector& localSyncTime, RawKeyStoreIterator& updates) {
  // An empty batch can be skipped only if the local store already covers its time. An empty one
  // that reaches further is still applied, because its time is news to the local store.
  if (!updates.IsValid() && updateTime.IsCoveredBy(localSyncTime)) {
    return false;
  }
  Logger& log = GetHost()->GetLogger();
  const Elapsed applyTime;
  ORVIK_LOG_DEBUG(log, "Applying updates to local (update time: " << updateTime << ")...");
  try {
    const uint64_t applied =
        AwaitCall(*this, 0, local_, &KeyStoreUpdater::ApplyUpdates, std::ref(updates), updateTime, endTime);
    performance_.localAppliedKeys += applied;
    ++performance_.localApplyUpdates;
    performance_.totalLocalApplyUpdatesTime += applyTime.Microseconds();
    ORVIK_LOG_DEBUG(log, "Local updated with: " << updateTime);
  } catch (const ConflictException&) {
    ORVIK_LOG_DEBUG(log, "Updates apply failed due to a conflict.");
  }
  // More is to come until the batch time reaches the end: {1:50} of {1:80} asks for another batch,
  // {1:80} of {1:80} does not.
  return !(updateTime == endTime);
}

// Pushes what the local store has beyond the hub's sync time, batch by batch.
void KeyStoreSynchronizer::SynchronizeRemote() {
  Logger& log = GetHost()->GetLogger();
  // The starting point is what the hub says it has, not a position remembered here, so a push that
  // failed midway is taken up from wherever the hub got to.
  VersionVector from = AwaitCall(*this, kRemotePriority, remote_, &KeyStoreUpdater::GetSyncTime);
  VersionVector to;
  if (suspended_) {
    return;
  }
  FetchUpdatesOptions options;
  options.flag = true;
  while (true) {
    // Takes the GC time that the fetch reports, which the push does not use.
    VersionVector scratch;
    const Elapsed fetchTime;
    std::unique_ptr<RawKeyStoreIterator> updates =
        AwaitCall(*this, 0, local_, &KeyStoreUpdater::FetchUpdates, std::ref(from), std::ref(to), GetFetchSize(),
                  std::ref(scratch), options);
    performance_.totalLocalFetchUpdatesTime += fetchTime.Microseconds();
    ++performance_.localFetchUpdates;
    // No record means that the hub has everything. A suspend during the fetch also ends the push
    // here, before the batch is sent.
    if (!updates->IsValid() || suspended_) {
      return;
    }
    performance_.localFetchedKeys += CountFetchedKeys(*updates);
    const Elapsed applyTime;
    ORVIK_LOG_DEBUG(log, "Applying updates to remote (update time: " << from << ")...");
    // The gate is optional and is asked for each batch just before sending. It returns nothing, so
    // it can hold a batch back only by throwing, which ends the pass.
    if (pushGate_ != nullptr) {
      pushGate_->CheckPush();
    }
    const uint64_t applied =
        AwaitCall(*this, kRemotePriority, remote_, &KeyStoreUpdater::ApplyUpdates, std::ref(*updates), from, to);
    // Answered after the lease lapsed, the batch may have reached the hub
    // after it handed the locks on: no success for it.
    if (pushGate_ != nullptr) {
      pushGate_->CheckPush();
    }
    // Counted after the second check, so a batch refused there does not show up as applied.
    performance_.remoteAppliedKeys += applied;
    ++performance_.remoteApplyUpdates;
    ORVIK_LOG_DEBUG(log, "Remote updated with: " << from);
    performance_.totalRemoteApplyUpdatesTime += applyTime.Microseconds();
    // The fetch moves `from` to the end of its batch. With the hub at {7:5} and the local store at
    // {7:12}, a first batch up to {7:9} loops again, and one up to {7:12} ends the push.
    if (from == to || suspended_) {
      return;
    }
  }
}

// ---- Start-up: priority key spaces and own updates ---------------------------

void KeyStoreSynchronizer::SynchronizePrioritySpaces() {
  // Filled by the range fetch and then used as the mark up to which own updates are recovered, so
  // the two steps cannot change places.
  VersionVector hubTime;
  FetchPriorityKeySpaces(&hubTime);
  SynchronizeOwnUpdates(hubTime);
}

void KeyStoreSynchronizer::FetchPriorityKeySpaces(VersionVector* hubTime) {
  Logger& log = GetHost()->GetLogger();
  std::ostringstream spaces;
  for (size_t i = 0; i < prioritySpaces_.size(); ++i) {
    // The cast matters: a uint8_t would be written as a character. Spaces 3 and 9 give " (3, 9",
    // and the log line adds the closing bracket.
    spaces << (i == 0 ? " (" : ", ") << static_cast<unsigned>(prioritySpaces_[i]);
  }
  ORVIK_LOG_DEBUG(log, "Fetching priority key spaces" << spaces.str() << ")...");
  FetchRangesOptions options;
  options.flag = true;
  std::unique_ptr<RawKeyStoreIterator> records =
      AwaitCall(*this, kPriorityFetchPriority, remote_, &KeyStoreUpdater::FetchRanges, priorityRanges_,
                std::ref(*hubTime), options);
  if (!records->IsValid()) {
    return;
  }
  try {
    ORVIK_LOG_DEBUG(log, "Applying priority key spaces...");
    AwaitCall(*this, 0, local_, &KeyStoreUpdater::ApplyRanges, std::ref(*records), *hubTime);
    ORVIK_LOG_DEBUG(log, "Priority key spaces updated.");
  } catch (const ConflictException&) {
    ORVIK_LOG_DEBUG(log, "Updates apply failed due to a conflict.");
  }
}

void KeyStoreSynchronizer::SynchronizeOwnUpdates(const VersionVector& hubTime) {
  Logger& log = GetHost()->GetLogger();
  VersionVector local = AwaitCall(*this, 0, local_, &KeyStoreUpdater::GetSyncTime);
  // Usually the local store is level or ahead, and a pass pushes the difference. Only a smaller
  // local counter, such as 5 against the hub's 9, means that own updates were lost here.
  if (local.GetCounterOf(ownNode_) >= hubTime.GetCounterOf(ownNode_)) {
    return;
  }
  // Both times name the own node alone, which limits the fetch to its updates. Those of other
  // nodes are left to the passes.
  VersionVector start = OwnOnly(ownNode_, local.GetCounterOf(ownNode_));
  VersionVector end = OwnOnly(ownNode_, hubTime.GetCounterOf(ownNode_));
  ORVIK_LOG_WARNING(log, "Synchronizing our own updates (startTime == " << start << ", endTime == " << end << ")");
  const FetchUpdatesOptions options = RemoteOptions();
  while (!suspended_) {
    ORVIK_LOG_WARNING(log, "Fetching our own updates (startTime == " << start << ", endTime == " << end << ")");
    // The fetch moves start on, so the old value is kept for the comparison below.
    const VersionVector previousStart = start;
    VersionVector scratch;
    const Elapsed fetchTime;
    std::unique_ptr<RawKeyStoreIterator> updates =
        AwaitCall(*this, kPriorityFetchPriority, remote_, &KeyStoreUpdater::FetchUpdates, std::ref(start),
                  std::ref(end), GetFetchSize(), std::ref(scratch), options);
    performance_.totalRemoteFetchUpdatesTime += fetchTime.Microseconds();
    ++performance_.remoteFetchUpdates;
    local = AwaitCall(*this, GetCurrentPriority(), local_, &KeyStoreUpdater::GetSyncTime);
    // The own counter should stand where this round began, as the previous batch brought it there.
    // A difference is logged, and the round goes on with the time just read.
    if (local.GetCounterOf(ownNode_) != previousStart.GetCounterOf(ownNode_)) {
      ORVIK_LOG_ERROR(
          log, "Local sync time moved while fetching own updates: " << local << ", prevStartTime=" << previousStart);
    }
    // The local store gets full sync times in which only the own entry differs from what it has:
    // local {1:40, 7:5} and a batch up to 7:9 give {1:40, 7:9}. The other nodes' counters thus
    // neither fall back nor claim updates that were not fetched.
    const VersionVector updateTime = WithOwn(local, ownNode_, start.GetCounterOf(ownNode_));
    const VersionVector endTime = WithOwn(local, ownNode_, end.GetCounterOf(ownNode_));
    performance_.remoteFetchedKeys += CountFetchedKeys(*updates);
    if (suspended_) {
      break;
    }
    if (!ApplyUpdatesToLocal(updateTime, endTime, local, *updates)) {
      break;
    }
  }
  ORVIK_LOG_NOTICE(log, "Synchronized our own updates up to " << end);
}

}  // namespace V3
