/*
 * Carries a file read or write from submission to its completed future. Submit first tries the
 * page cache; what remains goes into queue_, and IssuePending passes it to aio_read or aio_write
 * and moves it to inFlight_. A pool worker then blocks on the requests in flight, and
 * OnWaitCompleted, back on the owner, collects results and calls IssuePending again, which keeps
 * the cycle going. A request failed while the system still holds it moves to abandoned_. Stop
 * refuses new requests and waits until all three lists are empty.
 */
#include "FileAccessor/Linux/UnixAio.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "Actors/CallAsync.h"
#include "Actors/Dispatcher.h"
#include "Actors/PromiseMessage.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileAccessor/Linux/CompletionWait.h"
#include "FileAccessor/Linux/PageCacheReader.h"
#include "FileAccessor/Linux/PageCacheWriter.h"
#include "FileAccessor/Unix/IoErrors.h"

// -- AsyncIo ----------------------------------------------------------------------

AsyncIo::AsyncIo(int fd, int32_t operation, void* data, uint64_t length, uint64_t offset)
    : operation_(operation), length_(length) {
  std::memset(&controlBlock_, 0, sizeof controlBlock_);
  controlBlock_.aio_fildes = fd;
  controlBlock_.aio_lio_opcode = operation;
  controlBlock_.aio_reqprio = 0;
  controlBlock_.aio_buf = data;
  controlBlock_.aio_nbytes = length;
  controlBlock_.aio_offset = static_cast<off_t>(offset);
  // No signal or thread announces completion; TryComplete learns of it by asking aio_error.
  controlBlock_.aio_sigevent.sigev_notify = SIGEV_NONE;
}

AsyncIo::AsyncIo(int fd, int32_t operation, std::vector<iovec> pieces, uint64_t offset)
    : AsyncIo(fd, operation, nullptr, 0, offset) {
  // Adds to the zero length the delegated constructor set: pieces of 4096 and 512 bytes give 4608.
  // The loop must run before pieces is moved from.
  for (const iovec& piece : pieces) {
    length_ += piece.iov_len;
  }
  controlBlock_.aio_nbytes = length_;
  pieces_ = std::move(pieces);
}

bool TryReadFromPageCache(AsyncIo& io) {
  // The tests run left to right, so a write, a vectored read or one under 256 KiB never reaches
  // Instance(), which would start the helper threads.
  if (io.Operation() != AsyncIo::kRead || io.IsVectored() || !PageCacheReader::IsWorthCutting(io.Length()) ||
      !PageCacheReader::Instance().TryRead(io.Descriptor(), io.Data(), io.Length(), io.Offset())) {
    return false;
  }
  io.Finish(static_cast<int64_t>(io.Length()));
  return true;
}

IoProcessor::IoProcessor() = default;

// Defined here, where PageCacheWriter is a complete type, because destroying writer_ needs its
// destructor; the header only declares the class.
IoProcessor::~IoProcessor() = default;

bool IoProcessor::TryWriteToPageCache(std::shared_ptr<AsyncIo>& io) {
  // More pieces than one system call takes: each processor answers those
  // its own way (the ring refuses them, POSIX AIO gathers them).
  if (!pageCacheWrites_ || io->Operation() != AsyncIo::kWrite || io->Pieces().size() > IOV_MAX) {
    return false;
  }
  if (writer_ == nullptr) {
    try {
      writer_ = std::make_unique<PageCacheWriter>();
    } catch (const std::system_error&) {
      // No thread to be had: the processor writes, now and later.
      pageCacheWrites_ = false;
      return false;
    }
  }
  // The only place io is moved from, so after a false return the caller still holds the request
  // and can queue it.
  writer_->Write(std::move(io));
  return true;
}

bool IoProcessor::WritesIdle() const { return writer_ == nullptr || writer_->IsIdle(); }

void IoProcessor::AwaitPageCacheWrites() {
  if (writer_ != nullptr) {
    writer_->AwaitIdle();
  }
}

bool AsyncIo::AcceptOperation() {
  if (operation_ == kRead || operation_ == kWrite) {
    return true;
  }
  SetException(
      ORVIK_MAKE_EXCEPTION_PTR(NotImplementedException("Unknown Async IO Op: " + std::to_string(operation_))));
  return false;
}

void AsyncIo::Finish(int64_t result) {
  if (result < 0) {
    SetException(HandleIoError("IO returned error.", static_cast<int>(-result)));
  } else if (operation_ == kRead) {
    OnReadCompleted(static_cast<uint64_t>(result));
  } else {
    OnWriteCompleted(static_cast<uint64_t>(result));
  }
}

AsyncIo::IssueResult AsyncIo::Issue() {
  if (!AcceptOperation()) {
    return IssueResult::Completed;
  }
  // A request refused with EAGAIN is issued again later; the filled bounce_ then skips this block,
  // so the data is gathered once. With a total length of 0 there is nothing to gather.
  if (IsVectored() && bounce_.empty() && length_ != 0) {
    bounce_.resize(length_);
    if (operation_ == kWrite) {
      char* to = bounce_.data();
      for (const iovec& piece : pieces_) {
        std::memcpy(to, piece.iov_base, piece.iov_len);
        to += piece.iov_len;
      }
    }
    // The system uses this address until the transfer ends, so bounce_ must not be resized after
    // this point.
    controlBlock_.aio_buf = bounce_.data();
  }
  const int result = operation_ == kRead ? ::aio_read(&controlBlock_) : ::aio_write(&controlBlock_);
  if (result == 0) {
    return IssueResult::Issued;
  }
  const int error = errno;
  if (error == EAGAIN) {
    return IssueResult::TryLater;
  }
  if (error == ENOSYS) {
    SetException(ORVIK_MAKE_EXCEPTION_PTR(InvalidStateException("No AIO support.")));
    return IssueResult::Completed;
  }
  SetException(HandleIoError("Failed to issue IO to kernel. ", error));
  return IssueResult::Completed;
}

bool AsyncIo::TryComplete() {
  const int error = ::aio_error(&controlBlock_);
  if (error == EINPROGRESS) {
    return false;
  }
  // aio_return releases the system's record of the request.
  const ssize_t bytes = ::aio_return(&controlBlock_);
  // An error of 5 becomes Finish(-5), and Finish negates it again for HandleIoError.
  Finish(error != 0 ? -static_cast<int64_t>(error) : static_cast<int64_t>(bytes));
  return true;
}

void AsyncIo::OnReadCompleted(uint64_t bytes) {
  // Only a full read is scattered; after a short one the caller's pieces stay as they were.
  if (bytes == length_ && !bounce_.empty()) {
    const char* from = bounce_.data();
    for (const iovec& piece : pieces_) {
      std::memcpy(piece.iov_base, from, piece.iov_len);
      from += piece.iov_len;
    }
  }
  // Zero bytes is how a read at or past the end of the file answers, so it counts as success. Of
  // 8192 bytes asked, 4096 received is a failure.
  if (bytes == 0 || bytes == length_) {
    SetValue(bytes);
    return;
  }
  SetException(ORVIK_MAKE_EXCEPTION_PTR(IoException("Short read")));
}

void AsyncIo::OnWriteCompleted(uint64_t bytes) {
  if (bytes == length_) {
    SetValue(bytes);
    return;
  }
  // Reporting the smaller count as success would let a caller that only
  // awaits the future lose the rest of its data (a disk filling up writes
  // part of a request without an error).
  SetException(ORVIK_MAKE_EXCEPTION_PTR(IoException("Short write")));
}

// The result of aio_cancel is not needed, since IsReleased asks for the request's state right
// after. The future fails now, and whatever the transfer still returns is discarded.
bool AsyncIo::Abandon(const std::exception_ptr& failure) {
  ::aio_cancel(controlBlock_.aio_fildes, &controlBlock_);
  SetException(failure);
  return IsReleased();
}

bool AsyncIo::IsReleased() {
  if (::aio_error(&controlBlock_) == EINPROGRESS) {
    return false;
  }
  ::aio_return(&controlBlock_);
  return true;
}

// -- AsyncIoProcessor ------------------------------------------------------------

AsyncIoProcessor::AsyncIoProcessor(SuspendFunction suspend)
    : system_(CurrentActor()->GetActorSystem()), suspend_(suspend), drained_(false) {
  if (system_ == nullptr) {
    ORVIK_THROW(InvalidStateException("The asynchronous file accessor needs an actor system"));
  }
}

AsyncIoProcessor::~AsyncIoProcessor() {
  if (!abandoned_.empty()) {
    // The system still writes into these control blocks (it had them when
    // the processor went away without Stop): freeing them would let it
    // write into freed memory, so they are left to the process.
    new std::list<std::shared_ptr<AsyncIo>>(std::move(abandoned_));
  }
}

void AsyncIoProcessor::Start() { accepting_.store(true); }

void AsyncIoProcessor::Stop() {
  accepting_.store(false);
  // Reset comes before IssuePending, which sets the event itself when nothing is left; the other
  // order would erase that signal and leave Await parked.
  drained_.Reset();
  IssuePending();
  drained_.Await();
  AwaitPageCacheWrites();
}

void AsyncIoProcessor::Submit(std::shared_ptr<AsyncIo> io) {
  if (!accepting_.load()) {
    io->SetException(ORVIK_MAKE_EXCEPTION_PTR(IoException("Cannot accept more IOs")));
    return;
  }
  // Only with nothing ahead of it, so that no request overtakes another.
  if (pageCacheReads_ && queue_.empty() && inFlight_.empty() && WritesIdle() && TryReadFromPageCache(*io)) {
    return;
  }
  if (TryWriteToPageCache(io)) {
    return;
  }
  queue_.push_back(std::move(io));
  IssuePending();
}

void AsyncIoProcessor::IssuePending() {
  while (!queue_.empty()) {
    // The test is made before issuing, so with 128 in flight one more still goes out and the list
    // peaks at 129.
    if (inFlight_.size() > kMaxInFlight) {
      break;
    }
    const std::shared_ptr<AsyncIo> io = queue_.front();
    const AsyncIo::IssueResult result = io->Issue();
    // The refused request stays at the front, so requests are issued in the order they were
    // queued.
    if (result == AsyncIo::IssueResult::TryLater) {
      break;
    }
    queue_.pop_front();
    if (result == AsyncIo::IssueResult::Issued) {
      inFlight_.push_back(io);
    }
  }
  if (!accepting_.load() && IsDrained()) {
    drained_.Set();
  }
  AsyncAwaitOne();
}

bool AsyncIoProcessor::IsDrained() const { return queue_.empty() && inFlight_.empty() && abandoned_.empty(); }

void AsyncIoProcessor::AsyncAwaitOne() {
  // Requests issued during a pending wait are not in its list; the next wait picks them up, unless
  // CompleteFinished finds them done first.
  if (pendingWait_ != nullptr) {
    return;
  }
  if (inFlight_.empty()) {
    if (!queue_.empty() || !abandoned_.empty()) {
      // No completion will come to retry a refused request or to report
      // the end of an abandoned one: look again after a pause instead.
      PostWait(FileAccessorInternal::PauseBeforeReissue);
    }
    return;
  }
  // A copy of the pointers, because the owner may append to inFlight_ while the worker reads the
  // list.
  auto blocks = std::make_shared<std::vector<const aiocb*>>();
  blocks->reserve(inFlight_.size());
  for (const std::shared_ptr<AsyncIo>& io : inFlight_) {
    blocks->push_back(io->ControlBlock());
  }
  watched_ = blocks;
  // A failed wait fails the requests it watched (see FailWatched).
  PostWait([blocks, suspend = suspend_] {
    FileAccessorInternal::AwaitCompletion([&blocks, &suspend] {
      return suspend(blocks->data(), static_cast<int>(blocks->size()), nullptr) == 0 ? 0 : errno;
    });
  });
}

void AsyncIoProcessor::PostWait(std::function<void()> wait) {
  std::shared_ptr<Future<void>> future = PostAsyncFunction<void>(*system_, std::move(wait));
  pendingWait_ = future;
  // The continuation holds the processor: the wait reads control blocks
  // that the in-flight list keeps alive until the continuation has run.
  future->Then([self = shared_from_this()](FutureMessage* done) { self->OnWaitCompleted(*done); });
}

void AsyncIoProcessor::OnWaitCompleted(FutureMessage& wait) {
  std::exception_ptr failure;
  if (wait.HasException()) {
    failure = wait.GetException();
    wait.SetConsumed();
  }
  // Leaves watched_ null, so a later pause, which sets no list, cannot fail requests an earlier
  // wait watched.
  const std::shared_ptr<const std::vector<const aiocb*>> watched = std::move(watched_);
  // Runs before FailWatched so that requests which did finish get their own result rather than the
  // wait's error.
  CompleteFinished();
  if (failure && watched != nullptr) {
    FailWatched(*watched, failure);
  }
  // Must be cleared before IssuePending, or AsyncAwaitOne would see a wait still pending and start
  // no new one.
  pendingWait_ = nullptr;
  IssuePending();
}

void AsyncIoProcessor::FailWatched(const std::vector<const aiocb*>& watched, const std::exception_ptr& failure) {
  for (auto it = inFlight_.begin(); it != inFlight_.end();) {
    const std::shared_ptr<AsyncIo> io = *it;
    // Requests issued after the failed wait began were not part of it and stay in flight for the
    // next one.
    if (std::find(watched.begin(), watched.end(), io->ControlBlock()) == watched.end()) {
      ++it;
      continue;
    }
    if (!io->Abandon(failure)) {
      abandoned_.push_back(io);
    }
    it = inFlight_.erase(it);
  }
}

void AsyncIoProcessor::CompleteFinished() {
  for (auto it = inFlight_.begin(); it != inFlight_.end();) {
    if ((*it)->TryComplete()) {
      it = inFlight_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = abandoned_.begin(); it != abandoned_.end();) {
    if ((*it)->IsReleased()) {
      it = abandoned_.erase(it);
    } else {
      ++it;
    }
  }
}
