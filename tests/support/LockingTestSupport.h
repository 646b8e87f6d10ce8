// Actors and helpers shared by the file-locking tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "Actors/CallableActor.h"
#include "Actors/ResumableActorHostBase.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Locking/FileLockingGCBase.h"
#include "FileSystem/Locking/FileSystemLockingCalls.h"
#include "FileSystemRefusals.h"
#include "TestDeadline.h"

namespace FileLockingTest {

/// A file-locking garbage collector that records the renewing nodes, or
/// refuses with InvalidStateException "collector refused" while failing.
class RecordingGC final : public CallableActor<FileLockingGCBase> {
 public:
  void RenewLocks(NodeId node) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (failing_) {
      ORVIK_THROW(InvalidStateException("collector refused"));
    }
    renewals_.push_back(node);
  }
  std::vector<NodeId> Renewals() {
    std::lock_guard<std::mutex> guard(mutex_);
    return renewals_;
  }
  void SetFailing(bool failing) {
    std::lock_guard<std::mutex> guard(mutex_);
    failing_ = failing;
  }

 private:
  std::mutex mutex_;
  bool failing_ = false;
  std::vector<NodeId> renewals_;
};

/// A file-system actor that names the siblings the test sets, draws future
/// ids as the file-system actor does (ids of node 99 that no entry takes)
/// and records cache invalidations and syncs; invalidation or sync fail
/// when told to.
class RecordingFileSystem final : public CallableActor<FileSystemInternalRefusals> {
 public:
  PrelockListGen::FilePrelockList ListLockableSiblings(const FileId&) override {
    std::lock_guard<std::mutex> guard(mutex_);
    return siblings_;
  }
  PrelockListGen::FilePrelockList GenerateFutureFileIds(uint64_t count) override {
    PrelockListGen::FilePrelockList ids;
    for (uint64_t i = 0; i < count; ++i) {
      ids.emplace_back(++drawnIds_, 99);
    }
    return ids;
  }
  void InvalidateCache(const std::vector<FileId>& files) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      invalidated_.push_back(files);
      if (failInvalidation_) {
        ORVIK_THROW(InvalidStateException("cache busy"));
      }
    }
    if (!Held(files)) {
      return;
    }
    // Parked as a busy cache keeps its caller: this actor's other calls go
    // on meanwhile.
    ++parkedInvalidations_;
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    while (Held(files) && std::chrono::steady_clock::now() < deadline) {
      ResumableActorHostBase::currentActor->AwaitDelay(1);
    }
  }
  void SyncFiles(const std::vector<FileId>& files) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      synced_.push_back(files);
      if (failSync_) {
        ORVIK_THROW(InvalidStateException("sync failed"));
      }
    }
    if (!holdSyncs_) {
      return;
    }
    // Parked as a store that does not answer keeps its caller.
    ++parkedSyncs_;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      parkedSyncFiles_.insert(files.begin(), files.end());
    }
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    while (holdSyncs_ && std::chrono::steady_clock::now() < deadline) {
      ResumableActorHostBase::currentActor->AwaitDelay(1);
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (const FileId& file : files) {
        parkedSyncFiles_.erase(parkedSyncFiles_.find(file));
      }
    }
    --parkedSyncs_;
  }
  void SyncAll() override { ++syncAlls_; }
  void LocksLost(const std::vector<FileId>& files, const std::vector<uint64_t>& handles) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      lost_.insert(lost_.end(), files.begin(), files.end());
      lostHandles_.insert(handles.begin(), handles.end());
    }
    if (!holdLosses_) {
      return;
    }
    // Parked as a file system busy in a long turn keeps the news waiting.
    ++parkedLosses_;
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    while (holdLosses_ && std::chrono::steady_clock::now() < deadline) {
      ResumableActorHostBase::currentActor->AwaitDelay(1);
    }
    --parkedLosses_;
  }
  /// The news of lost locks parks its caller until released.
  void HoldLosses(bool hold = true) { holdLosses_ = hold; }
  /// How many calls telling of lost locks are parked now.
  int ParkedLosses() const { return parkedLosses_.load(); }
  /// Whether the client said the handle's locks were lost.
  bool HandleLost(uint64_t handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    return lostHandles_.contains(handle);
  }
  /// The handle was closed: its number may serve another.
  void ForgetHandle(uint64_t handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    lostHandles_.erase(handle);
  }

  void SetSiblings(PrelockListGen::FilePrelockList siblings) {
    std::lock_guard<std::mutex> guard(mutex_);
    siblings_ = std::move(siblings);
  }
  void FailInvalidation(bool fail = true) {
    std::lock_guard<std::mutex> guard(mutex_);
    failInvalidation_ = fail;
  }
  /// Invalidations of the file park their callers until released.
  void HoldInvalidationOf(const FileId& file) {
    std::lock_guard<std::mutex> guard(mutex_);
    heldInvalidations_.insert(file);
  }
  void ReleaseInvalidations() {
    std::lock_guard<std::mutex> guard(mutex_);
    heldInvalidations_.clear();
  }
  int ParkedInvalidations() const { return parkedInvalidations_.load(); }
  /// Syncs park their callers until released.
  void HoldSyncs(bool hold = true) { holdSyncs_ = hold; }
  bool SyncsHeld() const { return holdSyncs_.load(); }
  /// How many syncs are parked now, and their files.
  int ParkedSyncs() const { return parkedSyncs_.load(); }
  std::set<FileId> ParkedSyncFiles() {
    std::lock_guard<std::mutex> guard(mutex_);
    return {parkedSyncFiles_.begin(), parkedSyncFiles_.end()};
  }
  void FailSync(bool fail) {
    std::lock_guard<std::mutex> guard(mutex_);
    failSync_ = fail;
  }
  std::vector<std::vector<FileId>> Invalidated() {
    std::lock_guard<std::mutex> guard(mutex_);
    return invalidated_;
  }
  std::vector<std::vector<FileId>> Synced() {
    std::lock_guard<std::mutex> guard(mutex_);
    return synced_;
  }
  int SyncAlls() const { return syncAlls_.load(); }
  /// Every file whose locks the client said were lost, in the order told.
  std::vector<FileId> Lost() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lost_;
  }

 private:
  bool Held(const std::vector<FileId>& files) {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::any_of(files.begin(), files.end(),
                       [this](const FileId& file) { return heldInvalidations_.contains(file); });
  }

  std::mutex mutex_;
  PrelockListGen::FilePrelockList siblings_;
  uint64_t drawnIds_ = 0;
  std::vector<std::vector<FileId>> invalidated_;
  std::vector<std::vector<FileId>> synced_;
  std::vector<FileId> lost_;
  std::set<uint64_t> lostHandles_;
  bool failInvalidation_ = false;
  bool failSync_ = false;
  std::atomic<int> syncAlls_{0};
  std::set<FileId> heldInvalidations_;
  std::atomic<int> parkedInvalidations_{0};
  std::atomic<bool> holdSyncs_{false};
  std::atomic<int> parkedSyncs_{0};
  std::atomic<bool> holdLosses_{false};
  std::atomic<int> parkedLosses_{0};
  std::multiset<FileId> parkedSyncFiles_;
};

}  // namespace FileLockingTest
