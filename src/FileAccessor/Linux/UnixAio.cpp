#include "FileAccessor/Linux/UnixAio.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "FileAccessor/Unix/IoErrors.h"

namespace {

// Pause before retrying a request the system refused while nothing else is
// in flight (no completion would otherwise trigger the retry).
constexpr auto kRetryDelay = std::chrono::milliseconds(1);

}  // namespace

// -- AsyncIo ----------------------------------------------------------------------

AsyncIo::AsyncIo(int fd, int32_t operation, void* data, uint64_t length, uint64_t offset)
    : operation_(operation), length_(length), future_(std::make_shared<IoFuture>()) {
  std::memset(&control_block_, 0, sizeof control_block_);
  control_block_.aio_fildes = fd;
  control_block_.aio_lio_opcode = operation;
  control_block_.aio_reqprio = 0;
  control_block_.aio_buf = data;
  control_block_.aio_nbytes = length;
  control_block_.aio_offset = static_cast<off_t>(offset);
  control_block_.aio_sigevent.sigev_notify = SIGEV_NONE;
}

AsyncIo::IssueResult AsyncIo::Issue() {
  int result;
  switch (operation_) {
    case kRead:
      result = ::aio_read(&control_block_);
      break;
    case kWrite:
      result = ::aio_write(&control_block_);
      break;
    default:
      future_->SetException(ORVIK_MAKE_EXCEPTION_PTR(
          NotImplementedException("Unknown Async IO Op: " + std::to_string(operation_))));
      return IssueResult::Completed;
  }
  if (result == 0) {
    return IssueResult::Issued;
  }
  const int error = errno;
  if (error == EAGAIN) {
    return IssueResult::TryLater;
  }
  if (error == ENOSYS) {
    future_->SetException(ORVIK_MAKE_EXCEPTION_PTR(InvalidStateException("No AIO support.")));
    return IssueResult::Completed;
  }
  future_->SetException(HandleIoError("Failed to issue IO to kernel. ", error));
  return IssueResult::Completed;
}

bool AsyncIo::TryComplete() {
  const int error = ::aio_error(&control_block_);
  if (error == EINPROGRESS) {
    return false;
  }
  if (error != 0) {
    // aio_return releases the system's record of the request.
    ::aio_return(&control_block_);
    future_->SetException(HandleIoError("IO returned error.", error));
    return true;
  }
  const ssize_t bytes = ::aio_return(&control_block_);
  switch (operation_) {
    case kRead:
      OnReadCompleted(static_cast<uint64_t>(bytes));
      break;
    case kWrite:
      OnWriteCompleted(static_cast<uint64_t>(bytes));
      break;
    default:
      future_->SetException(
          ORVIK_MAKE_EXCEPTION_PTR(InvalidStateException("Completing an invalid async IO.")));
      break;
  }
  return true;
}

void AsyncIo::OnReadCompleted(uint64_t bytes) {
  if (bytes == 0 || bytes == length_) {
    future_->SetValue(bytes);
    return;
  }
  future_->SetException(ORVIK_MAKE_EXCEPTION_PTR(IoException("Short read")));
}

void AsyncIo::OnWriteCompleted(uint64_t bytes) {
  if (bytes == length_) {
    future_->SetValue(bytes);
    return;
  }
  // Reporting the smaller count as success would let a caller that only
  // awaits the future lose the rest of its data (a disk filling up writes
  // part of a request without an error).
  future_->SetException(ORVIK_MAKE_EXCEPTION_PTR(IoException("Short write")));
}

// -- AsyncIoProcessor ------------------------------------------------------------

AsyncIoProcessor::AsyncIoProcessor(AsyncIoHost& host) : host_(host), drained_(host.MakeEvent()) {}

void AsyncIoProcessor::Start() { accepting_.store(true); }

void AsyncIoProcessor::Stop() {
  accepting_.store(false);
  drained_->Reset();
  IssuePending();
  drained_->Await();
}

void AsyncIoProcessor::Submit(std::shared_ptr<AsyncIo> io) {
  if (!accepting_.load()) {
    io->GetFuture()->SetException(ORVIK_MAKE_EXCEPTION_PTR(IoException("Cannot accept more IOs")));
    return;
  }
  queue_.push_back(std::move(io));
  IssuePending();
}

void AsyncIoProcessor::IssuePending() {
  if (issuing_) {
    return;
  }
  issuing_ = true;
  while (!queue_.empty()) {
    if (in_flight_.size() > kMaxInFlight) {
      break;
    }
    const std::shared_ptr<AsyncIo> io = queue_.front();
    const AsyncIo::IssueResult result = io->Issue();
    if (result == AsyncIo::IssueResult::TryLater) {
      break;
    }
    queue_.pop_front();
    if (result == AsyncIo::IssueResult::Issued) {
      in_flight_.push_back(io);
    }
  }
  issuing_ = false;
  if (!accepting_.load() && queue_.empty() && in_flight_.empty()) {
    drained_->Set();
  }
  AsyncAwaitOne();
}

void AsyncIoProcessor::AsyncAwaitOne() {
  if (wait_pending_) {
    return;
  }
  if (in_flight_.empty()) {
    if (!queue_.empty()) {
      // Requests the system refused with nothing in flight: no completion
      // will come to retry them, so retry after a pause instead.
      wait_pending_ = true;
      auto self = shared_from_this();
      host_.RunOnWorker([] { std::this_thread::sleep_for(kRetryDelay); },
                        [self] { self->OnWaitCompleted(); });
    }
    return;
  }
  auto blocks = std::make_shared<std::vector<const aiocb*>>();
  blocks->reserve(in_flight_.size());
  for (const std::shared_ptr<AsyncIo>& io : in_flight_) {
    blocks->push_back(io->ControlBlock());
  }
  wait_pending_ = true;
  auto self = shared_from_this();
  host_.RunOnWorker(
      [blocks] {
        while (::aio_suspend(blocks->data(), static_cast<int>(blocks->size()), nullptr) != 0) {
          if (errno != EAGAIN && errno != EINTR) {
            ORVIK_LOG_WARNING(LoggingSystem::Instance(), "AsyncAwaitOne failed");
          }
        }
      },
      [self] { self->OnWaitCompleted(); });
}

void AsyncIoProcessor::OnWaitCompleted() {
  CompleteFinished();
  wait_pending_ = false;
  IssuePending();
}

void AsyncIoProcessor::CompleteFinished() {
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    // Hold the request: completing it may run callbacks that submit more.
    const std::shared_ptr<AsyncIo> io = *it;
    if (io->TryComplete()) {
      it = in_flight_.erase(it);
    } else {
      ++it;
    }
  }
}
