// The cache data file: a 32-byte header (magic, format version, page size,
// page count, closed flag) in the first page slot, then pages of a fixed
// size, page n at data offset + n × page size. The closed flag is 0 from the
// moment the store opens the file until a clean close sets it to 1, so an
// open that finds 0 knows the process or the machine stopped uncleanly and
// re-derives the page count from the file size. Which block a page holds is
// the page index's business; the file knows pages by number only.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BlockStore/CacheStore/CacheFileHeader.h"
#include "BlockStore/CacheStore/CacheStoreBase.h"
#include "Common/Logging/Logger.h"

class AsyncFileAccessor;

namespace BlockStore {

struct CacheStoreParams {
  uint32_t version = kCurrentCacheVersion;
  std::string path;
  uint64_t pageSize = 0;
};

/// Owned by the cache and called from its resumable actor only: Open,
/// OpenForRecovery, Load, UpdateVersion and Close park the calling call while
/// they await the file; outside a resumable actor they throw
/// InternalErrorException. Every accessor call that fails escapes through
/// RunGuarded with the cache's policy.
class CacheStore : public CacheStoreBase {
 public:
  static constexpr uint32_t kMagic = CacheFileHeader::kMagic;
  static constexpr uint64_t kHeaderSize = CacheFileHeader::kSize;
  /// The most pages one vectored request covers: two pieces each at most
  /// (a page's bytes and the filler up to the next page) within IOV_MAX.
  static constexpr size_t kMaxPagesPerRequest = 512;
  /// The longest gap between a buffer's end and the next page that a batched
  /// read covers by reading the gap too: copying more bytes from the page
  /// cache than that costs more than a request of its own.
  static constexpr uint64_t kMaxReadFiller = 32 * 1024;

  /// Touches no file; pageSize is never 0.
  explicit CacheStore(CacheStoreParams params);
  /// Closes an open store as Close does.
  ~CacheStore() override;

  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  /// Opens the file, or creates it (with its parent directories) when
  /// `reset` or when there is none or it is too short for its header; a
  /// store of fewer than 4 pages grows to 4 once clean. A file created
  /// without `reset` while pages are listed is not clean. Answers the file's version. A file that is no cache file
  /// of this page size and of no newer version throws IoException "Invalid cache file format." and is left as it is;
  /// an open store throws InvalidStateException "The cache store is already opened.".
  CacheVersion Open(bool reset) override;
  /// Open without reset, which rebuilds a damaged header; the page check refuses a page at or beyond the page
  /// count, with a warning.
  PageVisitor OpenForRecovery() override;
  void SetPagesListed(bool listed) override { pagesListed_ = listed; }
  /// Makes the pages durable, then marks the file closed (durably too) and
  /// closes it; the page count is 0 afterwards, open or not.
  void Close() override;
  /// Issues the write and answers its future at once; an empty range a
  /// completed future of 0. The debug point "Cache.CacheStore.Save" comes
  /// first: an armed action that throws fails the call before any write.
  /// A closed store throws InitException "Cache store not opened.".
  std::shared_ptr<Future<uint64_t>> Save(uint64_t page, uint64_t offset, MemRange data) override;
  /// Reads the buffer's size and awaits it; bytes beyond the file throw
  /// IoException "Mismatch between expected and read bytes" (size, read,
  /// page). A closed store throws InitException "Cache store not opened.".
  void Load(uint64_t page, uint64_t offset, MutableBufferBase* out) override;
  /// Pages that follow each other go in one vectored request (at most
  /// kMaxPagesPerRequest); a piece shorter than its page is followed by
  /// zeros up to the next page's start, so that one request covers them
  /// both. The debug point of Save passes once per piece, before any write.
  std::vector<bool> AwaitSavePages(const std::vector<PageSave>& saves, std::exception_ptr* failure) override;
  /// Pages that follow each other in one vectored request; the bytes between
  /// a buffer's end and the next page (at most kMaxReadFiller, else the next
  /// page starts a request of its own) are read into a scratch page. A
  /// request whose bytes the page cache holds is read at once, on the calling
  /// thread, while no other request of the file is ahead of it. Errors as
  /// Load's.
  void AwaitLoadPages(const std::vector<PageLoad>& loads) override;
  /// False when the last open found the file not closed cleanly.
  bool WasClosedGracefully() override { return clean_; }
  /// fsync of the file.
  void Flush() override;
  bool IsPersistent() override { return true; }
  uint64_t GetCapacity() override { return pageSize_ * GetPageCount(); }
  /// Sizes the file to the page count (growing allocates the disk blocks).
  /// When the file cannot be resized, warns and keeps the count asked for:
  /// the pages the file lacks fail their writes later, nothing stored is
  /// lost. A closed store throws InvalidStateException "Cache store not
  /// opened.".
  void Resize(uint64_t pageCount) override;
  /// Raises the file's version to the current one and writes the header.
  void UpdateVersion() override;
  void SetTerminationPolicy(TerminationPolicy* policy) override { policy_ = policy; }
  uint64_t GetPageCount() override { return header_.pageCount; }

  uint64_t GetDataOffset() const { return dataOffset_; }

 private:
  void CreateParentPath();
  void DeleteCacheFile();
  void OpenCacheFile();
  void CreateCacheFile();
  bool CacheFileExists();
  /// True for a file too short to hold its header.
  bool CacheFileCutInHeader();
  bool ReadHeader();
  bool ValidateHeader();
  /// In a recovery's open only: a header that names no cache file of this
  /// page size (and no newer format) is rebuilt from the configured page
  /// size and the file's length, and the file is taken as unclean.
  bool RebuildDamagedHeader();
  void CheckDirtyShutdown();
  bool LoadHeader();
  void WriteHeader();
  void CloseCacheFile();
  /// The pages the file holds, a last partial one among them unless
  /// `partial` is false.
  uint64_t CountPagesOnDisk(bool partial = true);
  void LogOpened();
  std::shared_ptr<Future<uint64_t>> WriteAt(uint64_t position, MemRange data);
  uint64_t ReadAt(uint64_t position, MutableBufferBase* out);

  Logger logger_;
  const uint32_t currentVersion_;
  TerminationPolicy* policy_ = nullptr;
  const std::string path_;
  const uint64_t pageSize_;
  const uint64_t dataOffset_;
  CacheFileHeader header_;
  bool clean_ = true;
  bool pagesListed_ = false;
  bool rebuildDamagedHeader_ = false;
  /// Set by an open that found the file unclean, cleared once a recovery
  /// has opened it: until then no close marks the file clean, so a failed
  /// open, or a stop before the recovery ends, leaves it to be recovered.
  bool needsRecovery_ = false;
  std::unique_ptr<AsyncFileAccessor> file_;
  // One page of zeros that batched writes fill the ends of short pages
  // with, and one page that batched reads drop such ends into; both made at
  // their first use.
  std::vector<char> zeros_;
  std::vector<char> scratch_;
  // The list of pieces (IoPieces) the last load handed to the accessor, kept
  // for the next (see AwaitLoadPages); spelled as its type, so that this
  // header does without the accessor's.
  std::vector<iovec> loadPieces_;
};

}  // namespace BlockStore
