#include "Actors/ThreadPoolDispatcher.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Actors/ActorHost.h"
#include "Actors/GuestTurns.h"
#include "Actors/Internal/Futex.h"
#include "Actors/Internal/Spinning.h"
#include "Actors/Mailbox.h"
#include "Actors/Message.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"

namespace {

// How long an idle worker polls the ready queue before it goes to sleep.
// Waking a sleeping thread costs about as much, so polling that long at most
// doubles the cost of an idle gap.
constexpr std::chrono::microseconds kIdleSpin{50};
// At most this many workers poll at once; the others sleep.
constexpr int32_t kMaxSpinning = 2;
// Workers woken that have not yet looked for work, at most. A woken worker
// that finds more hosts waiting wakes the next one, so the cost of the
// wake-ups (a system call each) is spread over the workers instead of
// falling on the poster.
// Four at once got eight workers going a round of wakes sooner, but cost
// streams between actors on the pool about a fifth of their throughput.
constexpr int32_t kMaxPendingWakes = 2;
// A poller that has not shown signs of life for this long may have lost its
// CPU; new work then wakes a sleeping worker as well.
constexpr int64_t kFreshBeatNanoseconds = 5000;

using spinning::CpuRelax;
using spinning::NowNanoseconds;

// A worker takes its own queue first after this many slot turns in a row.
constexpr int kMaxSlotStreak = 16;
// Lingering hosts that swap places run this many turns in a row at most
// while other hosts wait.
constexpr int kMaxLingerSwaps = 16;
// ... and at most this many when only hosts made ready off the pool wait and
// a worker that sleeps has been asked to take them: then they reach a
// worker of their own, where they stay, instead of the two at work here
// going to the back of this worker's queue. A woken worker starts its
// work some 40 to 90 microseconds after the wake on a virtual machine;
// the pair must outlast that (these swaps take about 150), or it gives way
// just before the help arrives and ends up sharing this worker with the
// host it took, the two pairs taking turns until a poller splits them.
constexpr int kMaxHelpedLingerSwaps = 4096;
// A worker looks at the shared queue first once in this many hosts it takes.
constexpr int kSharedEvery = 32;
// Spinners look for stalled slots of at most this many workers, and of the
// guest places.
constexpr uint32_t kMaxWatchedWorkers = 64;
// How often a spinner looks at the other workers' slots. An owner writes its
// slot and turn count with every hop, so each look costs it a cache miss;
// looking seldom keeps that off the hop, and a turn that holds a host back
// for longer than this is a long one anyway.
constexpr int64_t kSlotLookNanoseconds = 4000;

// The worker state of the calling pool thread, tagged with its dispatcher.
struct WorkerIdentity {
  const void* dispatcher = nullptr;
  void* worker = nullptr;
};
thread_local WorkerIdentity currentWorker;
// The guest place this thread held last: it looks there first, so that a
// caller keeps finding the same place, warm in its cache.
thread_local uint32_t guestPlaceHint = 0;

template <typename MailboxType>
std::atomic<int32_t>& ScheduledFlag(MessageInvoker& host) {
  return static_cast<MailboxType*>(host.GetMailbox())->Scheduled();
}

// The same for a plain host, whose GetMailbox is final: no virtual call on
// the path of every message told.
template <typename MailboxType>
std::atomic<int32_t>& ScheduledFlag(ActorHost& host) {
  return static_cast<MailboxType*>(host.GetMailbox())->Scheduled();
}

// The dispatcher made the mailbox, so its type is known: the call binds
// directly.
template <typename MailboxType>
bool HasMessages(MessageInvoker& host) {
  return static_cast<MailboxType*>(host.GetMailbox())->HasMessages();
}

// Runs up to `turnLength` messages; returns how many ran, fewer only when
// the mailbox ran empty first. Inline: every hop is one turn.
template <typename MailboxType>
[[gnu::always_inline]] inline int RunTurn(MessageInvoker& host, MailboxType& mailbox, int turnLength) {
  for (int i = 0; i < turnLength; ++i) {
    std::unique_ptr<Message> message = mailbox.Dequeue();
    if (message == nullptr) {
      return i;
    }
    host.Invoke(std::move(message));
  }
  return turnLength;
}

// Lets go of a host that this dispatcher will run no more, whose flag the
// caller owns. Its messages are dropped as undelivered: a reference kept
// elsewhere (an outside caller's) keeps the host, and a query left in its
// mailbox would keep its caller waiting for good. The flag is cleared first
// and the mailbox looked at after, as at the end of any turn: a message that
// a worker still winding down tells meanwhile is found here, or finds the
// flag cleared and queues the host again, where the destructor looks last.
template <typename MailboxType>
void Abandon(std::shared_ptr<MessageInvoker> host) {
  auto& mailbox = *static_cast<MailboxType*>(host->GetMailbox());
  std::atomic<int32_t>& scheduled = mailbox.Scheduled();
  for (;;) {
    while (std::unique_ptr<Message> message = mailbox.Dequeue()) {
      Dispatcher::DropUndelivered(std::move(message));
    }
    scheduled.exchange(0, std::memory_order_seq_cst);
    int32_t expected = 0;
    if (!mailbox.HasMessages() || !scheduled.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
      return;
    }
  }
}

template <typename MailboxType>
void Abandon(std::deque<std::shared_ptr<MessageInvoker>>& hosts) {
  for (std::shared_ptr<MessageInvoker>& host : hosts) {
    Abandon<MailboxType>(std::move(host));
  }
  hosts.clear();
}

}  // namespace

uint32_t DispatcherWorkerCount(uint32_t hardwareThreads) {
  const uint32_t workers = hardwareThreads * 80u / 100u;
  return std::clamp(workers, 4u, 16u);
}

template <typename MailboxType, typename ThreadingPolicy>
struct ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::SlotWatch {
  SlotWatch(boost::asio::io_context& context, uint32_t workers) : timer(context), seenTurns(workers, ~uint64_t{0}) {}
  boost::asio::steady_timer timer;
  // Per worker: its turn count at the last look while its slot was full.
  std::vector<uint64_t> seenTurns;
};

template <typename MailboxType, typename ThreadingPolicy>
ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::ThreadPoolDispatcher(uint32_t workers,
                                                                         std::chrono::milliseconds slotWatchInterval)
    : workers_(std::make_unique<Worker[]>(workers + kGuestPlaces)),
      workerCount_(workers),
      slotWatchInterval_(slotWatchInterval),
      watch_(std::make_unique<SlotWatch>(pool_.GetContext(), workers + kGuestPlaces)) {
  if (workers == 0 || workers > 64) {
    ORVIK_THROW(InvalidArgumentException("A dispatcher runs 1 to 64 workers, not " + std::to_string(workers)));
  }
  for (uint32_t g = workers; g < EntryCount(); ++g) {
    workers_[g].guest = true;
  }
  // Each worker loop holds its thread for good; the thread left over runs
  // the watch's timer.
  pool_.Init(workers + 1);
  for (uint32_t w = 0; w < workers; ++w) {
    boost::asio::post(pool_.GetContext(), [this, w] { WorkerLoop(w); });
  }
}

template <typename MailboxType, typename ThreadingPolicy>
ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::~ThreadPoolDispatcher() {
  MarkStopped();
  // Sequentially consistent: a guest that takes a place reads it after, as
  // this thread marks the places after it.
  stopping_.store(true, std::memory_order_seq_cst);
  std::deque<std::shared_ptr<MessageInvoker>> dropped;
  {
    SpinLockGuard guard(lock_);
    dropped.swap(ready_);
    readyCount_.store(0, std::memory_order_relaxed);
  }
  // Outside the lock: dropping a host may destroy it, and its messages.
  Abandon<MailboxType>(dropped);
  // Workers that mark themselves as sleepers after this see the stop.
  uint64_t sleeping = sleepers_.exchange(0, std::memory_order_seq_cst);
  for (; sleeping != 0; sleeping &= sleeping - 1) {
    pendingWakes_.fetch_add(1, std::memory_order_relaxed);
    Wake(workers_[std::countr_zero(sleeping)]);
  }
  // Guests run no turn once they see the stop; the turns they run end, and
  // the hosts they hand over wait in the shared queue, dropped below. A
  // place still taken is marked as awaited, and its guest tells the event
  // when it gives the place back.
  uint32_t awaited = 0;
  for (uint32_t g = workerCount_; g < EntryCount(); ++g) {
    uint32_t taken = kGuestTaken;
    if (workers_[g].guestTaken.compare_exchange_strong(taken, kGuestAwaited, std::memory_order_seq_cst)) {
      ++awaited;
    }
  }
  for (uint32_t seen = guestsGone_->load(std::memory_order_acquire); seen < awaited;
       seen = guestsGone_->load(std::memory_order_acquire)) {
    guestsGone_->wait(seen, std::memory_order_acquire);
  }
  pool_.Stop();
  // Hosts that workers and guests queued while they wound down; nothing
  // queues any more.
  {
    SpinLockGuard guard(lock_);
    dropped.swap(ready_);
  }
  for (uint32_t w = 0; w < EntryCount(); ++w) {
    for (std::shared_ptr<MessageInvoker> host : {TakeSlot(workers_[w]), TakeLingering(workers_[w])}) {
      if (host != nullptr) {
        dropped.push_back(std::move(host));
      }
    }
    SpinLockGuard guard(workers_[w].queueLock);
    std::move(workers_[w].local.begin(), workers_[w].local.end(), std::back_inserter(dropped));
    workers_[w].local.clear();
    workers_[w].localCount.store(0, std::memory_order_relaxed);
  }
  Abandon<MailboxType>(dropped);
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::Post(ActorHost& host, ActorHostBase* sender) {
  std::atomic<int32_t>& scheduled = ScheduledFlag<MailboxType>(host);
  // Reading first spares the cache line a locked write while the host is
  // queued or running, which is the common case under load; so does taking
  // the reference only once the host is ours to queue.
  if (scheduled.load(std::memory_order_seq_cst) != 0) {
    return;
  }
  int32_t expected = 0;
  if (!scheduled.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
    return;
  }
  EnqueueMailbox(host.shared_from_this(), sender);
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::ScheduleMailbox(std::shared_ptr<MessageInvoker> host) {
  if (!host->GetMailbox()->HasMessages()) {
    return;
  }
  int32_t expected = 0;
  if (!ScheduledFlag<MailboxType>(*host).compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
    return;
  }
  if (RunTurn(*host, *static_cast<MailboxType*>(host->GetMailbox()), kTurnLength) < kTurnLength) {
    // The mailbox ran empty: letting go here spares a worker's wake-up just
    // to clear the flag. A message that arrived meanwhile gets the host
    // queued again.
    Release(std::move(host), CurrentWorker());
    return;
  }
  // The turn ran out: a worker takes the host over and runs the rest.
  EnqueueMailbox(std::move(host), nullptr);
}

template <typename MailboxType, typename ThreadingPolicy>
Mailbox* ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::CreateMailbox() {
  return new MailboxType();
}

template <typename MailboxType, typename ThreadingPolicy>
typename ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::Worker*
ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::CurrentWorker() {
  if (currentWorker.dispatcher == this) {
    return static_cast<Worker*>(currentWorker.worker);
  }
  return nullptr;
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::EnqueueMailbox(std::shared_ptr<MessageInvoker> host,
                                                                        ActorHostBase* sender) {
  static Profiler& profiler = ProfilerRegistry::Instance().GetProfiler("ThreadPoolDispatcher::EnqueueMailbox");
  ProfileScope scope(profiler);
  if (Worker* self = CurrentWorker()) {
    if (self->guest) [[unlikely]] {
      EnqueueFromGuest(*self, std::move(host));
      return;
    }
    const uint64_t turn = self->turns.load(std::memory_order_relaxed);
    if (self->slotFilledInTurn != turn && sender != nullptr && sender->GetDispatcher() == this) {
      // The sender's worker runs the host when the sender's turn ends. A
      // turn that makes a second host ready goes on for a while: the
      // others go where idle workers take them without delay.
      self->slotFilledInTurn = turn;
      std::shared_ptr<MessageInvoker> displaced;
      if (self->slot.load(std::memory_order_acquire) != kSlotEmpty) {
        displaced = TakeSlot(*self);
      }
      // Empty now, and only this thread fills it: a plain store will do.
      self->next = std::move(host);
      self->slot.store(kSlotFull, std::memory_order_release);
      if (displaced == nullptr) {
        return;
      }
      // The host it pushed out, left there by an earlier turn, waits in
      // this worker's queue, where idle workers find it.
      host = std::move(displaced);
    }
    PushLocal(*self, std::move(host));
    return;
  }
  if (GuestTurns* guest = GuestTurns::Accepting()) {
    // The message of an outside caller's own call: the caller runs the host.
    if (Worker* place = TakeGuestPlace()) {
      place->slotFilledInTurn = place->turns.load(std::memory_order_relaxed);
      place->next = std::move(host);
      place->slot.store(kSlotFull, std::memory_order_release);
      currentWorker.dispatcher = this;
      currentWorker.worker = place;
      ServeGuestOnCurrentThread();
      guest->Bind(this);
      return;
    }
  }
  PushShared(std::move(host));
}

template <typename MailboxType, typename ThreadingPolicy>
typename ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::Worker*
ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::TakeGuestPlace() {
  for (uint32_t i = 0; i < kGuestPlaces; ++i) {
    const uint32_t index = (guestPlaceHint + i) % kGuestPlaces;
    Worker& place = workers_[workerCount_ + index];
    uint32_t expected = kGuestFree;
    if (place.guestTaken.load(std::memory_order_relaxed) != kGuestFree ||
        !place.guestTaken.compare_exchange_strong(expected, kGuestTaken, std::memory_order_seq_cst)) {
      continue;
    }
    // Read after the place is taken, as the destructor marks the places
    // after it set the stop: either this sees the stop, or the destructor
    // waits for this guest.
    if (stopping_.load(std::memory_order_seq_cst)) {
      GiveGuestPlaceBack(place);
      return nullptr;
    }
    guestPlaceHint = index;
    // Read after the place is taken, as the watch reads the places after it
    // stopped: either this sees the watch stopped and starts it, or the
    // watch sees this guest and goes on.
    if (!watchArmed_.load(std::memory_order_seq_cst)) {
      ArmSlotWatch();
    }
    return &place;
  }
  return nullptr;
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::EnqueueFromGuest(Worker& place,
                                                                          std::shared_ptr<MessageInvoker> host) {
  // The first host of a turn waits in the slot, where the guest finds it
  // when the turn ends and a worker takes it when the turn lasts; the guest
  // keeps no queue, so the others go to the workers at once.
  // Acquire: a poller that took the slot's last host moved it out before it
  // marked the slot empty.
  const uint64_t turn = place.turns.load(std::memory_order_relaxed);
  if (!place.guestPaused && place.slotFilledInTurn != turn &&
      place.slot.load(std::memory_order_acquire) == kSlotEmpty) {
    place.slotFilledInTurn = turn;
    place.next = std::move(host);
    place.slot.store(kSlotFull, std::memory_order_release);
    return;
  }
  PushShared(std::move(host));
}

template <typename MailboxType, typename ThreadingPolicy>
bool ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::RunGuestTurn() {
  Worker& place = *CurrentWorker();
  std::shared_ptr<MessageInvoker> host = TakeSlot(place);
  if (host == nullptr) {
    // The host that lingers here runs next when a turn told it a message
    // (the answer of the host it made ready); one that got none is let go.
    host = TakeLingering(place);
    if (host != nullptr && !HasMessages<MailboxType>(*host)) {
      Release(std::move(host), nullptr);
    }
  }
  if (host == nullptr) {
    return false;
  }
  if (stopping_.load(std::memory_order_relaxed)) {
    Abandon<MailboxType>(std::move(host));  // as the destructor lets go of those that wait
    return false;
  }
  auto& mailbox = *static_cast<MailboxType*>(host->GetMailbox());
  place.turns.store(place.turns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const int ran = RunTurn(*host, mailbox, kTurnLength);
  if (ran == kTurnLength && mailbox.HasMessages()) {
    // Others' messages: the workers run the rest, not this caller.
    PushShared(std::move(host));
    return true;
  }
  if (ran == 0) {
    Release(std::move(host), nullptr);  // it lingered in vain
    return true;
  }
  // The host stays scheduled here for the chain's next turn, as on a
  // worker: a message told to it meanwhile costs no flag change and no
  // queueing. The one it takes the place of ran no message since it came,
  // or got one and comes next from the slot.
  std::shared_ptr<MessageInvoker> previous = TakeLingering(place);
  Linger(place, std::move(host));
  if (previous == nullptr) {
    return true;
  }
  // Acquire, as in EnqueueFromGuest.
  if (HasMessages<MailboxType>(*previous) && place.slot.load(std::memory_order_acquire) == kSlotEmpty) {
    place.next = std::move(previous);
    place.slot.store(kSlotFull, std::memory_order_release);
    return true;
  }
  Release(std::move(previous), nullptr);
  return true;
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::HandOver(Worker& worker) {
  // Each entry owns its host's flag, and goes on owning it in the shared
  // queue; a woken worker, a poller or a worker between two turns takes it
  // from there. A lingering host with messages is queued there again by
  // Release; one without is let go.
  if (std::shared_ptr<MessageInvoker> next = TakeSlot(worker)) {
    PushShared(std::move(next));
  }
  if (std::shared_ptr<MessageInvoker> lingering = TakeLingering(worker)) {
    Release(std::move(lingering), nullptr);
  }
  if (worker.localCount.load(std::memory_order_acquire) == 0) {
    return;  // always so on a guest place, which keeps no queue
  }
  std::deque<std::shared_ptr<MessageInvoker>> queued;
  {
    SpinLockGuard guard(worker.queueLock);
    queued.swap(worker.local);
    worker.localCount.store(0, std::memory_order_relaxed);
  }
  for (std::shared_ptr<MessageInvoker>& host : queued) {
    PushShared(std::move(host));
  }
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::EndGuest() {
  Worker& place = *CurrentWorker();
  HandOver(place);
  currentWorker = WorkerIdentity{};
  EndGuestOnCurrentThread();
  place.guestPaused = false;
  GiveGuestPlaceBack(place);
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::GiveGuestPlaceBack(Worker& place) {
  if (place.guestTaken.exchange(kGuestFree, std::memory_order_seq_cst) != kGuestAwaited) {
    return;
  }
  // The destructor waits for this very guest, so the dispatcher is still
  // there to copy the event from; once told, it may be gone, and the copy
  // keeps the event for the telling.
  const std::shared_ptr<std::atomic<uint32_t>> gone = guestsGone_;
  gone->fetch_add(1, std::memory_order_release);
  gone->notify_all();
}

template <typename MailboxType, typename ThreadingPolicy>
bool ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::GuestsServed() const {
  for (uint32_t g = workerCount_; g < EntryCount(); ++g) {
    if (workers_[g].guestTaken.load(std::memory_order_seq_cst) != kGuestFree) {
      return true;
    }
  }
  return false;
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::PushShared(std::shared_ptr<MessageInvoker> host) {
  {
    SpinLockGuard guard(lock_);
    ready_.push_back(std::move(host));
    readyCount_.fetch_add(1, std::memory_order_seq_cst);
  }
  WakeWorker();
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::Requeue(std::shared_ptr<MessageInvoker> host,
                                                                 Worker& self) {
  // In this worker's own queue, and the worker takes the shared queue's
  // first host next: the host goes behind the ones that wait without the
  // round trip through the shared queue, which busy workers would contend
  // for with every turn. No worker is woken for it: the host waited for its
  // turn anyway, and the owner comes back to it; only when nobody polls is a
  // poller asked for, which takes hosts waiting here to idle workers.
  self.preferShared = true;
  PushLocal(self, std::move(host));
}

template <typename MailboxType, typename ThreadingPolicy>
bool ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::WakeWorker() {
  // Helpers that will look at the ready queue soon: woken workers on their
  // way, which drain it when they wake, and pollers that show signs of life.
  // The loads pair with the decrements in Serve and at the end of
  // SpinForWork: either this sees a helper, or the helper sees the entry
  // (a woken worker that looked just before the entry came polls next, and
  // looks once more before it sleeps).
  const int32_t pending = pendingWakes_.load(std::memory_order_seq_cst);
  int32_t helpers = pending;
  const int32_t spinners = spinning_.load(std::memory_order_seq_cst);
  if (spinners > 0 && NowNanoseconds() - spinBeat_.load(std::memory_order_relaxed) < kFreshBeatNanoseconds) {
    helpers += spinners;
  }
  if (helpers >= readyCount_.load(std::memory_order_seq_cst) || pending >= kMaxPendingWakes) {
    return helpers > 0;
  }
  return WakeSleeper() || helpers > 0;
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::Wake(Worker& worker) {
  worker.woken.store(1, std::memory_order_release);
  futex::WakeOne(reinterpret_cast<uint32_t*>(&worker.woken));
}

template <typename MailboxType, typename ThreadingPolicy>
bool ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::WakeSleeper() {
  // Counted first: a helper that looks meanwhile sees this wake on its way.
  pendingWakes_.fetch_add(1, std::memory_order_seq_cst);
  uint64_t sleeping = sleepers_.load(std::memory_order_seq_cst);
  while (sleeping != 0) {
    const uint64_t bit = sleeping & (~sleeping + 1);
    if (sleepers_.compare_exchange_weak(sleeping, sleeping & ~bit, std::memory_order_seq_cst)) {
      Wake(workers_[std::countr_zero(bit)]);
      return true;
    }
  }
  pendingWakes_.fetch_sub(1, std::memory_order_seq_cst);
  return false;
}

template <typename MailboxType, typename ThreadingPolicy>
bool ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::OthersQueueHosts(const Worker& self) const {
  for (uint32_t w = 0; w < workerCount_; ++w) {
    const Worker& other = workers_[w];
    if (&other != &self && other.localCount.load(std::memory_order_seq_cst) > 0) {
      return true;
    }
  }
  return false;
}

template <typename MailboxType, typename ThreadingPolicy>
bool ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::OthersHoldWork(const Worker& self) const {
  for (uint32_t w = 0; w < EntryCount(); ++w) {
    const Worker& other = workers_[w];
    if (&other != &self && (other.slot.load(std::memory_order_relaxed) == kSlotFull ||
                            other.lingerState.load(std::memory_order_relaxed) == kSlotFull ||
                            other.localCount.load(std::memory_order_relaxed) > 0)) {
      return true;
    }
  }
  return false;
}

template <typename MailboxType, typename ThreadingPolicy>
std::shared_ptr<MessageInvoker> ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::TakeLocal(Worker& worker) {
  if (worker.localCount.load(std::memory_order_acquire) == 0) {
    return nullptr;
  }
  SpinLockGuard guard(worker.queueLock);
  if (worker.local.empty()) {
    return nullptr;
  }
  std::shared_ptr<MessageInvoker> host = std::move(worker.local.front());
  worker.local.pop_front();
  worker.localCount.store(static_cast<int32_t>(worker.local.size()), std::memory_order_relaxed);
  return host;
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::PushLocal(Worker& self,
                                                                   std::shared_ptr<MessageInvoker> host) {
  {
    SpinLockGuard guard(self.queueLock);
    self.local.push_back(std::move(host));
    self.localCount.store(static_cast<int32_t>(self.local.size()), std::memory_order_release);
  }
  // The owner runs the host in time in any case; a poller only spreads the
  // work. Waking one costs a system call, so only when nobody is looking.
  if (spinning_.load(std::memory_order_relaxed) == 0 && pendingWakes_.load(std::memory_order_relaxed) == 0) {
    WakePoller();
  }
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::WakePoller() {
  if (spinning_.load(std::memory_order_relaxed) >= kMaxSpinning ||
      pendingWakes_.load(std::memory_order_relaxed) >= kMaxPendingWakes) {
    return;
  }
  WakeSleeper();
}

template <typename MailboxType, typename ThreadingPolicy>
uint32_t ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::SleepingWorkersForTest() const {
  return static_cast<uint32_t>(std::popcount(sleepers_.load(std::memory_order_seq_cst)));
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::BeginBlocking() {
  Worker* self = CurrentWorker();
  if (self == nullptr) {
    return;
  }
  if (self->guest) {
    // A guest fills only its slots, and goes on when the block ends.
    self->guestPaused = true;
    HandOver(*self);
    return;
  }
  HandOver(*self);
  // Only this worker fills its slots and queue, and it fills none while it
  // blocks: the watch need not run for it meanwhile.
  awake_.fetch_sub(1, std::memory_order_seq_cst);
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::EndBlocking() {
  Worker* self = CurrentWorker();
  if (self == nullptr) {
    return;
  }
  if (self->guest) {
    self->guestPaused = false;
    return;
  }
  awake_.fetch_add(1, std::memory_order_seq_cst);
  if (!watchArmed_.load(std::memory_order_seq_cst)) {
    ArmSlotWatch();
  }
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::ArmSlotWatch() {
  bool armed = false;
  if (stopping_.load(std::memory_order_relaxed) ||
      !watchArmed_.compare_exchange_strong(armed, true, std::memory_order_seq_cst)) {
    return;
  }
  std::fill(watch_->seenTurns.begin(), watch_->seenTurns.end(), ~uint64_t{0});
  watch_->timer.expires_after(slotWatchInterval_);
  watch_->timer.async_wait([this](const boost::system::error_code& error) {
    if (!error) {
      WatchSlots();
    }
  });
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::WatchSlots() {
  if (stopping_.load(std::memory_order_relaxed)) {
    return;
  }
  bool anyFull = false;
  for (uint32_t w = 0; w < EntryCount(); ++w) {
    Worker& worker = workers_[w];
    // The worker's own queue too: a host pushed there while the last poller
    // was giving up would otherwise wait for the end of the owner's turn.
    if (worker.slot.load(std::memory_order_relaxed) != kSlotFull &&
        worker.lingerState.load(std::memory_order_relaxed) != kSlotFull &&
        worker.localCount.load(std::memory_order_relaxed) == 0) {
      watch_->seenTurns[w] = ~uint64_t{0};
      continue;
    }
    anyFull = true;
    const uint64_t turns = worker.turns.load(std::memory_order_relaxed);
    if (watch_->seenTurns[w] == turns) {
      // The owner is stuck in one turn, which may wait for one of these
      // very hosts: they go where any worker takes them, a sleeper woken
      // for them or a busy one between two turns, whose hosts then give
      // way. Waking a poller alone would leave them there while every
      // other worker stays busy.
      HandOver(worker);
    }
    watch_->seenTurns[w] = turns;
  }
  if (anyFull || awake_.load(std::memory_order_seq_cst) > 0 || GuestsServed()) {
    watch_->timer.expires_after(slotWatchInterval_);
    watch_->timer.async_wait([this](const boost::system::error_code& error) {
      if (!error) {
        WatchSlots();
      }
    });
    return;
  }
  watchArmed_.store(false, std::memory_order_seq_cst);
  // Read after the store: either this sees a worker that woke meanwhile, or
  // a guest that took a place, or that one sees the watch stopped and starts
  // it.
  if (awake_.load(std::memory_order_seq_cst) > 0 || GuestsServed()) {
    ArmSlotWatch();
  }
}

namespace {

// Moves the host out of a slot guarded by `state` (empty, full, or busy
// while a taker moves the host out); null when the slot is empty. Waits
// while another taker moves it out.
std::shared_ptr<MessageInvoker> TakeHeld(std::atomic<int32_t>& state, std::shared_ptr<MessageInvoker>& held) {
  constexpr int32_t kEmpty = 0;
  constexpr int32_t kFull = 1;
  constexpr int32_t kBusy = 2;
  int32_t seen = state.load(std::memory_order_acquire);
  for (;;) {
    if (seen == kEmpty) {
      return nullptr;
    }
    if (seen == kFull &&
        state.compare_exchange_weak(seen, kBusy, std::memory_order_acquire, std::memory_order_acquire)) {
      break;
    }
    if (seen == kBusy) {
      CpuRelax();  // another taker is moving the host out
      seen = state.load(std::memory_order_acquire);
    }
  }
  std::shared_ptr<MessageInvoker> host = std::move(held);
  state.store(kEmpty, std::memory_order_release);
  return host;
}

}  // namespace

template <typename MailboxType, typename ThreadingPolicy>
std::shared_ptr<MessageInvoker> ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::TakeSlot(Worker& worker) {
  static_assert(kSlotEmpty == 0 && kSlotFull == 1 && kSlotBusy == 2, "as TakeHeld reads them");
  return TakeHeld(worker.slot, worker.next);
}

template <typename MailboxType, typename ThreadingPolicy>
std::shared_ptr<MessageInvoker> ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::TakeLingering(Worker& worker) {
  return TakeHeld(worker.lingerState, worker.lingering);
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::Linger(Worker& self, std::shared_ptr<MessageInvoker> host) {
  // Empty, and only the owner fills it: a plain store will do.
  self.lingering = std::move(host);
  self.lingerState.store(kSlotFull, std::memory_order_release);
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::Release(std::shared_ptr<MessageInvoker> host,
                                                                 Worker* self) {
  std::atomic<int32_t>& scheduled = ScheduledFlag<MailboxType>(*host);
  // Cleared first and checked after, as at the end of any turn.
  scheduled.exchange(0, std::memory_order_seq_cst);
  if (!HasMessages<MailboxType>(*host)) {
    return;
  }
  int32_t expected = 0;
  if (!scheduled.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
    return;
  }
  if (self == nullptr || self->guest) {
    PushShared(std::move(host));
    return;
  }
  Requeue(std::move(host), *self);
}

template <typename MailboxType, typename ThreadingPolicy>
std::shared_ptr<MessageInvoker> ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::PopReady() {
  // Sequentially consistent: a woken worker's first look must see what a
  // poster queued before it counted on that worker (WakeWorker).
  if (readyCount_.load(std::memory_order_seq_cst) == 0) {
    return nullptr;
  }
  SpinLockGuard guard(lock_);
  if (ready_.empty()) {
    return nullptr;
  }
  std::shared_ptr<MessageInvoker> host = std::move(ready_.front());
  ready_.pop_front();
  readyCount_.fetch_sub(1, std::memory_order_seq_cst);
  return host;
}

template <typename MailboxType, typename ThreadingPolicy>
std::shared_ptr<MessageInvoker> ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::TakeWork(Worker& self) {
  // Now and then the shared queue comes first, so that hosts made ready
  // from outside the pool get their turn while the workers stay busy.
  if (++self.sinceShared >= kSharedEvery || self.preferShared) {
    self.sinceShared = 0;
    self.preferShared = false;
    if (std::shared_ptr<MessageInvoker> host = PopReady()) {
      return host;
    }
  }
  if (self.slotStreak < kMaxSlotStreak) {
    if (std::shared_ptr<MessageInvoker> host = TakeSlot(self)) {
      ++self.slotStreak;
      return host;
    }
  }
  self.slotStreak = 0;
  // A lingering host that got a message meanwhile runs before the queue, as
  // it would have from the slot; one that got none is let go.
  if (std::shared_ptr<MessageInvoker> lingering = TakeLingering(self)) {
    if (HasMessages<MailboxType>(*lingering)) {
      return lingering;
    }
    Release(std::move(lingering), &self);
  }
  if (std::shared_ptr<MessageInvoker> host = TakeLocal(self)) {
    return host;
  }
  if (std::shared_ptr<MessageInvoker> host = PopReady()) {
    return host;
  }
  return TakeSlot(self);
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::WorkerLoop(uint32_t index) {
  currentWorker.dispatcher = this;
  currentWorker.worker = &workers_[index];
  ServeOnCurrentThread();
  Worker& self = workers_[index];
  bool woken = false;
  while (Sleep(self, index, woken)) {
    Serve(self, woken);
  }
}

template <typename MailboxType, typename ThreadingPolicy>
bool ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::Sleep(Worker& self, uint32_t index, bool& woken) {
  woken = false;
  const uint64_t bit = uint64_t{1} << index;
  sleepers_.fetch_or(bit, std::memory_order_seq_cst);
  // Read after the mark, as a poster reads the mask after it queued: either
  // this sees the stop or the host, or the other side sees this sleeper.
  if (stopping_.load(std::memory_order_seq_cst)) {
    return false;
  }
  // So does a host in another worker's queue while nobody polls: a poller
  // asked for as the last one gave up found no sleeper to wake.
  if (readyCount_.load(std::memory_order_seq_cst) > 0 ||
      (spinning_.load(std::memory_order_seq_cst) == 0 && OthersQueueHosts(self))) {
    uint64_t sleeping = sleepers_.load(std::memory_order_relaxed);
    while ((sleeping & bit) != 0) {
      if (sleepers_.compare_exchange_weak(sleeping, sleeping & ~bit, std::memory_order_seq_cst)) {
        return true;  // taken back before any waker took this worker
      }
    }
    // A waker took this worker meanwhile; its wake is on the way.
  }
  // Blocked in the kernel at once: the worker has polled already, and a
  // waker counts on it being woken, not on it getting a core back after a
  // yield to whichever thread waits there (see Futex.h).
  while (self.woken.load(std::memory_order_acquire) == 0) {
    futex::Wait(self.woken, 0);
  }
  self.woken.store(0, std::memory_order_relaxed);
  if (stopping_.load(std::memory_order_relaxed)) {
    pendingWakes_.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }
  woken = true;  // counted as pending until Serve has looked for work
  return true;
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::Serve(Worker& self, bool woken) {
  // Only an awake worker fills its slot, and it empties the slot before it
  // sleeps: the watch runs while any worker is awake.
  awake_.fetch_add(1, std::memory_order_seq_cst);
  const ScopedAction asleep([this] { awake_.fetch_sub(1, std::memory_order_seq_cst); });
  if (!watchArmed_.load(std::memory_order_seq_cst)) {
    ArmSlotWatch();
  }
  for (;;) {
    std::shared_ptr<MessageInvoker> host = TakeWork(self);
    if (woken) {
      // Counted as on its way until it has looked: an answering pair that
      // waits for this worker to take a host from the shared queue keeps
      // going meanwhile instead of giving way just before it arrives.
      woken = false;
      pendingWakes_.fetch_sub(1, std::memory_order_seq_cst);
    }
    if (host == nullptr) {
      if (!SpinForWork(self, host)) {
        return;
      }
      if (host == nullptr) {
        continue;
      }
      // Taken from a worker stuck in a long turn. Other such workers may
      // hold hosts in their slots too, which only a poller would take: get
      // a sleeping worker polling in this one's place.
      if (OthersHoldWork(self)) {
        WakePoller();
      }
    }
    if (readyCount_.load(std::memory_order_relaxed) > 0) {
      WakeWorker();  // more hosts wait: get another worker going
    }
    RunHost(std::move(host), self);
  }
}

template <typename MailboxType, typename ThreadingPolicy>
bool ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::SharedQueueGetsHelp(Worker& self) {
  if (self.slot.load(std::memory_order_relaxed) == kSlotFull ||
      self.localCount.load(std::memory_order_relaxed) != 0 ||
      awake_.load(std::memory_order_relaxed) >= static_cast<int32_t>(workerCount_)) {
    return false;
  }
  // A worker out of `awake_` may be blocked in a turn rather than asleep:
  // only a wake that found a sleeper, or a helper already on its way, is
  // help.
  return WakeWorker();
}

template <typename MailboxType, typename ThreadingPolicy>
void ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::RunHost(std::shared_ptr<MessageInvoker> host,
                                                                 Worker& self) {
  const auto othersWait = [this, &self] {
    return readyCount_.load(std::memory_order_seq_cst) != 0 ||
           self.slot.load(std::memory_order_relaxed) == kSlotFull ||
           self.lingerState.load(std::memory_order_relaxed) == kSlotFull ||
           self.localCount.load(std::memory_order_relaxed) != 0;
  };
  // Lingering hosts run in a row, swapping places, since the last host taken.
  int swaps = 0;
  // The entry this thread took owns the flag, so the host runs at once.
  for (;;) {
    // The dispatcher made the mailbox, so its type is known: the calls below
    // bind directly.
    auto& mailbox = *static_cast<MailboxType*>(host->GetMailbox());
    self.turns.store(self.turns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const int ran = RunTurn(*host, mailbox, kTurnLength);
    if (ran == kTurnLength && mailbox.HasMessages()) {
      // The turn ran out with messages left.
      if (othersWait()) {
        Requeue(std::move(host), self);
        return;
      }
      continue;  // nobody else waits: keep the host
    }
    // A host that ran no message has lingered in vain: it is let go below.
    if (ran > 0 && !stopping_.load(std::memory_order_relaxed)) {
      std::shared_ptr<MessageInvoker> previous = TakeLingering(self);
      if (previous == nullptr) {
        Linger(self, std::move(host));
        return;
      }
      if (!HasMessages<MailboxType>(*previous)) {
        Linger(self, std::move(host));
        Release(std::move(previous), &self);
        return;
      }
      if (++swaps < kMaxLingerSwaps || !othersWait() ||
          (swaps < kMaxHelpedLingerSwaps && SharedQueueGetsHelp(self))) {
        Linger(self, std::move(host));
        host = std::move(previous);
        continue;
      }
      // Both give way to the hosts that wait.
      Requeue(std::move(previous), self);
    }
    // Cleared first and checked after: a poster that wins the flag in
    // between has queued the host again, and whoever takes that entry runs it.
    std::atomic<int32_t>& scheduled = mailbox.Scheduled();
    scheduled.exchange(0, std::memory_order_seq_cst);
    if (!mailbox.HasMessages()) {
      return;
    }
    int32_t expected = 0;
    if (!scheduled.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
      return;
    }
    if (othersWait()) {
      Requeue(std::move(host), self);
      return;
    }
  }
}

template <typename MailboxType, typename ThreadingPolicy>
bool ThreadPoolDispatcher<MailboxType, ThreadingPolicy>::SpinForWork(Worker& self,
                                                                     std::shared_ptr<MessageInvoker>& stolen) {
  int32_t current = spinning_.load(std::memory_order_relaxed);
  do {
    if (current >= kMaxSpinning || stopping_.load(std::memory_order_relaxed)) {
      return false;
    }
  } while (!spinning_.compare_exchange_weak(current, current + 1, std::memory_order_seq_cst));

  // The turn count of each other worker whose slot was full at the last
  // look; a slot still full with the count unchanged belongs to a worker
  // stuck in one turn.
  constexpr uint64_t kUnseen = ~uint64_t{0};
  uint64_t seenTurns[kMaxWatchedWorkers + kGuestPlaces];
  const uint32_t watched = std::min(EntryCount(), kMaxWatchedWorkers + kGuestPlaces);
  std::fill(seenTurns, seenTurns + watched, kUnseen);

  const int64_t deadline = NowNanoseconds() + kIdleSpin.count() * 1000;
  spinBeat_.store(NowNanoseconds(), std::memory_order_relaxed);
  int64_t nextSlotLook = 0;
  bool found = false;
  for (uint32_t round = 1; !found; ++round) {
    if (readyCount_.load(std::memory_order_relaxed) > 0) {
      found = true;
      break;
    }
    if (round % 16 == 0) {
      for (uint32_t w = 0; w < workerCount_ && !found; ++w) {
        Worker& other = workers_[w];
        if (&other != &self && (stolen = TakeLocal(other)) != nullptr) {
          found = true;
        }
      }
      const int64_t now = NowNanoseconds();
      const bool lookAtSlots = !found && now >= nextSlotLook;
      if (lookAtSlots) {
        nextSlotLook = now + kSlotLookNanoseconds;
      }
      for (uint32_t w = 0; w < watched && lookAtSlots && !found; ++w) {
        Worker& other = workers_[w];
        if (&other == &self || (other.slot.load(std::memory_order_relaxed) != kSlotFull &&
                                other.lingerState.load(std::memory_order_relaxed) != kSlotFull)) {
          seenTurns[w] = kUnseen;
          continue;
        }
        const uint64_t turns = other.turns.load(std::memory_order_relaxed);
        if (seenTurns[w] != turns) {
          seenTurns[w] = turns;
          continue;
        }
        // A lingering host taken runs its messages, or an empty turn that
        // lets it go.
        if ((stolen = TakeSlot(other)) != nullptr || (stolen = TakeLingering(other)) != nullptr) {
          found = true;
          break;
        }
      }
      spinBeat_.store(now, std::memory_order_relaxed);
      if (found || now >= deadline || stopping_.load(std::memory_order_relaxed)) {
        break;
      }
    }
    CpuRelax();
  }
  spinning_.fetch_sub(1, std::memory_order_seq_cst);
  return found || readyCount_.load(std::memory_order_seq_cst) > 0;
}

template class ThreadPoolDispatcher<PriorityMailbox, ClientThreading>;
