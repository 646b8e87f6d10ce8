// The cache actor as the engine's invalidation meets it, over the fixture's
// real cache: the actor that runs every engine call also answers the
// engine's interval queries (the test may hold them at a gate, to see which
// requests run at once and in which order), and its invalidation timer runs
// on the test's manual clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/CallableActor.h"
#include "Actors/Semaphore.h"
#include "BlockStore/DataCache/CacheHelpers.h"
#include "BlockStore/DataCache/CacheInternal.h"
#include "CacheFixture.h"
#include "CallableTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "ManualClock.h"
#include "TestDeadline.h"

namespace datacache_test {

/// The fixture's actor, also serving the interval query. Its members belong
/// to the actor: read and change them only inside the fixture's calls.
class IntervalOwnerActor : public CallableActor<callable_test::Runner, BlockStore::CacheInternal> {
 public:
  void Run(std::function<void()> work) override { work(); }

  std::list<BlockStore::BlockInterval> GetInvalidationIntervals(const FileId& fileId) override {
    queried.push_back(fileId);
    if (holdQueries) {
      ++parked;
      mostParked = std::max(mostParked, parked);
      gate.Acquire(1);
      --parked;
    }
    if (failing.count(fileId) != 0) {
      ORVIK_THROW(InvalidStateException("intervals refused"), fileId.ToString());
    }
    const auto found = intervals.find(fileId);
    return found == intervals.end() ? std::list<BlockStore::BlockInterval>{{0, 0xFFFFFFFFu}} : found->second;
  }

  /// Answers per file; a file without one is stale as a whole.
  std::map<FileId, std::list<BlockStore::BlockInterval>> intervals;
  std::set<FileId> failing;
  bool holdQueries = false;
  Semaphore gate{this, 0};
  int parked = 0;
  int mostParked = 0;
  /// Every query, in arrival order.
  std::vector<FileId> queried;
};

/// The cache actor's invalidation timer: one pending call at a time (a
/// request while one is pending is dropped), due on the manual clock and run
/// when the test delivers it.
class InvalidationTimer : public BlockStore::InvalidationScheduler {
 public:
  explicit InvalidationTimer(ManualClock* clock) : clock_(clock) {}

  void ScheduleInvalidation(uint64_t delayMilliseconds) override {
    requested.push_back(delayMilliseconds);
    if (pending_) {
      return;
    }
    pending_ = true;
    clock_->Hold(std::chrono::milliseconds(delayMilliseconds), [this] {
      pending_ = false;
      if (cache != nullptr) {
        cache->ProcessPersistedInvalidations();
      }
    });
  }

  bool IsPending() const { return pending_; }

  /// What the timer call runs on; the test sets it after each open.
  BlockStore::CacheBase* cache = nullptr;
  /// Every delay asked for, in order.
  std::vector<uint64_t> requested;

 private:
  ManualClock* clock_;
  bool pending_ = false;
};

/// The fixture of the invalidation tests: the real cache of CacheFixture,
/// opened with the timer above as its scheduler.
class InvalidationFixture : public CacheFixture {
 protected:
  InvalidationFixture() {
    runner_ = system_.CreateActorOf(system_.GetDispatcher(), "Runner", [this] {
      owner = new IntervalOwnerActor();
      return owner;
    });
  }

  ~InvalidationFixture() override {
    // The engine goes before the timer and the clock it may still reach, and
    // queries left held are let go so that the actor can stop.
    RunInActor([this] {
      owner->holdQueries = false;
      owner->gate.Release(static_cast<uint64_t>(owner->parked));
    });
    Destroy();
  }

  /// Makes and opens the cache with the manual timer; false when the open
  /// failed.
  bool OpenWithTimer(Options options = {}) {
    Make(std::move(options));
    bool opened = false;
    RunInActor([&] {
      BlockStore::CacheHelpers helpers = owner_.Helpers();
      helpers.invalidationScheduler = &timer;
      timer.cache = cache_.get();
      opened = cache_->Open(Settings(), helpers, false);
      if (opened) {
        configuredId = cache_->GetConfiguredId();
      }
    });
    return opened;
  }

  /// Runs the earliest timer call inside the actor (the clock moves to it)
  /// and returns once the pass has ended; false when none was held or the
  /// pass did not end.
  bool DeliverTimer() {
    auto delivered = std::make_shared<bool>(false);
    Later pass = RunLater([this, delivered] { *delivered = clock.DeliverNext(); });
    if (!Ended(pass)) {
      return false;
    }
    pass.future.get();
    return *delivered;
  }

  /// A call of the actor that the test does not wait for at once.
  struct Later {
    std::future<void> future;
    std::shared_ptr<bool> ended;  // the actor's
  };

  /// Runs the work in a call of the actor without waiting for it: it may
  /// park on held queries.
  Later RunLater(std::function<void()> work) {
    auto ended = std::make_shared<bool>(false);
    std::future<void> future =
        MakeExternalCall(0, runner_, &callable_test::Runner::Run, std::function<void()>([work, ended] {
                           ScopedAction mark([ended] { *ended = true; });
                           work();
                         }));
    return Later{std::move(future), ended};
  }

  /// The timer's call, without waiting.
  Later DeliverTimerLater() {
    return RunLater([this] { clock.DeliverNext(); });
  }

  /// Whether the call has ended (its future then answers at once); fails
  /// the test when it does not end while the actor runs what it has queued.
  bool Ended(const Later& later) {
    return WaitOnActor([&] { return *later.ended; });
  }

  /// How far off the earliest held timer call is, in ms; -1 when none.
  int64_t NextTimerInMs() const {
    const std::optional<std::chrono::nanoseconds> due = clock.NextDue();
    return due ? std::chrono::duration_cast<std::chrono::milliseconds>(*due - clock.Elapsed()).count() : -1;
  }

  /// Reads a value on the actor.
  template <typename T>
  T Ask(const std::function<T()>& read, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    T value{};
    RunInActor([&] { value = read(); }, 0, file, line);
    return value;
  }

  /// Asks the actor until the condition holds there. Each question is one
  /// round trip, behind the calls the actor has queued for itself, so a
  /// condition that the queued work brings about holds after a few. Work
  /// that another thread hands in may come late on a loaded machine, so the
  /// questions go on for 30 s; a condition that still fails then never
  /// will, and fails the test instead of hanging it.
  bool WaitOnActor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    for (int question = 0; question < 1000 || std::chrono::steady_clock::now() < deadline; ++question) {
      if (Ask<bool>(condition)) {
        return true;
      }
    }
    ADD_FAILURE() << "the condition never held on the actor";
    return false;
  }

  /// Returns once the actor has served the calls sent before this one.
  void Settle(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    RunInActor([] {}, 0, file, line);
  }

  /// Lets `count` held queries go on.
  void Release(int count, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    RunInActor([&] { owner->gate.Release(static_cast<uint64_t>(count)); }, 0, file, line);
  }

  uint64_t Statistic(size_t index, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return Ask<uint64_t>([&] { return cache_->GetStatistics().counters[index]; }, file, line);
  }
  uint64_t Persisted(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return Statistic(BlockStore::CacheStatistics::kPersistedInvalidations, file, line);
  }
  uint64_t Running(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return Statistic(BlockStore::CacheStatistics::kOutstandingInvalidations, file, line);
  }

  void AddInvalidation(const FileId& file, const char* sourceFile = __builtin_FILE(), int line = __builtin_LINE()) {
    RunInActor([&] { cache_->AddInvalidation(file); }, 0, sourceFile, line);
  }

  /// The files the interval queries asked for, in order.
  std::vector<FileId> Queried(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return Ask<std::vector<FileId>>([&] { return owner->queried; }, file, line);
  }

  /// The blocks of the file that the page index maps, in order.
  std::vector<uint32_t> CachedBlocks(const FileId& file) {
    std::vector<uint32_t> blocks;
    InCache([&](BlockStore::Cache& cache) {
      for (const BlockStore::PageDescriptor& page :
           cache.GetMapper().GetPages(BlockStore::ExtendedObjectId(file), {0, 0xFFFFFFFFu})) {
        blocks.push_back(page.blockId);
      }
    });
    return blocks;
  }

  ManualClock clock;
  InvalidationTimer timer{&clock};
  IntervalOwnerActor* owner = nullptr;
};

}  // namespace datacache_test
