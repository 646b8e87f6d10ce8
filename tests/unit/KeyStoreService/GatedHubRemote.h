// The hub's key-store proxy as a synchroniser sees it, with a gate in
// between: every call goes on to the proxy unchanged, but the gate holds one
// fetch back until it is let go, and writes what passes to a journal that
// the test's thread waits on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorEvent.h"
#include "Actors/CallableActor.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreInterfaces.h"
#include "TestDeadline.h"

namespace gated_remote {

/// Lines written on the actor's thread, read by the test's.
class Journal {
 public:
  void Add(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  }
  /// Waits, bounded by the tests' deadline, until `line` was written.
  bool WaitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, test_support::kDeadline, [&] { return CountLocked(line) > 0; });
  }
  size_t Count(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(line);
  }
  std::string Joined() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& line : lines_) {
      text += line + "\n";
    }
    return text;
  }

 private:
  size_t CountLocked(const std::string& line) const {
    size_t count = 0;
    for (const std::string& written : lines_) {
      count += written == line ? 1 : 0;
    }
    return count;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

/// The test's side of the gate.
class Gate {
 public:
  virtual ~Gate() = default;
  /// Lets the fetch held back go on (or, when none is held yet, the next
  /// one that would be).
  virtual void Release() = 0;
  /// Nothing; answered once the gate has handled what was sent to it
  /// before.
  virtual void Probe() = 0;
};

/// What the gate holds back.
enum class Hold {
  /// The first fetch of all, until released: "held", "held answered".
  FirstFetch,
  /// The first full-sync fetch (its window starts at zero counters): "held".
  /// It goes on to the hub once an incremental answer without keys or with
  /// a window that reached its end shows the incremental stream caught up
  /// ("caught up"; at once when the last answer before it did), which is
  /// written "batch out", and its
  /// answer is held until the next incremental fetch arrives or the test
  /// releases it. Incremental fetches that arrive from then on until the
  /// full-sync answer has been returned are written as "incremental while
  /// the batch is out".
  FullSyncBatchOnceCaughtUp,
};

class GatedRemote final : public CallableActor<V3::KeyStoreUpdater, Gate> {
 public:
  GatedRemote(ActorRef proxy, Hold hold, std::shared_ptr<Journal> journal)
      : proxy_(std::move(proxy)), hold_(hold), journal_(std::move(journal)) {}

  void OnStart() override {
    CallableActor::OnStart();
    sendBatch_ = std::make_unique<ActorEvent>(this, false);
    answerBatch_ = std::make_unique<ActorEvent>(this, false);
  }

  void Release() override {
    sendBatch_->Set();
    answerBatch_->Set();
  }
  void Probe() override {}

  VersionVector GetSyncTime() override {
    return AwaitCall(*this, GetCurrentPriority(), proxy_, &V3::KeyStoreUpdater::GetSyncTime);
  }

  std::unique_ptr<V3::RawKeyStoreIterator> FetchUpdates(VersionVector& start, VersionVector& end, uint64_t count,
                                                        VersionVector& gcTime,
                                                        const V3::FetchUpdatesOptions& options) override {
    const bool fullSync = !start.IsEmpty() && start.SumCounters() == 0 && !end.IsEmpty();
    const bool held = !used_ && (hold_ == Hold::FirstFetch || fullSync);
    if (held) {
      used_ = true;
      journal_->Add("held");
      if (hold_ == Hold::FirstFetch || !caughtUp_) {
        batchHeld_ = true;
        sendBatch_->Await();
      }
      if (hold_ == Hold::FullSyncBatchOnceCaughtUp) {
        MarkBatchOut();
      }
    } else if (batchOut_) {
      journal_->Add("incremental while the batch is out");
      // The answer held back need not wait for the test any longer.
      answerBatch_->Set();
    }
    std::unique_ptr<V3::RawKeyStoreIterator> updates =
        AwaitCall(*this, GetCurrentPriority(), proxy_, &V3::KeyStoreUpdater::FetchUpdates, std::ref(start),
                  std::ref(end), count, std::ref(gcTime), options);
    if (held) {
      if (batchOut_) {
        answerBatch_->Await();
      }
      batchOut_ = false;
      journal_->Add("held answered");
      return updates;
    }
    // Caught up as the synchroniser judges it: no keys, or a window that
    // reached its end.
    updates->MoveFirst();
    caughtUp_ = !updates->IsValid() || start == end;
    if (caughtUp_ && batchHeld_ && hold_ == Hold::FullSyncBatchOnceCaughtUp && !sendBatch_->IsSet()) {
      journal_->Add("caught up");
      batchHeld_ = false;
      MarkBatchOut();
      sendBatch_->Set();
    }
    return updates;
  }

  uint64_t ApplyUpdates(V3::RawKeyStoreIterator& updates, const VersionVector& updateTime,
                        const VersionVector& endTime) override {
    return AwaitCall(*this, GetCurrentPriority(), proxy_, &V3::KeyStoreUpdater::ApplyUpdates, std::ref(updates),
                     updateTime, endTime);
  }

  std::unique_ptr<V3::RawKeyStoreIterator> FetchRanges(const std::vector<TupleRange>& ranges,
                                                       VersionVector& syncTime,
                                                       const V3::FetchRangesOptions& options) override {
    return AwaitCall(*this, GetCurrentPriority(), proxy_, &V3::KeyStoreUpdater::FetchRanges, ranges,
                     std::ref(syncTime), options);
  }

  void ApplyRanges(V3::RawKeyStoreIterator& records, const VersionVector& syncTime) override {
    AwaitCall(*this, GetCurrentPriority(), proxy_, &V3::KeyStoreUpdater::ApplyRanges, std::ref(records), syncTime);
  }

 private:
  void MarkBatchOut() {
    if (!batchOut_) {
      batchOut_ = true;
      journal_->Add("batch out");
    }
  }

  ActorRef proxy_;
  Hold hold_;
  std::shared_ptr<Journal> journal_;
  std::unique_ptr<ActorEvent> sendBatch_;
  std::unique_ptr<ActorEvent> answerBatch_;
  bool used_ = false;
  bool batchHeld_ = false;
  bool batchOut_ = false;
  bool caughtUp_ = false;
};

}  // namespace gated_remote
