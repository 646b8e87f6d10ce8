// What the preload manager's tests run it with: a preloader kind of their own
// that walks a list of files the test names and fetches every block of them,
// one block a request, through the manager into the real data cache (failed
// blocks are sent again, as the fetching kinds do); a file-system actor that
// answers the manager's questions from a small tree the test describes; a
// clock the test moves; the manager's delayed messages held until the test
// delivers them; and a reference that notes the calls told through it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorRef.h"
#include "Actors/ActorState.h"
#include "Actors/CallableActor.h"
#include "Actors/PromiseMessage.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/Common/BlockRequests.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileId/FileId.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Time/MonotonicClock.h"
#include "FileSystem/Preloader/PreloadFileSystem.h"
#include "FileSystem/Preloader/PreloadManager.h"
#include "FileSystem/Preloader/Preloader.h"
#include "TestDeadline.h"

namespace preload_test {

/// test_support::PollFor, yielding between the questions; throws
/// std::runtime_error naming `what` once the deadline passed, which ends the
/// test with that failure instead of a hang.
inline void PollUntil(const std::string& what, const std::function<bool()>& reached) {
  if (!test_support::PollFor(reached)) {
    throw std::runtime_error("never reached in " + std::to_string(test_support::kDeadline.count()) + " s: " + what);
  }
}

/// A clock that stands still until the test moves it. Shared with the test,
/// which may move it from its own thread.
class TestClock : public MonotonicClockBase {
 public:
  explicit TestClock(std::shared_ptr<std::atomic<int64_t>> now) : now_(std::move(now)) {}
  int64_t Now() override { return now_->load(); }
  int64_t GetSyncPoint() override { return 0; }
  void SetSyncPoint(int64_t) override {}

 private:
  std::shared_ptr<std::atomic<int64_t>> now_;
};

/// The manager's delayed messages, held until the test delivers them.
class HeldDelayedSends : public PreloadDelayedSends {
 public:
  void SendRetryTimer(const ActorRef& manager, uint64_t delayMilliseconds) override {
    ThreadMutexLock lock(mutex_);
    timers_.push_back(delayMilliseconds);
    manager_ = manager;
    ++timersArmed_;
  }
  void SendRemovePreloader(const ActorRef& manager, Preloader* preloader, uint64_t delayMilliseconds) override {
    ThreadMutexLock lock(mutex_);
    removals_.push_back({preloader, delayMilliseconds});
    manager_ = manager;
  }

  /// Delivers the oldest held tick and returns once the manager has run it;
  /// false when none is held.
  bool FireRetryTimer() {
    ActorRef manager;
    {
      ThreadMutexLock lock(mutex_);
      if (timers_.empty()) {
        return false;
      }
      timers_.pop_front();
      manager = manager_.lock();
    }
    CallExternal(0, manager, &PreloadManagerInternal::OnRetryTimer);
    return true;
  }
  /// Delivers every held removal.
  void FireRemovals() {
    std::vector<Removal> removals;
    ActorRef manager;
    {
      ThreadMutexLock lock(mutex_);
      removals.swap(removals_);
      manager = manager_.lock();
    }
    for (const Removal& removal : removals) {
      CallExternal(0, manager, &PreloadManagerInternal::RemovePreloader, removal.preloader);
    }
  }
  size_t HeldTimers() {
    ThreadMutexLock lock(mutex_);
    return timers_.size();
  }
  uint64_t TimersArmed() {
    ThreadMutexLock lock(mutex_);
    return timersArmed_;
  }
  /// The delays of the held removals.
  std::vector<uint64_t> RemovalDelays() {
    ThreadMutexLock lock(mutex_);
    std::vector<uint64_t> delays;
    for (const Removal& removal : removals_) {
      delays.push_back(removal.delayMilliseconds);
    }
    return delays;
  }

 private:
  struct Removal {
    Preloader* preloader;
    uint64_t delayMilliseconds;
  };

  ThreadMutex mutex_;
  std::deque<uint64_t> timers_ GUARDED_BY(mutex_);
  std::vector<Removal> removals_ GUARDED_BY(mutex_);
  ActorRefWeak manager_ GUARDED_BY(mutex_);
  uint64_t timersArmed_ GUARDED_BY(mutex_) = 0;
};

/// One node of the test's tree.
struct TreeNode {
  FsEntry entry;
  std::string path;
  FileId parent;
  /// Blocks of the file in the data cache, for the test preloader.
  uint32_t blocks = 0;
};

/// The tree the test describes, shared by the file-system actor and the test
/// preloaders (which run on the manager's actor) with the test's thread.
class Tree {
 public:
  void Add(const FileId& id, const FileId& parent, const std::string& path, FsEntry::Type type, uint32_t blocks) {
    ThreadMutexLock lock(mutex_);
    TreeNode node;
    node.entry.fileId = id;
    node.entry.name = path.substr(path.find_last_of('/') + 1);
    node.entry.type = type;
    node.entry.size = static_cast<uint64_t>(blocks) * BlockStore::BlockBuffer::BlockDataSize();
    node.path = path;
    node.parent = parent;
    node.blocks = blocks;
    nodes_[id] = node;
  }
  bool Find(const FileId& id, TreeNode* out) {
    ThreadMutexLock lock(mutex_);
    const auto found = nodes_.find(id);
    if (found == nodes_.end()) {
      return false;
    }
    *out = found->second;
    return true;
  }
  /// Whether `entry` lies strictly below `root`.
  bool IsBelow(const FileId& root, const FileId& entry) {
    ThreadMutexLock lock(mutex_);
    auto at = nodes_.find(entry);
    while (at != nodes_.end() && !at->second.parent.IsNil()) {
      if (at->second.parent == root) {
        return true;
      }
      at = nodes_.find(at->second.parent);
    }
    return false;
  }
  /// The files at or below `root`, in id order.
  std::vector<TreeNode> FilesAt(const FileId& root) {
    std::vector<TreeNode> files;
    std::vector<FileId> ids;
    {
      ThreadMutexLock lock(mutex_);
      for (const auto& [id, node] : nodes_) {
        if (node.entry.type == FsEntry::Type::File) {
          ids.push_back(id);
        }
      }
    }
    for (const FileId& id : ids) {
      TreeNode node;
      if ((id == root || IsBelow(root, id)) && Find(id, &node)) {
        files.push_back(node);
      }
    }
    return files;
  }
  /// While set, every step of a walk reports the metadata offline.
  std::atomic<bool> offline{false};
  /// While not negative, the walks hand out that many files more and then
  /// set `offline`: the metadata goes away within the manager's turn, with
  /// the fetches of those files still in flight.
  std::atomic<int> filesBeforeOffline{-1};

 private:
  ThreadMutex mutex_;
  std::map<FileId, TreeNode> nodes_ GUARDED_BY(mutex_);
};

/// The file-system actor of the tests: answers from the tree.
class TreeFileSystem : public CallableActor<PreloadFileSystem> {
 public:
  explicit TreeFileSystem(std::shared_ptr<Tree> tree) : tree_(std::move(tree)) {}

  FsEntry GetEntryByIdOptionallyDecrypted(const FileId& id) override {
    TreeNode node;
    if (!tree_->Find(id, &node)) {
      ORVIK_THROW(InvalidArgumentException("No entry " + id.ToString()));
    }
    return node.entry;
  }
  std::string GetEntryPath(const FileId& id, const uint32_t& /*snapshotId*/) override {
    TreeNode node;
    if (!tree_->Find(id, &node)) {
      ORVIK_THROW(InvalidArgumentException("No entry " + id.ToString()));
    }
    return node.path;
  }
  SecureString GetShareKey(const FileId& /*id*/) override { return SecureString(32, 'k'); }
  bool IsInSubtree(const FileId& root, const FileId& entry) override { return tree_->IsBelow(root, entry); }
  std::vector<FileId> GetPinnedRootIds() override { return {}; }
  bool IsVirtualTreeActive() override { return false; }
  std::vector<FsEntry> ReadDir(const std::string& /*path*/) override { return {}; }

 private:
  std::shared_ptr<Tree> tree_;
};

/// What the test preloaders did, across all of them; read by the test's
/// thread, written on the manager's actor.
class IoLog {
 public:
  void Issued() {
    ThreadMutexLock lock(mutex_);
    ++issued_;
    ++inFlight_;
    mostInFlight_ = std::max(mostInFlight_, inFlight_);
  }
  void Completed(bool succeeded, const FileId& file, uint32_t block, bool pinned) {
    {
      ThreadMutexLock lock(mutex_);
      --inFlight_;
      ++(succeeded ? succeeded_ : failed_);
      if (succeeded && pinned) {
        pinned_.insert({file, block});
      }
    }
    changed_.notify_all();
  }
  /// Blocks until `done` holds for (issued, succeeded, failed), for the
  /// tests' deadline at most: I/O that never completes fails the test at
  /// the caller's line.
  void WaitFor(const std::function<bool(uint64_t, uint64_t, uint64_t)>& done, const char* file = __builtin_FILE(),
               int line = __builtin_LINE()) {
    ThreadMutexLock lock(mutex_);
    if (!changed_.wait_for(lock.Native(), test_support::kDeadline,
                           [&]() NO_THREAD_SAFETY_ANALYSIS { return done(issued_, succeeded_, failed_); })) {
      ADD_FAILURE_AT(file, line) << "The I/O awaited was not done after " << test_support::kDeadline.count()
                                 << " s: issued " << issued_ << ", succeeded " << succeeded_ << ", failed "
                                 << failed_ << ".";
    }
  }
  uint64_t IssuedCount() {
    ThreadMutexLock lock(mutex_);
    return issued_;
  }
  uint64_t Succeeded() {
    ThreadMutexLock lock(mutex_);
    return succeeded_;
  }
  uint64_t Failed() {
    ThreadMutexLock lock(mutex_);
    return failed_;
  }
  uint32_t MostInFlight() {
    ThreadMutexLock lock(mutex_);
    return mostInFlight_;
  }
  size_t PinnedBlocks() {
    ThreadMutexLock lock(mutex_);
    return pinned_.size();
  }

 private:
  ThreadMutex mutex_;
  std::condition_variable changed_;
  uint64_t issued_ GUARDED_BY(mutex_) = 0;
  uint64_t succeeded_ GUARDED_BY(mutex_) = 0;
  uint64_t failed_ GUARDED_BY(mutex_) = 0;
  uint32_t inFlight_ GUARDED_BY(mutex_) = 0;
  uint32_t mostInFlight_ GUARDED_BY(mutex_) = 0;
  std::set<std::pair<FileId, uint32_t>> pinned_ GUARDED_BY(mutex_);
};

/// Hands out the files of the tree below the root, one by one.
class ListIterator : public PreloaderEntryIteratorBase {
 public:
  ListIterator(std::shared_ptr<Tree> tree, const FileId& root) : tree_(std::move(tree)) {
    for (const TreeNode& node : tree_->FilesAt(root)) {
      auto file = std::make_shared<EntryPreload>();
      file->entry = node.entry;
      file->blockCount = node.blocks;
      file->path = node.path;
      file->phase = EntryPreload::kPhaseData;
      queue_.push_back(file);
      pending_.insert(node.path);
    }
  }

  NextResult AwaitNext(const Filter& skip) override {
    if (tree_->filesBeforeOffline.load() == 0) {
      tree_->offline = true;
    }
    if (tree_->offline.load()) {
      ORVIK_THROW(Preloader::OfflineModeException());
    }
    NextResult result;
    while (!queue_.empty()) {
      std::shared_ptr<EntryPreload> file = queue_.front();
      queue_.pop_front();
      if (!skip(file->entry)) {
        if (tree_->filesBeforeOffline.load() > 0) {
          --tree_->filesBeforeOffline;
        }
        result.file = std::move(file);
        return result;
      }
      pending_.erase(file->path);
    }
    return result;
  }
  void AddEntry(const FsEntry& entry) override {
    auto file = std::make_shared<EntryPreload>();
    file->entry = entry;
    file->path = entry.name;
    queue_.push_back(file);
    pending_.insert(entry.name);
  }
  void OnFileDone(const EntryPreload& file) override { pending_.erase(file.path); }
  bool HasPendingEntries() const override { return !queue_.empty(); }
  void Clear() override {
    queue_.clear();
    pending_.clear();
  }
  int GetPathState(const std::string& path) const override {
    for (const std::string& pending : pending_) {
      if (pending == path || pending.rfind(path + "/", 0) == 0 || path.rfind(pending + "/", 0) == 0) {
        return 1;
      }
    }
    return 2;
  }
  uint32_t GetOutstandingReadDirs() const override { return 0; }

 private:
  std::shared_ptr<Tree> tree_;
  std::deque<std::shared_ptr<EntryPreload>> queue_;
  std::set<std::string> pending_;
};

/// Fetches every block of every file below its root into the data cache, one
/// block a request, pinned and without the object store's own retries, and
/// sends a failed block again before any new one; of type Unpin, it unpins
/// each file's pages instead.
class TestPreloader : public Preloader {
 public:
  TestPreloader(const Params& params, std::shared_ptr<Tree> tree, std::shared_ptr<IoLog> log)
      : Preloader(params), type_(params.type), tree_(std::move(tree)), log_(std::move(log)) {}

  PreloadType GetType() const override { return type_; }

 protected:
  void DoIssueIo() override {
    if (type_ == PreloadType::Unpin) {
      IssueUnpin();
      return;
    }
    std::shared_ptr<EntryPreload> file;
    uint32_t block = 0;
    if (!retries_.empty()) {
      std::tie(file, block) = retries_.front();
      retries_.pop_front();
    } else {
      file = currentFile_;
      block = file->nextBlock++;
    }
    auto request = std::make_shared<BlockStore::GetRequest>();
    request->id = BlockStore::ExtendedObjectId(file->entry.fileId);
    request->interval = {block, block + 1};
    request->flags = BlockStore::GetRequest::kPin | BlockStore::GetRequest::kPrefetchRead;
    request->sizeInBlocks = file->blockCount;
    ++outstandingFetches_;
    log_->Issued();
    controller_->FetchAsync(
        request,
        [this, file, block](const std::shared_ptr<BlockStore::GetRequest>& done) {
          --outstandingFetches_;
          ++totalFetches_;
          totalBytes_ += blockSize_;
          log_->Completed(true, file->entry.fileId, block, done->pinned);
          if (++file->completedBlocks == file->blockCount) {
            ++totalFiles_;
            if (iterator_ != nullptr) {
              iterator_->OnFileDone(*file);
            }
          }
          CheckCompletion();
        },
        [this, file, block](const std::shared_ptr<BlockStore::GetRequest>&) {
          --outstandingFetches_;
          if (state_ == PreloaderState::Running) {
            retries_.emplace_back(file, block);
          }
          log_->Completed(false, file->entry.fileId, block, false);
          CheckCompletion();
        });
  }
  /// An unpin preloader releases each file's pages in one call.
  void IssueUnpin() {
    std::shared_ptr<EntryPreload> file = currentFile_;
    file->nextBlock = file->blockCount;
    ++outstandingFetches_;
    log_->Issued();
    controller_->UnpinAsync(file->entry.fileId, [this, file] {
      --outstandingFetches_;
      file->completedBlocks = file->blockCount;
      ++totalFiles_;
      log_->Completed(true, file->entry.fileId, 0, false);
      if (iterator_ != nullptr) {
        iterator_->OnFileDone(*file);
      }
      CheckCompletion();
    });
  }
  void OnDeactivated() override { retries_.clear(); }
  bool HasPendingWork() override {
    if (outstandingFetches_ != 0 || !retries_.empty() || (iterator_ != nullptr && iterator_->HasPendingEntries())) {
      return true;
    }
    if (state_ == PreloaderState::Completed || state_ == PreloaderState::Aborted) {
      return false;
    }
    return currentFile_->completedBlocks != currentFile_->blockCount;
  }
  bool ShouldSkipEntry(const FsEntry&) override { return false; }
  bool IsCurrentFileDone() override {
    return retries_.empty() && currentFile_->nextBlock >= currentFile_->blockCount;
  }
  std::unique_ptr<PreloaderEntryIteratorBase> CreateEntryIterator(PreloadEntry&& root, ActorRef) override {
    return std::make_unique<ListIterator>(tree_, root.entry.fileId);
  }

 private:
  PreloadType type_;
  std::shared_ptr<Tree> tree_;
  std::shared_ptr<IoLog> log_;
  std::deque<std::pair<std::shared_ptr<EntryPreload>, uint32_t>> retries_;
};

/// The manager with the test preloader for every type but 4 and above.
class TestPreloadManager : public PreloadManager {
 public:
  TestPreloadManager(ActorRef fileSystem, ActorRef dataCache, ActorRef metaStore, PreloadManagerOptions options,
                     std::shared_ptr<Tree> tree, std::shared_ptr<IoLog> log)
      : PreloadManager(std::move(fileSystem), std::move(dataCache), std::move(metaStore), std::move(options)),
        tree_(std::move(tree)),
        log_(std::move(log)) {}

 protected:
  std::unique_ptr<Preloader> CreatePreloader(const Preloader::Params& params) const override {
    if (static_cast<uint8_t>(params.type) > static_cast<uint8_t>(PreloadType::PreHydration)) {
      return PreloadManager::CreatePreloader(params);
    }
    return std::make_unique<TestPreloader>(params, tree_, log_);
  }

 private:
  std::shared_ptr<Tree> tree_;
  std::shared_ptr<IoLog> log_;
};

/// One call told through a CallTap: the type of its call message (one per
/// interface method signature) and its priority.
struct TappedCall {
  std::type_index message;
  int priority;
};

/// A reference that notes every query told through it and hands it on to
/// the actor itself: what the preload manager sends, and at what priority,
/// when it is built over taps of its actors.
class CallTap final : public ActorRefBase {
 public:
  explicit CallTap(ActorRef inner) : inner_(std::move(inner)) {}

  void Tell(std::unique_ptr<Message> message, ActorHostBase* sender) override {
    if (auto* query = dynamic_cast<QueryBase*>(message.get()); query != nullptr && query->GetMessage() != nullptr) {
      const Message& call = *query->GetMessage();
      ThreadMutexLock lock(mutex_);
      calls_.push_back(TappedCall{std::type_index(typeid(call)), call.GetPriority()});
    }
    inner_->Tell(std::move(message), sender);
  }
  std::string GetUri() const override { return inner_->GetUri(); }
  ActorState GetState() const override { return inner_->GetState(); }

  std::vector<TappedCall> Calls() {
    ThreadMutexLock lock(mutex_);
    return calls_;
  }

 private:
  const ActorRef inner_;
  ThreadMutex mutex_;
  std::vector<TappedCall> calls_ GUARDED_BY(mutex_);
};

/// The call message type of interface method M, as a CallTap notes it.
template <auto M>
std::type_index MessageOf() {
  return std::type_index(typeid(typename InterfaceMethod<decltype(M)>::Message));
}

/// A message a preload may send, and the priority it must go at.
struct PriorityRow {
  const char* name;
  std::type_index message;
  int priority;
};

/// How often the message of each of `rows` went through `taps`, by the
/// rows' names; a call of no row, or one at another priority than its
/// row's, fails the test.
inline std::map<std::string, size_t> CountCallsByRow(const std::vector<std::shared_ptr<CallTap>>& taps,
                                                     const std::vector<PriorityRow>& rows) {
  std::map<std::string, size_t> counts;
  std::map<std::string, std::set<int>> priorities;
  for (const std::shared_ptr<CallTap>& tap : taps) {
    for (const TappedCall& call : tap->Calls()) {
      const auto row = std::find_if(rows.begin(), rows.end(), [&call](const PriorityRow& candidate) {
        return candidate.message == call.message;
      });
      if (row == rows.end()) {
        ADD_FAILURE() << "a call of no row: " << call.message.name();
        continue;
      }
      priorities[row->name].insert(call.priority);
      ++counts[row->name];
    }
  }
  for (const PriorityRow& row : rows) {
    for (const int priority : priorities[row.name]) {
      EXPECT_EQ(priority, row.priority) << row.name << " sent at " << priority;
    }
  }
  return counts;
}

}  // namespace preload_test
