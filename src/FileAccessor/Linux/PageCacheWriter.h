// Writes requests into the page cache of a regular file on a thread of its
// own, with a plain pwrite or pwritev. A buffered write that may have to
// wait (for memory, the journal, the dirty-page limit) cannot be asked of the
// kernel without waiting: ext4 refuses RWF_NOWAIT, so io_uring hands every
// such write to a kernel worker of its own, and its completion comes back
// through a pool worker blocked on the ring and a message to the owner.
// Here the write costs one hand-over each way: the owner hands it to the
// thread, which lingers after each write (see LingeringThreads) so that
// back-to-back writes find it awake, and the thread completes the write's
// future itself, which tells the result to the owner at once. Once the
// writes handed over back to back have been answered, the thread starts
// their bytes on their way to the disk (sync_file_range, one call for the
// span they cover) when they come to kWriteBackBytes, so that the file's
// next fsync, which a sync waits for, finds them written instead of writing
// them all then.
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
  // Bytes written back to back from which their write-back starts at once:
  // at a disk's hundreds of MB/s a megabyte costs the fsync a wait of
  // milliseconds, while a few pages cost it next to nothing, and an I/O of
  // their own meets whatever else is using the disk (an upload's object
  // store on the same disk, the metadata database's syncs).
  static constexpr uint64_t kWriteBackBytes = uint64_t{1} << 20;
  // Whether every write handed over has completed.
  bool IsIdle() const { return pending_.load(std::memory_order_acquire) == 0; }
  // Parks the calling call until every write handed over so far has
  // completed; the owner runs its other turns meanwhile.
  void AwaitIdle();

 private:
  class Job;

  // On the thread, after a write's future was completed and before it is
  // counted as finished: adds what it wrote to the span not yet sent to the
  // disk, and starts the span's write-back when no write waits behind it
  // (so the span is empty whenever the writer is idle, and no descriptor is
  // used after its owner may have closed it).
  void Written(int descriptor, uint64_t offset, uint64_t length);
  // On the thread: the kernel starts writing the span's dirty pages, without
  // waiting for them, when it holds kWriteBackBytes; only a hint, whose
  // failure the next fsync reports. Empties the span either way.
  void StartWriteBack();
  // On the thread, after a write's future was completed.
  void Finished();

  struct Span {
    int descriptor = -1;
    uint64_t begin = 0;
    uint64_t end = 0;
    // Written within the span, holes left out.
    uint64_t bytes = 0;
  };

  // Handed over and not yet completed.
  std::atomic<uint64_t> pending_{0};
  ThreadMutex mutex_;
  // What AwaitIdle waits for, completed by the thread that ends the last
  // pending write.
  std::unique_ptr<AsyncTask<bool>> idle_ GUARDED_BY(mutex_);
  // Only the writer's one thread touches it.
  Span unsent_;
  // Last: joined before the rest goes.
  LingeringThreads thread_;
};
