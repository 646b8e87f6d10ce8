// Writes requests into the page cache of a regular file on a thread of its
// own, with a plain pwrite or pwritev. A buffered write that may have to
// wait (for memory, the journal, the dirty-page limit) cannot be asked of the
// kernel without waiting: ext4 refuses RWF_NOWAIT, so io_uring hands every
// such write to a kernel worker of its own, and its completion comes back
// through a pool worker blocked on the ring and a message to the owner.
// Here the write costs one hand-over each way: the owner hands it to the
// thread, which lingers after each write (see LingeringThreads) so that
// back-to-back writes find it awake, and the thread completes the write's
// future itself, which tells the result to the owner at once. Once a write
// has been answered, the thread starts its bytes on their way to the disk
// (sync_file_range), so that the file's next fsync has little left to write.
//
// Threads: Write, IsIdle and AwaitIdle are called on the owning resumable
// actor; the writes run and complete on the writer's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Actors/AsyncTask.h"
#include "Common/ThreadAnnotations.h"
#include "FileAccessor/Linux/LingeringThreads.h"

class AsyncIo;

class PageCacheWriter {
 public:
  // Starts the thread: std::system_error when the system gives none.
  PageCacheWriter();
  // Lets the thread finish the writes handed over, then joins it.
  ~PageCacheWriter();
  PageCacheWriter(const PageCacheWriter&) = delete;
  PageCacheWriter& operator=(const PageCacheWriter&) = delete;

  // Hands a write (AsyncIo::kWrite) over. Its future completes as through
  // either processor: with the count, with "Short write" when the system
  // wrote less, or with the system's error (AsyncIo::Finish).
  void Write(std::shared_ptr<AsyncIo> io);
  // Whether every write handed over has completed.
  bool IsIdle() const { return pending_.load(std::memory_order_acquire) == 0; }
  // Parks the calling call until every write handed over so far has
  // completed; the owner runs its other turns meanwhile.
  void AwaitIdle();

 private:
  class Job;

  // On the thread, after a write's future was completed.
  void Finished();

  // Handed over and not yet completed.
  std::atomic<uint64_t> pending_{0};
  ThreadMutex mutex_;
  // What AwaitIdle waits for, completed by the thread that ends the last
  // pending write.
  std::unique_ptr<AsyncTask<bool>> idle_ GUARDED_BY(mutex_);
  // Last: joined before the rest goes.
  LingeringThreads thread_;
};
