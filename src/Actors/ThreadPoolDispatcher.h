// Runs actor hosts on the workers of a thread pool.
//
// A host is never run by two threads at once: each mailbox carries a
// `scheduled` flag, and only the thread that flips it from 0 to 1 may queue
// or run the host. A host runs at most 10 messages per turn and then yields
// to other ready hosts.
//
// The first host that an actor running on a worker makes ready in a turn
// goes into that worker's own next-host slot: the worker runs it as soon as
// the sender's turn ends, on the same core and without touching shared
// state, which is what a request and its answer need. Hosts the same turn
// makes ready after that (a fan-out, or a stream whose receiver keeps
// running dry), a host pushed out of the slot, and one that yields with
// messages left go to the back of the worker's own queue, where idle workers
// find them at once; hosts made ready off the pool go to the shared queue.
// A worker takes its queue first after 16 slot turns in a row, so hosts
// passing messages back and forth cannot starve it, and the shared queue
// first after a yield and once in 32 hosts, so hosts made ready off the pool
// are not starved by the workers' own.
//
// A host whose turn ran its mailbox empty stays scheduled on its worker for
// one more turn of another host: it waits in the worker's linger slot with
// its `scheduled` flag still set, so that a message told to it meanwhile
// (the answer of the host it just made ready) costs the sender no flag
// change and no queueing, and the worker runs it next without touching
// shared state. A host that finds the linger slot holding a host with
// messages takes that one's place and runs it, which is how two actors
// answering each other stay on one worker; after 16 such swaps in a row
// they give way to hosts that wait, or after 4096 when only hosts in the
// shared queue wait and a worker is on its way to them (a sleeper woken, or
// a poller); a worker blocked in a turn is no such help. A
// lingering host that got no message by the end of the next turn is let go
// (its flag cleared and its mailbox looked at again), and so is one that a
// worker finds when it looks for more work.
//
// A host in the slot of a worker that stays in one long turn while no
// worker polls would wait for the end of that turn, and so would one queued
// there as the last poller gave up; that turn may even wait for it. A watch
// on a timer, running while any worker is awake, hands the hosts in the
// slots and own queue of a worker that has begun no turn between two of its
// looks (about a millisecond apart) to the shared queue. A sleeper is woken
// for them; when every other worker is busy, the one that ends a turn next
// takes them, and an answering pair there gives way to them within its
// bound, as to any host made ready off the pool.
//
// A worker about to block inside a turn (a BlockingScope: a wait for disk
// completions, a blocking system call) hands off first: the hosts in its
// slots and its own queue go to the shared queue, waking a sleeper for
// them, and it counts as asleep for the watch until the block ends. Only
// its owner fills a worker's slots and queue, so nothing gathers there
// meanwhile: the hosts neither wait for the watch nor keep it running while
// the pool is otherwise idle.
//
// Idle workers poll for a short while before they sleep, since waking a
// sleeping thread costs far more than a spinning one notices new work; at
// most a few spin at any time, and none for long. A poller takes hosts from
// the front of other workers' queues, and from another worker's slot when
// that worker has not begun a turn since the poller last looked (it looks
// at the slots every few microseconds only, since each look costs their
// owners a cache miss): its owner is busy with a long turn. A poller that
// took work while other workers still hold some wakes a sleeping worker to
// poll in its place. The linger slot is watched and taken from like the
// next-host slot.
//
// A thread outside the pool that blocks for an answer (CallExternal) runs
// the turns its call makes ready itself, as a guest (GuestTurns): the host
// its call's message made ready goes into a guest place, a worker entry
// without a thread that the guest holds for the length of its call, and the
// guest runs it. While it runs a turn, the place is its worker: the first
// host the turn makes ready goes into the place's slot, which the guest
// runs next, and every other host to the shared queue (a guest has no queue
// to come back to). A host whose turn ran its mailbox empty lingers in the
// place, as on a worker, for the chain's next turn: the answer of the host
// it made ready then costs no flag change. The watch runs while a guest
// holds a place, and the watch and the pollers take a host from a guest's
// slots as from a worker's when the guest's turn runs long or blocks; a
// blocking scope on a guest's thread hands its slot's host to the shared
// queue, lets the lingering one go, and sends to the shared queue what the
// thread makes ready until it ends; so does the guest when its call ends.
// The destructor waits for the guests to give their places back, woken by
// the last of them; they run no turn once it has begun.
//
// A worker sleeps on a word of its own, marked in a mask of sleepers; a
// waker takes one sleeper out of the mask and wakes that thread directly,
// which costs both sides far less than a handler posted to an io_context.
// A worker about to sleep looks at the shared queue once more after it
// marked itself, and a poster looks for sleepers after it queued, so one of
// them sees the other: a host queued off the pool while every worker goes
// to sleep still gets a worker. A wake that finds no sleeper is dropped,
// since then every worker is awake and looks again before it sleeps: at the
// shared queue, and at the other workers' queues while nobody polls. The
// pool's threads all run one io_context: each worker's thread runs its
// worker loop there as one endless handler, and one more thread runs the
// slot watch's timer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "Actors/Dispatcher.h"
#include "Actors/ThreadPool.h"
#include "Common/Utils/SpinLock.h"

/// The threading policy of the client process (a tag).
struct ClientThreading {};

/// The worker count for `hardwareThreads`: 80 % of it in unsigned 32-bit
/// arithmetic, rounded down and clamped to 4..16.
uint32_t DispatcherWorkerCount(uint32_t hardwareThreads);

template <typename MailboxType, typename ThreadingPolicy>
class ThreadPoolDispatcher final : public Dispatcher {
 public:
  /// Most messages one host runs before other ready hosts get their turn.
  static constexpr int kTurnLength = 10;

  /// How often the slot watch looks while a slot is full, a worker awake or
  /// a guest served.
  static constexpr std::chrono::milliseconds kSlotWatchInterval{1};

  /// Guests served at once, at most; a caller that finds every place taken
  /// waits for the workers as before.
  static constexpr uint32_t kGuestPlaces = 8;

  /// Starts `workers` worker threads (1 to 64) and the watch's thread, whose
  /// timer fires every `slotWatchInterval`; the exception of a thread that
  /// cannot start passes on.
  explicit ThreadPoolDispatcher(uint32_t workers, std::chrono::milliseconds slotWatchInterval = kSlotWatchInterval);
  /// Drops the ready hosts, stops and joins the workers.
  ~ThreadPoolDispatcher() override;

  void Post(ActorHost& host, ActorHostBase* sender) override;
  void ScheduleMailbox(std::shared_ptr<MessageInvoker> host) override;
  Mailbox* CreateMailbox() override;

  /// Queues a host whose `scheduled` flag the caller owns: in the calling
  /// worker's slot when `sender` runs on this dispatcher's worker and its
  /// turn has not filled the slot yet, else in the calling worker's own
  /// queue, or off the pool at the back of the shared queue, waking a worker
  /// unless a spinning one will find the entry.
  void EnqueueMailbox(std::shared_ptr<MessageInvoker> host, ActorHostBase* sender);

  size_t GetWorkerCount() const { return workerCount_; }

  /// Workers asleep, or about to sleep, with no waker on its way to them.
  uint32_t SleepingWorkersForTest() const;

 private:
  static constexpr int32_t kSlotEmpty = 0;
  static constexpr int32_t kSlotFull = 1;
  static constexpr int32_t kSlotBusy = 2;
  static constexpr uint32_t kGuestFree = 0;
  static constexpr uint32_t kGuestTaken = 1;
  static constexpr uint32_t kGuestAwaited = 2;

  // The state of one pool thread, on a cache line of its own so that
  // workers polling each other do not slow the owner's own work.
  struct alignas(64) Worker {
    // kSlotEmpty, kSlotFull, or kSlotBusy while a taker moves the host out.
    // Only the owner fills the slot, and only while it is empty, so that
    // costs it a plain store; a taker (the owner, or a poller) claims a full
    // slot by moving it to busy.
    std::atomic<int32_t> slot{kSlotEmpty};
    // The host to run next; its `scheduled` flag is owned by the slot.
    // Written by the owner while the slot is empty, moved out by the taker
    // that made it busy.
    std::shared_ptr<MessageInvoker> next;
    // The linger slot: kSlotEmpty, kSlotFull or kSlotBusy as for `slot`,
    // and the host whose mailbox ran empty in a turn of this worker, its
    // `scheduled` flag still owned by the slot. Filled only by the owner.
    std::atomic<int32_t> lingerState{kSlotEmpty};
    std::shared_ptr<MessageInvoker> lingering;
    // Turns this worker began; written by the owner only.
    std::atomic<uint64_t> turns{0};
    // The word a sleeping worker waits on: set by the waker that took the
    // worker out of the sleepers' mask, cleared by the worker once awake.
    std::atomic<uint32_t> woken{0};
    // Owner only: the turn count when the slot was last filled.
    uint64_t slotFilledInTurn = ~uint64_t{0};
    // Owner only: hosts taken from the slot in a row.
    int slotStreak = 0;
    // Owner only: hosts taken since the shared queue was last served first.
    int sinceShared = 0;
    // Owner only: a host just yielded; the shared queue comes first.
    bool preferShared = false;
    // Set in the constructor, then read-only: a guest place, whose owner is
    // the guest holding it (one at a time), not one of the pool's threads.
    bool guest = false;
    // Guest places only, owner only: in a blocking scope, hosts go to the
    // shared queue instead of the slot.
    bool guestPaused = false;
    // Guest places only: kGuestFree, kGuestTaken while a guest holds the
    // place, or kGuestAwaited once the destructor waits for that guest.
    std::atomic<uint32_t> guestTaken{kGuestFree};
    // Hosts this worker made ready that did not fit its slot, and hosts
    // that ended a turn with messages left while others waited; the owner
    // runs them in order, idle workers take them from the front.
    alignas(64) SpinLock queueLock;
    std::deque<std::shared_ptr<MessageInvoker>> local GUARDED_BY(queueLock);
    // Mirrors local.size() for lock-free polling; changed under queueLock.
    std::atomic<int32_t> localCount{0};
  };

  // The worker state of the calling thread when it is one of this pool's
  // workers or a guest holding one of its places, else null.
  Worker* CurrentWorker();
  // Worker entries, the pool's threads first and the guest places after.
  uint32_t EntryCount() const { return workerCount_ + kGuestPlaces; }
  // A free guest place, taken for the calling thread, or null when every
  // place is taken or the dispatcher stops.
  Worker* TakeGuestPlace();
  // Queues a host that a turn on the guest holding `place` made ready.
  void EnqueueFromGuest(Worker& place, std::shared_ptr<MessageInvoker> host);
  // Runs one turn of the host in the calling guest's place; false when it
  // holds none, or the dispatcher stops.
  bool RunGuestTurn() override;
  // Hands the hosts in the calling guest's place to the shared queue and
  // gives the place back.
  void EndGuest() override;
  // Hands the hosts in a worker entry's slot and own queue to the shared
  // queue and lets its lingering host go (queued there too when it has
  // messages).
  void HandOver(Worker& worker);
  // Frees the calling guest's place, and tells the destructor when it waits
  // for it: the guest's last touch of the dispatcher.
  void GiveGuestPlaceBack(Worker& place);
  // Whether any guest holds a place.
  bool GuestsServed() const;
  // The host in the worker's slot, or null; waits while another taker
  // moves it out.
  std::shared_ptr<MessageInvoker> TakeSlot(Worker& worker);
  // The same for the linger slot.
  std::shared_ptr<MessageInvoker> TakeLingering(Worker& worker);
  // Puts a host whose flag the caller owns in the calling worker's empty
  // linger slot.
  static void Linger(Worker& self, std::shared_ptr<MessageInvoker> host);
  // Clears the flag of a host whose turn ran its mailbox empty; runs no
  // message. A message that arrived meanwhile gets the host queued again
  // behind the hosts that wait for `self`, or in the shared queue when
  // `self` is null (off the pool).
  void Release(std::shared_ptr<MessageInvoker> host, Worker* self);
  std::shared_ptr<MessageInvoker> TakeLocal(Worker& worker);
  // Appends to the calling worker's own queue and gets a poller going when
  // none is about to look.
  void PushLocal(Worker& self, std::shared_ptr<MessageInvoker> host);
  // Appends to the shared queue and wakes a worker unless a spinning one
  // will find the entry.
  void PushShared(std::shared_ptr<MessageInvoker> host);
  // Queues a host that still has messages after its turn behind the hosts
  // that wait for the calling worker, `self`.
  void Requeue(std::shared_ptr<MessageInvoker> host, Worker& self);
  std::shared_ptr<MessageInvoker> PopReady();
  // The next host for a worker: its slot, or the shared queue.
  std::shared_ptr<MessageInvoker> TakeWork(Worker& self);
  // The endless handler of a worker's thread: sleeps, and runs ready hosts
  // once woken, until the dispatcher stops.
  void WorkerLoop(uint32_t index);
  // Marks the worker as a sleeper and waits until a waker takes it out of
  // the mask, unless the shared queue holds hosts; false once stopping.
  // `woken`: a waker took it, and counted it as pending.
  bool Sleep(Worker& self, uint32_t index, bool& woken);
  // Runs ready hosts on a woken worker until it finds none; ends the count
  // of its wake as pending once it has looked for work.
  void Serve(Worker& self, bool woken);
  // Whether only the shared queue holds hosts that wait for `self` and a
  // worker is on its way to them: one woken now, or a helper already coming.
  bool SharedQueueGetsHelp(Worker& self);
  // Runs turns of a host whose entry this thread took.
  void RunHost(std::shared_ptr<MessageInvoker> host, Worker& self);
  // Polls for a short while; true when work showed up. A host taken from a
  // busy worker's slot is handed back in `stolen`.
  bool SpinForWork(Worker& self, std::shared_ptr<MessageInvoker>& stolen);
  // Wakes a sleeping worker unless a spinning one will find the work; true
  // when a helper is on its way: one woken now, one woken before that has
  // not yet looked for work, or a poller that shows signs of life.
  bool WakeWorker();
  // Wakes a worker that a waker took out of the sleepers' mask.
  static void Wake(Worker& worker);
  // Counts a wake as pending and wakes a sleeping worker; false, and nothing
  // counted, when none sleeps: then every worker is awake and looks at the
  // queues before it sleeps.
  bool WakeSleeper();
  // Whether a worker other than `self` has a host in its slot or queue.
  bool OthersHoldWork(const Worker& self) const;
  // Whether a worker other than `self` has a host in its queue.
  bool OthersQueueHosts(const Worker& self) const;
  // Wakes a sleeping worker unless enough workers poll or are on their way:
  // the woken worker polls, and so watches the others' slots.
  void WakePoller();
  // Hands the hosts that wait for the calling worker to the others, and
  // counts it as asleep until EndBlocking; on a guest's thread hands its
  // slot's host over and pauses the guest until EndBlocking.
  void BeginBlocking() override;
  void EndBlocking() override;
  // Starts the slot watch unless it runs.
  void ArmSlotWatch();
  // The watch's timer handler: wakes a poller when a slot stalled; goes on
  // while any worker is awake, any guest served or any slot full.
  void WatchSlots();

  ThreadPool pool_;
  std::unique_ptr<Worker[]> workers_;
  uint32_t workerCount_ = 0;
  // Read by every turn that lingers, so on a line that nothing written with
  // each poll or wake shares: the spinners' beat next to it cost each hop a
  // cache miss whenever a spinner showed signs of life.
  alignas(64) std::atomic<bool> stopping_{false};
  // The shared queue and its count, polled by spinners, on a line of their
  // own; the spinners' bookkeeping on another.
  alignas(64) SpinLock lock_;
  std::deque<std::shared_ptr<MessageInvoker>> ready_ GUARDED_BY(lock_);
  // Mirrors ready.size() for lock-free polling; changed under lock.
  std::atomic<int64_t> readyCount_{0};
  // Workers polling right now, and when one of them last showed signs of
  // life (steady clock, nanoseconds).
  alignas(64) std::atomic<int32_t> spinning_{0};
  std::atomic<int64_t> spinBeat_{0};
  // Workers woken that have not yet looked for work.
  std::atomic<int32_t> pendingWakes_{0};
  // Bit i: worker i sleeps, or is about to, and no waker has taken it yet.
  std::atomic<uint64_t> sleepers_{0};
  // Whether the slot watch's timer runs, and the workers between their wake
  // and their sleep (in Serve) that are not in a blocking scope; both change
  // with wakes and blocks, not hops.
  alignas(64) std::atomic<bool> watchArmed_{false};
  std::atomic<int32_t> awake_{0};
  // Set in the constructor, then read-only.
  std::chrono::milliseconds slotWatchInterval_;
  // Guests that gave back a place the destructor waits for. Shared with
  // such a guest while it tells the destructor, which may end as soon as
  // the count is reached.
  const std::shared_ptr<std::atomic<uint32_t>> guestsGone_ = std::make_shared<std::atomic<uint32_t>>(0);
  // The watch's timer and what it saw; touched only by the thread that armed
  // the watch and then by the timer's handler.
  struct SlotWatch;
  std::unique_ptr<SlotWatch> watch_;
};

class PriorityMailbox;
extern template class ThreadPoolDispatcher<PriorityMailbox, ClientThreading>;
