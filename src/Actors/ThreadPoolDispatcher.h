// Runs actor hosts on the workers of a thread pool.
//
// A host is never run by two threads at once: each mailbox carries a
// `scheduled` flag, and only the thread that flips it from 0 to 1 may queue
// or run the host. A host runs at most 10 messages per turn and then yields
// to other ready hosts. Idle workers poll the ready queue for a short while
// before they sleep, since waking a sleeping thread costs far more than a
// spinning one notices new work; at most a few spin at any time, and none
// for long.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "Actors/Dispatcher.h"
#include "Actors/ThreadPool.h"
#include "Common/Utils/SmallHelpers.h"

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

  /// Starts `workers` threads; the exception of a thread that cannot start
  /// passes on.
  explicit ThreadPoolDispatcher(uint32_t workers);
  /// Drops the ready hosts, stops and joins the workers.
  ~ThreadPoolDispatcher() override;

  void Post(std::shared_ptr<MessageInvoker> host, ActorHostBase* sender) override;
  void ScheduleMailbox(std::shared_ptr<MessageInvoker> host) override;
  Mailbox* CreateMailbox() override;

  /// Puts a host whose `scheduled` flag the caller owns at the back of the
  /// ready queue. Wakes a worker unless the sender's own worker (sender on
  /// this dispatcher) or a spinning worker will find the entry.
  void EnqueueMailbox(std::shared_ptr<MessageInvoker> host, ActorHostBase* sender);

  size_t GetWorkerCount() const { return pool.GetThreadCount(); }

 private:
  std::shared_ptr<MessageInvoker> PopReady();
  // The io_context handler: drains the ready queue on a worker.
  void PostMailbox();
  // Runs turns of a host whose entry this thread took from the ready queue.
  void RunHost(std::shared_ptr<MessageInvoker> host);
  // Polls the ready queue for a short while; true when work showed up.
  bool SpinForWork();
  // Posts a PostMailbox handler unless a spinning worker will find the work.
  void WakeWorker();

  ThreadPool pool;
  SpinLock lock;
  std::deque<std::shared_ptr<MessageInvoker>> ready GUARDED_BY(lock);
  // Mirrors ready.size() for lock-free polling; changed under lock.
  std::atomic<int64_t> readyCount{0};
  // Workers polling the ready queue right now, and when one of them last
  // showed signs of life (steady clock, nanoseconds).
  std::atomic<int32_t> spinning{0};
  std::atomic<int64_t> spinBeat{0};
  // PostMailbox handlers posted and not yet started.
  std::atomic<int32_t> pendingWakes{0};
  std::atomic<bool> stopping{false};
};

class PriorityMailbox;
extern template class ThreadPoolDispatcher<PriorityMailbox, ClientThreading>;
