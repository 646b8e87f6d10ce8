#include "FileAccessor/Linux/UnixAsyncFileAccessor.h"

#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "Common/Buffers/MutableBuffer.h"
#include "FileAccessor/Linux/LinuxFileDescriptor.h"
#include "FileAccessor/Linux/UringIo.h"
#include "FileAccessor/Unix/IoErrors.h"

std::unique_ptr<AsyncFileAccessor> MakeAsyncFileAccessor() {
  return std::make_unique<UnixAsyncFileAccessor>(std::make_unique<LinuxFileDescriptor>());
}

UnixAsyncFileAccessor::UnixAsyncFileAccessor(std::unique_ptr<UnixFileDescriptor> descriptor, AsyncIoEngine engine)
    : descriptor_(std::move(descriptor)), engine_(engine) {
  if (engine_ == AsyncIoEngine::IoUring) {
    processor_ = UringIoProcessor::TryMake();
  }
  if (processor_ == nullptr) {
    engine_ = AsyncIoEngine::PosixAio;
    processor_ = std::make_shared<AsyncIoProcessor>();
  }
}

UnixAsyncFileAccessor::~UnixAsyncFileAccessor() {
  try {
    Close();
  } catch (...) {
    // The descriptor is released either way; nobody is left to tell.
  }
}

void UnixAsyncFileAccessor::Create(const std::string& path) {
  if (const int error = CreateEmptyOwnFile(path); error != 0) {
    ThrowIoError("Could not create file: " + path, error);
  }
}

void UnixAsyncFileAccessor::Open(const std::string& path, FileAccessMode mode, bool writeCache, bool pageCache) {
  descriptor_->Open(path, mode, writeCache, pageCache);
  struct stat status {};
  const bool isFile = ::fstat(descriptor_->Descriptor(), &status) == 0;
  const bool seekable = isFile && (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode));
  if (auto* ring = dynamic_cast<UringIoProcessor*>(processor_.get())) {
    // POSIX AIO runs the requests of one descriptor one after another; a
    // stream keeps that order through the ring too.
    ring->SetInOrder(!seekable);
  }
  processor_->SetPageCacheReads(isFile && S_ISREG(status.st_mode) && pageCache);
  processor_->SetPageCacheWrites(isFile && S_ISREG(status.st_mode) && pageCache && writeCache);
  processor_->Start();
}

void UnixAsyncFileAccessor::Close() {
  if (!descriptor_->IsOpen()) {
    return;
  }
  processor_->Stop();
  descriptor_->Close();
}

void UnixAsyncFileAccessor::Flush() { descriptor_->Flush(); }

uint64_t UnixAsyncFileAccessor::GetSize() { return descriptor_->GetSize(); }

void UnixAsyncFileAccessor::Truncate(uint64_t size) { descriptor_->Truncate(size); }

IoFuturePtr UnixAsyncFileAccessor::ReadAsync(uint64_t offset, BasicMutableBuffer& buffer) {
  auto io = std::make_shared<AsyncIo>(descriptor_->Descriptor(), AsyncIo::kRead, buffer.GetBuffer(0, 0).Data(),
                                      buffer.Size(), offset);
  IoFuturePtr future = io->GetFuture();
  processor_->Submit(std::move(io));
  return future;
}

IoFuturePtr UnixAsyncFileAccessor::WriteAsync(uint64_t offset, const MemRange& data) {
  auto io = std::make_shared<AsyncIo>(descriptor_->Descriptor(), AsyncIo::kWrite, data.Data(), data.Size(), offset);
  IoFuturePtr future = io->GetFuture();
  processor_->Submit(std::move(io));
  return future;
}

IoFuturePtr UnixAsyncFileAccessor::ReadVectorAsync(uint64_t offset, IoPieces pieces) {
  auto io = std::make_shared<AsyncIo>(descriptor_->Descriptor(), AsyncIo::kRead, std::move(pieces), offset);
  IoFuturePtr future = io->GetFuture();
  processor_->Submit(std::move(io));
  return future;
}

IoFuturePtr UnixAsyncFileAccessor::WriteVectorAsync(uint64_t offset, IoPieces pieces) {
  auto io = std::make_shared<AsyncIo>(descriptor_->Descriptor(), AsyncIo::kWrite, std::move(pieces), offset);
  IoFuturePtr future = io->GetFuture();
  processor_->Submit(std::move(io));
  return future;
}

bool UnixAsyncFileAccessor::TryReadVectorNow(uint64_t offset, const IoPieces& pieces) {
  if (!descriptor_->IsOpen() || pieces.empty() || pieces.size() > IOV_MAX || !processor_->MayReadNow()) {
    return false;
  }
  uint64_t length = 0;
  for (const iovec& piece : pieces) {
    length += piece.iov_len;
  }
  // A count short of the length may be the file's end or bytes the page
  // cache lacks: the request tells them apart.
  const ssize_t read = ::preadv2(descriptor_->Descriptor(), pieces.data(), static_cast<int>(pieces.size()),
                                 static_cast<off_t>(offset), RWF_NOWAIT);
  return length != 0 && read >= 0 && static_cast<uint64_t>(read) == length;
}
