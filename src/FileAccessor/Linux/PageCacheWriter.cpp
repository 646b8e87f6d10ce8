#include "FileAccessor/Linux/PageCacheWriter.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "FileAccessor/Linux/UnixAio.h"

class PageCacheWriter::Job final : public LingeringThreads::Work {
 public:
  Job(PageCacheWriter& writer, std::shared_ptr<AsyncIo> io) : Work(1), writer_(writer), io_(std::move(io)) {}

  void Run(unsigned /*piece*/) override {
    const int64_t written = WriteNow(*io_);
    io_->Finish(written);
    // After the write's answer, so that its caller does not wait for it;
    // before the count goes down, since the descriptor may be closed once
    // the writer is idle.
    writer_.Written(io_->Descriptor(), io_->Offset(), written > 0 ? static_cast<uint64_t>(written) : 0);
    // The request goes here, on the thread: its owner may have let go of it.
    PageCacheWriter& writer = writer_;
    delete this;
    writer.Finished();
  }

 private:
  // The count written, or the negated error number.
  static int64_t WriteNow(const AsyncIo& io) {
    for (;;) {
      const ssize_t written =
          io.IsVectored() ? ::pwritev(io.Descriptor(), io.Pieces().data(), static_cast<int>(io.Pieces().size()),
                                      static_cast<off_t>(io.Offset()))
                          : ::pwrite(io.Descriptor(), io.Data(), io.Length(), static_cast<off_t>(io.Offset()));
      if (written >= 0) {
        return written;
      }
      // A signal before the first byte: nothing was written.
      if (errno != EINTR) {
        return -static_cast<int64_t>(errno);
      }
    }
  }

  PageCacheWriter& writer_;
  std::shared_ptr<AsyncIo> io_;
};

PageCacheWriter::PageCacheWriter() : thread_(1) {}

PageCacheWriter::~PageCacheWriter() = default;

void PageCacheWriter::Write(std::shared_ptr<AsyncIo> io) {
  pending_.fetch_add(1, std::memory_order_acq_rel);
  thread_.Post(*new Job(*this, std::move(io)));
}

void PageCacheWriter::Written(int descriptor, uint64_t offset, uint64_t length) {
  if (length != 0) {
    if (unsent_.descriptor != descriptor) {
      StartWriteBack();
      unsent_ = Span{descriptor, offset, offset + length, length};
    } else {
      unsent_.begin = std::min(unsent_.begin, offset);
      unsent_.end = std::max(unsent_.end, offset + length);
      unsent_.bytes += length;
    }
  }
  // This write still counts: more than one means another waits behind it,
  // and the span grows by it first.
  if (pending_.load(std::memory_order_acquire) == 1) {
    StartWriteBack();
  }
}

void PageCacheWriter::StartWriteBack() {
  if (unsent_.descriptor >= 0 && unsent_.bytes >= kWriteBackBytes) {
    ::sync_file_range(unsent_.descriptor, static_cast<off_t>(unsent_.begin),
                      static_cast<off_t>(unsent_.end - unsent_.begin), SYNC_FILE_RANGE_WRITE);
  }
  unsent_ = Span{};
}

void PageCacheWriter::AwaitIdle() {
  if (IsIdle()) {
    return;
  }
  auto idle = std::make_unique<AsyncTask<bool>>();
  const std::shared_ptr<Future<bool>> done = idle->GetFuture();
  {
    ThreadMutexLock lock(mutex_);
    // Checked again under the lock, which the thread that ends the last
    // write takes after it counted it.
    if (IsIdle()) {
      return;
    }
    idle_ = std::move(idle);
  }
  done->Get(*CurrentActor());
}

void PageCacheWriter::Finished() {
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  std::unique_ptr<AsyncTask<bool>> idle;
  {
    ThreadMutexLock lock(mutex_);
    idle = std::move(idle_);
  }
  if (idle != nullptr) {
    idle->SetValue(true);
  }
}
