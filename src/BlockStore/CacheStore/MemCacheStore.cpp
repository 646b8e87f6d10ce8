/*
 * Keeps every page in one byte buffer, where a page starts at its number times the page size. Save
 * and Load both turn page and offset into an end position, grow the buffer to reach it and copy;
 * the batch calls repeat this piece by piece. Close only clears the flag that Open, Resize and
 * GetPageCount consult. While the store is open its page count follows from the buffer size, so
 * growth by Save or Load shows there at once.
 */
#include "BlockStore/CacheStore/MemCacheStore.h"

#include <cstring>
#include <stdexcept>

#include "Actors/MethodCallMessage.h"
#include "Actors/PromiseMessage.h"
#include "BlockStore/CacheStore/PageDescriptor.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"

namespace BlockStore {

namespace {

// page × page size + offset + size, refused when it does not fit in 64 bits:
// a wrapped position would land on another page's bytes.
uint64_t EndOf(uint64_t page, uint64_t pageSize, uint64_t offset, uint64_t size) {
  // Page 3 of 4096 bytes with offset 100 and size 50 starts at 12388 and ends at 12438.
  uint64_t position = 0;
  uint64_t end = 0;
  if (__builtin_mul_overflow(page, pageSize, &position) || __builtin_add_overflow(position, offset, &position) ||
      __builtin_add_overflow(position, size, &end)) {
    ORVIK_THROW(std::out_of_range("Page position beyond the addressable range"), page, offset, size);
  }
  return end;
}

// The bytes of `pages` pages, refused beyond 64 bits.
uint64_t BytesOf(uint64_t pages, uint64_t pageSize) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(pages, pageSize, &bytes)) {
    ORVIK_THROW(std::out_of_range("Page count beyond the addressable range"), pages);
  }
  return bytes;
}

}  // namespace

MemCacheStore::MemCacheStore(uint64_t pageSize, uint64_t pageCount) : pageSize_(pageSize), pageCount_(pageCount) {}

MemCacheStore::~MemCacheStore() = default;

CacheVersion MemCacheStore::Open(bool reset) {
  if (opened_) {
    ORVIK_THROW(InvalidStateException("CacheStore is already opened."));
  }
  if (buffer_.IsEmpty() || reset) {
    // The new buffer is complete before it replaces the old one, so a failed allocation leaves the
    // pages and the closed state untouched. Its size comes from pageCount_, which GrowTo does not
    // raise: a reset drops pages gained that way.
    MutableBuffer pages(BytesOf(pageCount_, pageSize_));
    pages.Fill(0);
    buffer_ = std::move(pages);
  }
  opened_ = true;
  return version_;
}

CacheStoreBase::PageVisitor MemCacheStore::OpenForRecovery() {
  Open(false);
  // The visitor holds a bare pointer to the store and must not outlive it; the count is read anew
  // at each call.
  return [this](const PageDescriptor& page, bool /*flag*/) {
    const uint64_t max = GetPageCount();
    if (page.pageId < max) {
      return true;
    }
    const Logger& root = LoggingSystem::Instance();
    ORVIK_LOG_WARNING(root, "Cache store's maximum of " << max << " is less than page " << page.pageId);
    return false;
  };
}

void MemCacheStore::Close() { opened_ = false; }

void MemCacheStore::GrowTo(uint64_t size) {
  if (size > buffer_.Size()) {
    buffer_.SetBufferSize(size);
  }
}

std::shared_ptr<Future<uint64_t>> MemCacheStore::Save(uint64_t page, uint64_t offset, MemRange data) {
  // Empty data skips even the position check and completes with 0.
  if (!data.IsEmpty()) {
    const uint64_t end = EndOf(page, pageSize_, offset, data.Size());
    GrowTo(end);
    // The pointer is taken after the growth, which may move the buffer.
    std::memcpy(buffer_.Data() + (end - data.Size()), data.Data(), data.Size());
  }
  auto saved = std::make_shared<Future<uint64_t>>();
  saved->SetResult(std::make_unique<ResultMessage<uint64_t>>(data.Size()));
  saved->SetDelivered();
  return saved;
}

void MemCacheStore::Load(uint64_t page, uint64_t offset, MutableBufferBase* out) {
  const uint64_t n = out->Size();
  if (n == 0) {
    return;
  }
  const uint64_t end = EndOf(page, pageSize_, offset, n);
  // Reading past the end enlarges the store instead of failing.
  GrowTo(end);
  std::memcpy(out->Data(), buffer_.Data() + (end - n), n);
}

std::vector<bool> MemCacheStore::AwaitSavePages(const std::vector<PageSave>& saves, std::exception_ptr* failure) {
  std::vector<bool> saved(saves.size(), false);
  for (size_t i = 0; i < saves.size(); ++i) {
    try {
      Save(saves[i].page, 0, saves[i].data);
    } catch (...) {
      if (failure != nullptr) {
        *failure = std::current_exception();
      }
      // This piece and all later ones stay false; without a failure the caller's pointer target is
      // left unwritten.
      break;
    }
    saved[i] = true;
  }
  return saved;
}

void MemCacheStore::AwaitLoadPages(const std::vector<PageLoad>& loads) {
  for (const PageLoad& load : loads) {
    Load(load.page, 0, load.out);
  }
}

uint64_t MemCacheStore::GetCapacity() { return pageSize_ * GetPageCount(); }

void MemCacheStore::Resize(uint64_t pageCount) {
  if (!opened_) {
    ORVIK_THROW(InvalidStateException("Cache store not opened."));
  }
  if (pageCount == GetPageCount()) {
    return;
  }
  buffer_.SetBufferSize(BytesOf(pageCount, pageSize_));
  // Set only after the buffer was resized, so a throw above keeps the old count.
  pageCount_ = pageCount;
}

uint64_t MemCacheStore::GetPageCount() {
  if (!opened_) {
    return pageCount_;
  }
  // Rounds up: 8193 bytes in pages of 4096 count as 3.
  return (buffer_.Size() + pageSize_ - 1) / pageSize_;
}

}  // namespace BlockStore
