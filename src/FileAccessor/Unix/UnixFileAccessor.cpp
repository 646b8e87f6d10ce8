#include "FileAccessor/Unix/UnixFileAccessor.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileAccessor/Linux/LinuxFileDescriptor.h"
#include "FileAccessor/Unix/IoErrors.h"

std::unique_ptr<FileAccessor> MakeFileAccessor() {
  return std::make_unique<UnixFileAccessor>(std::make_unique<LinuxFileDescriptor>());
}

UnixFileAccessor::UnixFileAccessor(std::unique_ptr<UnixFileDescriptor> descriptor)
    : descriptor_(std::move(descriptor)) {}

UnixFileAccessor::~UnixFileAccessor() {
  try {
    descriptor_->Close();
  } catch (...) {
    // The descriptor is released either way; nobody is left to tell.
  }
}

void UnixFileAccessor::Create(const std::string& path) {
  if (const int error = CreateEmptyOwnFile(path); error != 0) {
    ORVIK_THROW(IoException("Could not create file: " + path + std::strerror(error)));
  }
}

void UnixFileAccessor::Open(const std::string& path, FileAccessMode mode, bool writeCache, bool pageCache) {
  descriptor_->Open(path, mode, writeCache, pageCache);
}

void UnixFileAccessor::Close() { descriptor_->Close(); }

void UnixFileAccessor::Flush() { descriptor_->Flush(); }

uint64_t UnixFileAccessor::GetSize() { return descriptor_->GetSize(); }

void UnixFileAccessor::Truncate(uint64_t size) { descriptor_->Truncate(size); }

uint64_t UnixFileAccessor::Read(uint64_t offset, BasicMutableBuffer& buffer) {
  char* data = buffer.GetBuffer(0, 0).Data();
  const uint64_t size = buffer.Size();
  ssize_t n;
  do {
    n = ::pread(descriptor_->Descriptor(), data, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ThrowIoError("read failed");
  }
  if (n == 0 || static_cast<uint64_t>(n) == size) {
    return static_cast<uint64_t>(n);
  }
  ThrowIoError("Short read", 0);
}

uint64_t UnixFileAccessor::Write(uint64_t offset, const MemRange& data) {
  const uint64_t size = data.Size();
  ssize_t n;
  do {
    n = ::pwrite(descriptor_->Descriptor(), data.Data(), size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ThrowIoError("write failed");
  }
  if (n == 0 || static_cast<uint64_t>(n) == size) {
    return static_cast<uint64_t>(n);
  }
  ThrowIoError("Short write", 0);
}
