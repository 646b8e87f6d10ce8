/*
 * Grants, refuses, lowers and releases the file locks of nodes on behalf of stored procedures.
 * Lock is the main path: LockMainFile tries once and may then poll in the file's line through
 * RetryLock, Prelock tries each further file once, the collector is told of grants, and node data
 * is added on request. Other procedures can run while a call polls or waits for the collector, so
 * state is looked up again afterwards, and runs_ shows whether the node was released meanwhile.
 * retryWindows_ links the calls: refusals open a window, renewals report it, and releases close it
 * once nobody holds or awaits the file.
 */
#include "FileSystem/Locking/FileLockingService.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHostBase.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/ScopedAction.h"
#include "FileSystem/Locking/FileLockingTuples.h"
#include "FileSystem/Locking/FileLockingGCBase.h"
#include "KeyRangeLocking/LockedInterval.h"
#include "KeyRangeLocking/WriteCoalescingTupleStore.h"
#include "KeyStore/Common/IteratorBase.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"

using FileLockingKeys::NodeKvHelper;

namespace {

using FileSystemLockingInternal::IsNestedTuple;
using FileSystemLockingInternal::IsWalkable;

using KeyRangeLocking::LockType;
using namespace std::chrono_literals;

constexpr char kKeyStateProcedure[] = "GetKeyState";
// Element 0 of each listed key. FileLockEntryFromListRecord gives an entry with the nil file for
// any other value, so the two must stay equal.
constexpr uint8_t kListedLockKind = 1;

uint64_t SystemNanoseconds(TimeSource::SystemTime now) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

KeyRangeQuery QueryOf(const MutableBufferPair& range) {
  return KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId);
}

// Wraps the inner tuple as a single element, so that the reader gets it back with one Get; the
// outer tuple grows by one element even when the inner one is empty.
void AppendNested(Tuple& outer, const Tuple& inner) { outer.Append(TupleElement(ConstTuple(inner.GetRange()))); }

/// One record, then the end.
class OneRecordIterator final : public IteratorBase<ConstTuple, ConstTuple> {
 public:
  OneRecordIterator(Tuple key, Tuple value) : key_(std::move(key)), value_(std::move(value)) {}
  bool IsValid() override { return valid_; }
  bool HasMore() override { return false; }
  bool IsOffline() override { return true; }
  ConstTuple GetKey() const override { return ConstTuple(key_.GetRange()); }
  ConstTuple GetValue() const override { return ConstTuple(value_.GetRange()); }
  // The iterator is valid from construction on, so a reader may start with or without this call,
  // and calling it again replays the record.
  void MoveFirst() override { valid_ = true; }
  void MoveNext() override { valid_ = false; }

 private:
  Tuple key_;
  Tuple value_;
  bool valid_ = true;
};

// The result may be null: a transaction is then already open and this scope joins it. LockImpl
// called from Prelock is such a case, and its grants are committed with Prelock's own transaction.
std::unique_ptr<WriteCoalescingTupleStore::TransactionBase> Begin(WriteCoalescingTupleStore* store) {
  return store->BeginTransaction();
}

// Ends a transaction this scope opened (a joined one is ended by its owner).
void End(std::unique_ptr<WriteCoalescingTupleStore::TransactionBase>& transaction) {
  if (transaction) {
    transaction->Commit();
  }
}

}  // namespace

/// Records one call into a statistics group when it ends: succeeded for
/// code 1, failed otherwise, and the elapsed system-clock microseconds.
class FileLockingService::PerfScope {
 public:
  using Recorder = std::function<void(bool succeeded, uint64_t microseconds)>;

  explicit PerfScope(Recorder recorder) : recorder_(std::move(recorder)), start_(std::chrono::system_clock::now()) {}
  // Keeps a reference to the group, which must therefore outlive the scope; the callers pass
  // members of the service's perf_.
  explicit PerfScope(LockingPerf::Group& group)
      : PerfScope([&group](bool succeeded, uint64_t microseconds) { Add(group, succeeded, microseconds); }) {}
  // Runs on every way out, exceptions included, so a call that throws before SetCode is counted as
  // failed. The system clock may be set back during a call; the lower bound of 0 keeps a negative
  // time from becoming a huge unsigned number.
  ~PerfScope() {
    const auto elapsed = std::chrono::system_clock::now() - start_;
    recorder_(code_ == 1, static_cast<uint64_t>(std::max<int64_t>(
                              0, std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count())));
  }
  PerfScope(const PerfScope&) = delete;
  PerfScope& operator=(const PerfScope&) = delete;

  void SetCode(int code) { code_ = code; }

  // Time is added for failed calls too, so an average has to divide by the sum of both counters.
  static void Add(LockingPerf::Group& group, bool succeeded, uint64_t microseconds) {
    ++(succeeded ? group.succeeded : group.failed);
    group.totalMicroseconds += microseconds;
  }

 private:
  Recorder recorder_;
  std::chrono::system_clock::time_point start_;
  int code_ = 0;
};

// Writes 14 elements: seven nested triples (succeeded, failed, microseconds), the two single
// counters and five lock counts. DeserializeLockingPerf reads by position, so the order of the
// groups here and in its array must change together.
Tuple SerializeLockingPerf(const LockingPerf& perf) {
  Tuple tuple;
  for (const LockingPerf::Group* group :
       {&perf.lockFiles, &perf.fetch, &perf.prelock, &perf.unlock, &perf.demote, &perf.list, &perf.renew}) {
    Tuple nested;
    nested.Append(TupleElement(group->succeeded))
        .Append(TupleElement(group->failed))
        .Append(TupleElement(group->totalMicroseconds));
    AppendNested(tuple, nested);
  }
  tuple.Append(TupleElement(perf.lockFilesInFlight)).Append(TupleElement(perf.lockedFiles));
  for (uint64_t count : perf.lockCounts) {
    tuple.Append(TupleElement(count));
  }
  return tuple;
}

LockingPerf DeserializeLockingPerf(const ConstTuple& tuple) {
  if (!tuple.IsValid() || tuple.Size() != 14) {
    ORVIK_THROW(InvalidArgumentException("Invalid locking statistics"));
  }
  LockingPerf perf;
  LockingPerf::Group* groups[] = {&perf.lockFiles, &perf.fetch, &perf.prelock, &perf.unlock,
                                  &perf.demote,    &perf.list,  &perf.renew};
  // The type is tested before the nested view is examined, and the exact size of 3 before its
  // elements are read. The groups land in the order in which SerializeLockingPerf wrote them.
  for (uint64_t i = 0; i < 7; ++i) {
    const ConstTuple nested(tuple.Get(i));
    if (!IsNestedTuple(tuple.Get(i)) || !nested.IsValid() || nested.Size() != 3) {
      ORVIK_THROW(InvalidArgumentException("Invalid locking statistics"));
    }
    *groups[i] = LockingPerf::Group{nested.Get(0).GetUInt64(), nested.Get(1).GetUInt64(), nested.Get(2).GetUInt64()};
  }
  perf.lockFilesInFlight = tuple.Get(7).GetUInt64();
  perf.lockedFiles = tuple.Get(8).GetUInt64();
  // Seven groups and two counters come first, so the counts occupy elements 9 to 13.
  for (uint64_t i = 0; i < 5; ++i) {
    perf.lockCounts[i] = tuple.Get(9 + i).GetUInt64();
  }
  return perf;
}

FileLockingService::Timing FileLockingService::Timing::Real() {
  Timing timing;
  timing.awaitDelay = [](std::chrono::milliseconds delay) {
    // A delay suspends the actor that is running now, so there must be one; code called from
    // elsewhere gets an exception instead of a blocked thread.
    ResumableActor* actor = ResumableActorHostBase::currentActor;
    if (actor == nullptr) {
      ORVIK_THROW(InternalErrorException("Async/Await call outside the context of a resumable actor."));
    }
    actor->AwaitDelay(delay.count());
  };
  return timing;
}

FileLockingService::FileLockingService(const ActorRef& fileLockingGC, std::unique_ptr<NodeKvHelper> nodeKvHelper,
                                       Timing timing)
    : fileLockingGC_(fileLockingGC), nodeKvHelper_(std::move(nodeKvHelper)), timing_(std::move(timing)) {}

FileLockingService::~FileLockingService() = default;

// The key store is reached through a call's context, so set-up waits for the first procedure that
// needs the locks. The manager is given the store's raw address, which stays the same when the
// unique_ptr moves; if Initialize throws, store_ is left unset and the next call tries again.
void FileLockingService::EnsureInitialized(MetaStoreProcContext* context) {
  if (clientLocksManager_.IsInitialized()) {
    return;
  }
  auto store = std::make_unique<WriteCoalescingTupleStore>(context->GetKeyStore(), kCommitsPerInnerCommit);
  clientLocksManager_.Initialize(store.get());
  store_ = std::move(store);
}

// Asks another stored procedure for the state of the file's kind 20 key. True, which makes
// LockImpl refuse the lock, needs an answer whose first element is 1; an empty answer counts as
// false.
bool FileLockingService::CheckNodeKeyState(MetaStoreProcContext* context, const FileId& file) {
  Tuple argument;
  const Tuple key = nodeKvHelper_->MakeKind20Key(file);
  AppendNested(argument, key);
  const MetaStoreProcResult result = context->InvokeProc(ProcParams(kKeyStateProcedure, argument));
  const ConstTuple value(result.value.GetRange());
  return value.Size() != 0 && value.Get(0).ScalarAsUint64() == 1;
}

// A node that UnlockHost was never called for has run 0, without an entry being made. Callers keep
// the number from the start of a call and compare it after each wait.
uint64_t FileLockingService::RunOf(NodeId node) const {
  const auto it = runs_.find(node);
  return it == runs_.end() ? 0 : it->second;
}

// Makes one attempt without polling, and is shared by the first try, the retries and the prelocks.
// The cheap refusals come before the transaction is opened, so they touch no stored lock.
bool FileLockingService::LockImpl(MetaStoreProcContext* context, const ClientLock& lock, NodeId node, uint64_t run,
                                  LockType lockType) {
  ORVIK_PROFILE_FUNCTION();
  // The node's locks were all released since the call began: granted now,
  // the lock would belong to no run of the node that knows of it (a call of
  // a run that died, still waiting here when the node's next run started),
  // and that next run's renewals would keep it from every other node for as
  // long as the run lives.
  if (RunOf(node) != run) {
    return false;
  }
  // A node behind others in the file's line is refused even if the lock itself could be granted,
  // so that a newcomer does not overtake those who wait.
  if (!lockRequests_.IsFirstInLine(lock.fileId, node)) {
    return false;
  }
  // A call the node gave up on may still be in line here when a later call
  // of the same lock is granted another level: its late grant must not
  // leave less than what the node holds knowingly, and lets go of or lowers
  // itself. The node's lock becomes what covers both (a ProtectedRead
  // granted late over a ConcurrentWrite held: ProtectedWrite), never less
  // than either.
  const std::optional<LockType> held = clientLocksManager_.GetLockType(node, lock);
  const LockType level = held ? KeyRangeLocking::Join(*held, lockType) : lockType;
  auto transaction = Begin(store_.get());
  bool granted = clientLocksManager_.Lock(node, lock, level, SystemNanoseconds(timing_.time->SystemNow())).acquired;
  // The key state is checked after the grant, and a grant it forbids is taken back within the same
  // transaction.
  if (granted && CheckNodeKeyState(context, lock.fileId)) {
    Unlock(node, lock);
    granted = false;
  }
  End(transaction);
  return granted;
}

// Sleeps first and then tries, as its callers have just been refused. It ends on a grant, on the
// last poll, on the node's release or when `stop` says so, and `stop` is asked only after an
// attempt, whose result is then returned.
bool FileLockingService::RetryLoop(MetaStoreProcContext* context, const ClientLock& lock, NodeId node, uint64_t run,
                                   LockType lockType, std::chrono::milliseconds timeout,
                                   const std::function<bool()>& stop) {
  // The division rounds down: a timeout of two and a half intervals gives 2 polls, and one shorter
  // than an interval gives none, so the loop returns false without an attempt.
  const int64_t polls = timeout / kPollInterval;
  for (int64_t i = 0; i < polls; ++i) {
    timing_.awaitDelay(kPollInterval);
    const bool granted = LockImpl(context, lock, node, run, lockType);
    if ((stop && stop()) || i == polls - 1 || granted || RunOf(node) != run) {
      return granted;
    }
  }
  return false;
}

// Waits in two stages while holding one place in the file's line: first for the given timeout,
// then up to kWaitInLine for its turn. In the second stage a node already at the front gets one
// more attempt, and one further back polls until it reaches the front.
bool FileLockingService::RetryLock(MetaStoreProcContext* context, const ClientLock& lock, NodeId node, uint64_t run,
                                   LockType lockType, std::chrono::milliseconds timeout) {
  ORVIK_PROFILE_FUNCTION();
  LockRequestsPipe::Request request = lockRequests_.Enqueue(lock.fileId, node);
  bool granted = RetryLoop(context, lock, node, run, lockType, timeout, nullptr);
  // A node released during the first stage can be granted nothing more under this run, so the
  // second stage would be a useless wait.
  if (!granted && RunOf(node) == run) {
    granted = RetryLoop(context, lock, node, run, lockType, kWaitInLine,
                        [this, &lock, node] { return lockRequests_.IsFirstInLine(lock.fileId, node); });
  }
  // Checked here, where a broken queue can still be reported to the caller.
  request.End();
  return granted;
}

// Tries once, and after a refusal lets the file's window decide. Without a window, a blocking call
// opens one and polls for firstRetry; with one still running, it polls for what is left; with one
// that has run out, it is refused at once. A non-blocking call never polls.
bool FileLockingService::LockMainFile(MetaStoreProcContext* context, const ClientLock& lock, NodeId node,
                                      uint64_t run, LockType lockType, WaitType wait) {
  ORVIK_PROFILE_FUNCTION();
  // A contended file that changes hands keeps its window open from the hand-
  // over: the window tells a file held for long, whose later requests are
  // refused at once, from one that nodes take in turns, where such a
  // refusal would send a waiter to the back of the line (three writers of
  // one log, each holding it for a hand-over time, would see the window of
  // the first refusal run out after a few turns, and then every request
  // refused until a holder let go with nobody waiting).
  const auto handedOver = [this, &lock] {
    // Only an existing window is restarted, so a file granted without contention gets none. The
    // lookup is made anew because the entry may have been erased while the caller polled.
    if (const auto open = retryWindows_.find(lock.fileId); open != retryWindows_.end()) {
      open->second = timing_.time->SteadyNow();
    }
  };
  if (LockImpl(context, lock, node, run, lockType)) {
    handedOver();
    return true;
  }
  const auto window = retryWindows_.find(lock.fileId);
  if (wait == WaitType::NonBlocking) {
    // The file is wanted all the same: with its window open, the holders
    // hear it in their renewals and let go of what they no longer use, so
    // that the caller's next attempt can be granted.
    if (window == retryWindows_.end()) {
      retryWindows_.emplace(lock.fileId, timing_.time->SteadyNow());
    }
    return false;
  }
  if (window == retryWindows_.end()) {
    // The window is opened before the polling starts, so that renewals arriving during the wait
    // already report the file as wanted.
    retryWindows_.emplace(lock.fileId, timing_.time->SteadyNow());
    const bool granted = RetryLock(context, lock, node, run, lockType, timing_.firstRetry);
    if (granted) {
      handedOver();
    }
    return granted;
  }
  const Clock::time_point now = timing_.time->SteadyNow();
  // If retryWindow were 10 s and the window had opened at second 100, a request at second 104
  // would poll for 6 s, and one at second 110 would be refused without polling. That refusal
  // leaves the window's start as it is.
  const Clock::time_point end = window->second + timing_.retryWindow;
  if (now >= end) {
    return false;
  }
  const bool granted = RetryLock(context, lock, node, run, lockType,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
  // Other procedures ran while this one polled: the window is looked up
  // again.
  if (granted) {
    handedOver();
  } else {
    // The subscript makes the entry again if a release erased it during the wait. After a failed
    // wait the window starts over, so the next blocking request has its full length.
    retryWindows_[lock.fileId] = timing_.time->SteadyNow();
  }
  return granted;
}

// Gives each file a single attempt, as prelocks are extras that should not delay the answer. The
// results match the prelocks by position, and one refusal does not affect the others.
std::vector<bool> FileLockingService::Prelock(MetaStoreProcContext* context, const PrelockList& prelocks,
                                              NodeId node, uint64_t run, LockType lockType) {
  ORVIK_PROFILE_FUNCTION();
  // The outer transaction makes the one in each LockImpl join it, so the whole list is committed
  // once, at the end.
  auto transaction = Begin(store_.get());
  std::vector<bool> results(prelocks.size(), false);
  for (size_t i = 0; i < prelocks.size(); ++i) {
    PerfScope scope(perf_.prelock);
    results[i] = LockImpl(context, prelocks[i], node, run, lockType);
    scope.SetCode(results[i] ? 1 : 2);
  }
  End(transaction);
  return results;
}

// Opens no transaction of its own; its callers have one open, so that several releases are
// committed together.
void FileLockingService::Unlock(NodeId node, const ClientLock& lock) {
  ORVIK_PROFILE_FUNCTION();
  ORVIK_LOG_DEBUG(logger_, "Unlock " << lock << " from hostId " << node);
  clientLocksManager_.Unlock(node, lock);
  // The window must go with the last holder or waiter. Left behind, it would have renewals report
  // a file nobody wants, and could later refuse a blocking request at once.
  if (!IsContended(lock.fileId)) {
    retryWindows_.erase(lock.fileId);
  }
}

// With the collector gone, the renewal is skipped and the caller carries on as usual. Otherwise
// the call waits for the collector's answer, during which other procedures may change the locks.
void FileLockingService::RenewLockInternal(NodeId node) {
  ORVIK_PROFILE_FUNCTION();
  const ActorRef gc = fileLockingGC_.lock();
  if (!gc) {
    ORVIK_LOG_INFO(logger_, "fileLockingGC has expired. Cannot RenewLock.");
    return;
  }
  SyncCall(0, gc, &FileLockingGCBase::RenewLocks, node);
}

MetaStoreProcContext::TruncatedMarker FileLockingService::AddNodeDataUnsafe(MetaStoreProcContext* context,
                                                                            const FileId& file) {
  ORVIK_PROFILE_FUNCTION();
  const MutableBufferPair range = nodeKvHelper_->MakeNodeRange(file);
  std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> iterator = context->GetIterator(QueryOf(range));
  const TupleRange tupleRange(range.first.GetRange(), range.second.GetRange());
  return context->AddFetchResult(tupleRange, ConstTuple(range.first.GetRange()), *iterator, true, false);
}

// Turns an exception into a result so that Lock can go on with its other files. The marker is set
// only when `ok` is true, and must not be read otherwise.
FileLockingService::AddNodeDataResult FileLockingService::TryAddNodeData(MetaStoreProcContext* context,
                                                                         const FileId& file) {
  try {
    return AddNodeDataResult{true, AddNodeDataUnsafe(context, file)};
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(logger_, "Failed to add node data for " << file << ", " << e.what());
    return AddNodeDataResult{false, std::nullopt};
  }
}

// True as soon as one lock or one waiter exists; a single holder with nobody waiting is enough.
bool FileLockingService::IsContended(const FileId& file) const {
  return clientLocksManager_.HasLocks(file) || lockRequests_.HasWaiters(file);
}

void FileLockingService::Lock(MetaStoreProcContext* context, const ClientLock& mainLock, const PrelockList& prelocks,
                              NodeId node, LockType lockType, bool addNodeData, WaitType wait) {
  ORVIK_PROFILE_FUNCTION();
  PerfScope scope(perf_.lockFiles);
  ++perf_.lockFilesInFlight;
  // The counter is lowered when the scope ends, whether the call returns or throws.
  const ScopedAction inFlight([this] { --perf_.lockFilesInFlight; });
  const uint64_t number = ++lockFilesCounter_;
  ORVIK_LOG_DEBUG(logger_, "LockFiles[" << number << "] client lock " << mainLock << " from hostId " << node
                                        << " lockType " << lockType << " prelockList size " << prelocks.size());
  EnsureInitialized(context);
  // Must be read before the first wait: a number taken later would already be that of the node's
  // next run, and the comparisons below would miss the release.
  const uint64_t run = RunOf(node);
  bool granted = LockMainFile(context, mainLock, node, run, lockType, wait);
  scope.SetCode(granted ? 1 : 2);
  // The prelocks are tried even if the main lock was refused, and each is answered on its own.
  std::vector<bool> results = Prelock(context, prelocks, node, run, lockType);
  if (granted || std::find(results.begin(), results.end(), true) != results.end()) {
    RenewLockInternal(node);
  }
  if (addNodeData) {
    // A file whose node data cannot be read is answered as not granted. The statistics code was
    // set above, so such a failure still counts as a successful lock there.
    if (granted) {
      granted = TryAddNodeData(context, mainLock.fileId).ok;
    }
    for (size_t i = 0; i < prelocks.size(); ++i) {
      if (results[i]) {
        results[i] = TryAddNodeData(context, prelocks[i].fileId).ok;
      }
    }
  }
  if (RunOf(node) != run) {
    // The node's locks were released while the call waited for the
    // collector or read the node data: what it was granted is gone.
    granted = false;
    results.assign(results.size(), false);
  }
  // The answer is [[main lock, u8 granted], [[prelock, u8 granted], ...]]. With the main lock
  // granted and the second of two prelocks refused, that is [[main, 1], [[first, 1], [second,
  // 0]]]; without prelocks the second element is an empty nested tuple.
  Tuple result;
  Tuple main;
  AppendNested(main, SerializableClientLock::Serialize(mainLock));
  main.Append(TupleElement(static_cast<uint8_t>(granted ? 1 : 0)));
  AppendNested(result, main);
  Tuple prelockResults;
  for (size_t i = 0; i < prelocks.size(); ++i) {
    Tuple entry;
    AppendNested(entry, SerializableClientLock::Serialize(prelocks[i]));
    entry.Append(TupleElement(static_cast<uint8_t>(results[i] ? 1 : 0)));
    AppendNested(prelockResults, entry);
  }
  AppendNested(result, prelockResults);
  context->SetResult(result);
  ORVIK_LOG_DEBUG(logger_, "LockFiles[" << number << "] result " << (granted ? 1 : 0));
}

void FileLockingService::Fetch(MetaStoreProcContext* context, const std::vector<FileId>& files,
                               const std::optional<FileId>& resumeAt) {
  ORVIK_PROFILE_FUNCTION();
  // Fetches are counted in a group of their own under a mutex, apart from perf_, and
  // GetLockingPerf puts the two together.
  PerfScope scope([this](bool succeeded, uint64_t microseconds) {
    ThreadMutexLock lock(fetchMutex_);
    PerfScope::Add(fetchPerf_, succeeded, microseconds);
  });
  auto it = files.begin();
  // Files before the one named are skipped, as an earlier call returned them. If the list does not
  // hold that file, the loop has nothing to do and the call succeeds without data.
  if (resumeAt) {
    it = std::find(files.begin(), files.end(), *resumeAt);
  }
  for (; it != files.end(); ++it) {
    const AddNodeDataResult added = TryAddNodeData(context, *it);
    if (!added.ok) {
      ORVIK_THROW(InternalErrorException("Internal error."));
    }
    // The continuation names the truncated file itself and not the next one, as its data is
    // incomplete. If the second of three files is cut short, the next call reads the second and
    // the third.
    if (added.marker->isTruncated) {
      Tuple continuation;
      continuation.Append(TupleElement(static_cast<const Version&>(*it)));
      context->SetSecondResult(continuation);
      break;
    }
  }
  scope.SetCode(1);
}

// Releases each lock whatever its current level; UnlockExact is the variant that compares levels
// first.
void FileLockingService::UnlockMany(MetaStoreProcContext* context, NodeId node,
                                    const std::vector<ClientLock>& locks) {
  ORVIK_PROFILE_FUNCTION();
  PerfScope scope(perf_.unlock);
  EnsureInitialized(context);
  auto transaction = Begin(store_.get());
  for (const ClientLock& lock : locks) {
    Unlock(node, lock);
  }
  End(transaction);
  scope.SetCode(1);
}

void FileLockingService::UnlockExact(MetaStoreProcContext* context, NodeId node,
                                     const std::vector<SerializableClientLock2::Data>& items) {
  ORVIK_PROFILE_FUNCTION();
  PerfScope scope(perf_.unlock);
  EnsureInitialized(context);
  auto transaction = Begin(store_.get());
  for (const SerializableClientLock2::Data& item : items) {
    const std::optional<LockType> current = clientLocksManager_.GetLockType(node, item.lock);
    // A release that names a lower level than the one held was sent before the lock was raised,
    // and obeying it would take away the newer grant. With 3 held, an item naming 2 is skipped and
    // one naming 3 goes through. A lock not held also goes through, which can still close the
    // file's window.
    if (current && item.lockType < *current) {
      ORVIK_LOG_DEBUG(logger_, "Skipping stale unlock for hostId " << node << " clientLock " << item.lock
                                                                   << " unlockFromLevel " << item.lockType
                                                                   << " currentLevel " << *current);
      continue;
    }
    Unlock(node, item.lock);
  }
  End(transaction);
  scope.SetCode(1);
}

// Lowers a lock by releasing it and taking it again at the new level, both inside the caller's
// transaction. For the level Nil the release is all there is to do.
void FileLockingService::DemoteInternal(NodeId node, const ClientLock& lock, LockType level) {
  ORVIK_PROFILE_FUNCTION();
  ORVIK_LOG_DEBUG(logger_, "Demote " << lock << " from hostId " << node << " to level " << level);
  Unlock(node, lock);
  if (level == LockType::Nil) {
    return;
  }
  // A failure is only logged and does not reach the caller; the node then no longer holds this
  // lock, as the release has already been made.
  if (!clientLocksManager_.Lock(node, lock, level, 0).acquired) {
    ORVIK_LOG_ERROR(logger_, "Client unlock request demotion failed, hostId: " << node << " clientLock: " << lock
                                                                               << "demoteToLevel: " << level);
  }
}

void FileLockingService::DemoteMany(MetaStoreProcContext* context, NodeId node, const std::vector<ClientLock>& locks,
                                    LockType level) {
  ORVIK_PROFILE_FUNCTION();
  PerfScope scope(perf_.demote);
  EnsureInitialized(context);
  auto transaction = Begin(store_.get());
  for (const ClientLock& lock : locks) {
    DemoteInternal(node, lock, level);
  }
  End(transaction);
  scope.SetCode(1);
}

void FileLockingService::DemoteManyExact(MetaStoreProcContext* context, NodeId node,
                                         const std::vector<SerializableClientLock2::Data>& items, LockType level) {
  ORVIK_PROFILE_FUNCTION();
  PerfScope scope(perf_.demote);
  EnsureInitialized(context);
  auto transaction = Begin(store_.get());
  for (const SerializableClientLock2::Data& item : items) {
    const std::optional<LockType> current = clientLocksManager_.GetLockType(node, item.lock);
    // The same test as in UnlockExact: a demotion from a level below the one held is out of date,
    // and carrying it out would lower a lock that was raised since.
    if (current && item.lockType < *current) {
      ORVIK_LOG_DEBUG(logger_, "Skipping stale demotion for hostId "
                                   << node << " clientLock " << item.lock << " demoteFromLevel " << item.lockType
                                   << " currentLevel " << *current << " demoteToLevel " << level);
      continue;
    }
    DemoteInternal(node, item.lock, level);
  }
  End(transaction);
  scope.SetCode(1);
}

void FileLockingService::UnlockHost(MetaStoreProcContext* context, NodeId node) {
  ORVIK_PROFILE_FUNCTION();
  PerfScope scope(perf_.unlock);
  ORVIK_LOG_DEBUG(logger_, "UnlockHost " << node);
  EnsureInitialized(context);
  // Ends the node's run: its lock calls still waiting here are granted
  // nothing from now on.
  ++runs_[node];
  auto transaction = Begin(store_.get());
  const std::vector<FileId> files = clientLocksManager_.Unlock(node);
  scope.SetCode(1);
  for (const FileId& file : files) {
    // Another node's lock or any call still in the file's line keeps the window open; for other
    // files it goes with the node's locks.
    if (!IsContended(file)) {
      retryWindows_.erase(file);
    }
  }
  End(transaction);
}

// Answers with one nested tuple of files, which is empty when no window is open. The list covers
// the windows of all files and not just those the node has locked, and it is built after the wait
// for the collector, so it includes changes made meanwhile.
void FileLockingService::RenewLock(MetaStoreProcContext* context, NodeId node) {
  ORVIK_PROFILE_FUNCTION();
  PerfScope scope(perf_.renew);
  EnsureInitialized(context);
  ORVIK_LOG_TRACE(logger_, "RenewLock called for " << node);
  RenewLockInternal(node);
  Tuple files;
  for (const FileId& file : GetContendedFiles()) {
    files.Append(TupleElement(static_cast<const Version&>(file)));
  }
  Tuple result;
  AppendNested(result, files);
  context->SetResult(result);
  scope.SetCode(1);
}

std::vector<FileId> FileLockingService::GetContendedFiles() const {
  std::vector<FileId> files;
  files.reserve(retryWindows_.size());
  for (const auto& [file, start] : retryWindows_) {
    files.push_back(file);
  }
  return files;
}

bool FileLockingService::IsFileLinked(MetaStoreProcContext* context, const FileId& file) {
  // Locks are taken on a file's own node, while the newest format keeps the
  // parent links on the nodes of the file's links, which the file's link
  // records name: either makes the file linked.
  return context->GetIterator(QueryOf(nodeKvHelper_->MakeParentLinkRange(file)))->IsValid() ||
         context->GetIterator(QueryOf(nodeKvHelper_->MakeLinkRecordRange(file)))->IsValid();
}

// Adds one record per lock and leaves out files that no longer have a link. The policy is accepted
// but has no influence on the listing.
void FileLockingService::ListLocks(MetaStoreProcContext* context, ListLocksPolicy /*policy*/) {
  ORVIK_PROFILE_FUNCTION();
  PerfScope scope(perf_.list);
  EnsureInitialized(context);
  ORVIK_LOG_DEBUG(logger_, "ListFileLocks called");
  const std::vector<ClientLocksManager::LockedRange> entries = clientLocksManager_.ListLocks();
  for (const auto& [interval, type] : entries) {
    const FileId file(interval.Start().Get(1).GetVersion());
    if (!IsFileLinked(context, file)) {
      continue;
    }
    Tuple key;
    key.Append(TupleElement(kListedLockKind))
        .Append(TupleElement(static_cast<const Version&>(file)))
        .Append(TupleElement(interval.owner.nodeId));
    Tuple value;
    value.Append(TupleElement(static_cast<uint8_t>(type))).Append(TupleElement(interval.lockTime));
    const TupleRange range(key.GetRange(), key.GetRange());
    // The key is copied into the record because the range and the call below still use it, while
    // the value is not needed here again and is moved.
    OneRecordIterator record(key, std::move(value));
    // Each lock is added as a range of its own that starts and ends at its key. When the answer is
    // full, the remaining locks are dropped with a warning and no continuation is set, and the
    // call still counts as successful.
    if (context->AddFetchResult(range, ConstTuple(key.GetRange()), record, true, false).isTruncated) {
      ORVIK_LOG_WARNING(logger_, "Locks list is truncated as it is too large: " << entries.size());
      break;
    }
  }
  scope.SetCode(1);
}

void FileLockingService::GetLockingPerf(MetaStoreProcContext* context) {
  const std::array<uint64_t, 7> statistics = clientLocksManager_.GetStatistics();
  // Statistic 0 is the number of locked files and 1 to 5 are the lock counts; the seventh value is
  // not reported.
  perf_.lockedFiles = statistics[0];
  for (size_t i = 0; i < perf_.lockCounts.size(); ++i) {
    perf_.lockCounts[i] = statistics[1 + i];
  }
  LockingPerf copy = perf_;
  {
    // The mutex is held just long enough to copy the fetch group, and the tuple is built from the
    // copy after it is released.
    ThreadMutexLock lock(fetchMutex_);
    copy.fetch = fetchPerf_;
  }
  context->SetResult(SerializeLockingPerf(copy));
}
