#include "BlockStore/CacheStore/CacheStore.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <system_error>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/filesystem.hpp>

#include "Actors/CallAsync.h"
#include "Actors/PromiseMessage.h"
#include "BlockStore/CacheStore/PageDescriptor.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/OwnFiles.h"
#include "Common/GuardedExecution.h"
#include "Common/Profile/Profiler.h"
#include "DevSupport/DebugPointManager.h"
#include "FileAccessor/AsyncFileAccessor.h"
#include "KeyStore/Common/TerminatingKeyStore.h"

namespace BlockStore {

namespace {

constexpr uint8_t kOpenMark = CacheFileHeader::kOpenMark;
constexpr uint8_t kClosedMark = CacheFileHeader::kClosedMark;
constexpr uint64_t kMinimumPages = 4;

uint64_t Await(const std::shared_ptr<Future<uint64_t>>& future) { return future->Get(*CurrentActor()); }

}  // namespace

CacheStore::CacheStore(CacheStoreParams params)
    : logger_("DataCache.Store"),
      currentVersion_(params.version),
      path_(std::move(params.path)),
      pageSize_(params.pageSize),
      dataOffset_(kHeaderSize + params.pageSize - (kHeaderSize % params.pageSize)) {}

CacheStore::~CacheStore() {
  if (file_ != nullptr) {
    ExecuteGuarded([this] { Close(); }, [](const std::string& /*failure*/) {}, ExceptionDetails::Level::Detailed);
  }
}

CacheVersion CacheStore::Open(bool reset) {
  if (file_ != nullptr) {
    ORVIK_THROW(InvalidStateException("The cache store is already opened."));
  }
  clean_ = true;
  try {
    if (!reset && CacheFileExists() && !CacheFileCutInHeader()) {
      OpenCacheFile();
    } else {
      DeleteCacheFile();
      CreateCacheFile();
      if (!reset && pagesListed_) {
        // The new file holds none of the pages the index lists: taken as
        // clean, they would read as zeros, and dirty ones would be uploaded
        // as the blocks' content.
        ORVIK_LOG_WARNING(logger_,
                          "The cache file is gone while the page index lists pages in it: they are checked "
                          "by a recovery.");
        clean_ = false;
      }
    }
    // An unclean file keeps its size for the recovery, which checks the
    // index against the pages the file holds and grows it afterwards.
    if (clean_ && GetPageCount() < kMinimumPages) {
      Resize(kMinimumPages);
    }
  } catch (...) {
    // A file that could not be taken leaves the store closed, so that the
    // engine may open it again (with a reset) after deciding what to do.
    file_.reset();
    header_ = CacheFileHeader{};
    throw;
  }
  needsRecovery_ = !clean_;
  LogOpened();
  return header_.version;
}

CacheStoreBase::PageVisitor CacheStore::OpenForRecovery() {
  // Only a recovery may rebuild a damaged header: it checks every page the
  // index lists against the file, and every page read or uploaded later is
  // checked against its checksum, so a page the header no longer describes
  // costs nothing that could still be verified.
  rebuildDamagedHeader_ = true;
  try {
    Open(false);
  } catch (...) {
    rebuildDamagedHeader_ = false;
    throw;
  }
  rebuildDamagedHeader_ = false;
  // The pages of the file as it was found: those a file cut below the
  // minimum grows back with hold nothing the index may name.
  const uint64_t held = GetPageCount();
  if (held < kMinimumPages) {
    Resize(kMinimumPages);
  }
  needsRecovery_ = false;
  return [this, held](const PageDescriptor& page, bool /*flag*/) {
    if (page.pageId < held) {
      return true;
    }
    ORVIK_LOG_WARNING(logger_, "Cache store's maximum of " << held << " is less than page " << page.pageId);
    return false;
  };
}

bool CacheStore::CacheFileExists() {
  boost::system::error_code error;
  const auto status = boost::filesystem::status(path_, error);
  if (status.type() != boost::filesystem::file_not_found && status.type() != boost::filesystem::status_error) {
    return true;
  }
  ORVIK_LOG_INFO(logger_, "Cache file doesn't exist.");
  return false;
}

bool CacheStore::CacheFileCutInHeader() {
  boost::system::error_code error;
  const uintmax_t size = boost::filesystem::file_size(path_, error);
  if (error || size >= kHeaderSize) {
    // A size that cannot be read is left to the open, which reports why.
    return false;
  }
  ORVIK_LOG_WARNING(logger_, "The cache file holds " << size << " bytes, too few for its header: it is made anew.");
  return true;
}

void CacheStore::DeleteCacheFile() {
  boost::system::error_code error;
  boost::filesystem::remove(path_, error);
  if (error && error != boost::system::errc::no_such_file_or_directory) {
    ORVIK_THROW(IoException("I/O error."),
                std::string(error.category().name()) + ":" + std::to_string(error.value()));
  }
}

void CacheStore::CreateParentPath() {
  const boost::filesystem::path parent = boost::filesystem::path(path_).parent_path();
  if (parent.empty()) {
    return;
  }
  // The cache holds the kelsum's contents: its folder is the owner's alone
  // and lies in no folder that another user could change.
  try {
    static_cast<void>(OwnFiles::OpenFolder(parent.string(), OwnFiles::Missing::Made, OwnFiles::Found::Narrowed));
  } catch (const std::system_error& e) {
    ORVIK_THROW(IoException(e.what()));
  }
}

void CacheStore::CreateCacheFile() {
  CreateParentPath();
  RunGuarded(policy_, [this] {
    file_ = MakeAsyncFileAccessor();
    file_->Create(path_);
    file_->Open(path_, FileAccessMode::ReadWrite, true, true);
    header_ = CacheFileHeader{kMagic, currentVersion_, pageSize_, 0, kOpenMark};
    WriteHeader();
    ORVIK_LOG_INFO(logger_, "Cache file created.");
  });
}

void CacheStore::OpenCacheFile() {
  RunGuarded(policy_, [this] {
    file_ = MakeAsyncFileAccessor();
    file_->Open(path_, FileAccessMode::ReadWrite, true, true);
    ORVIK_LOG_INFO(logger_, "Cache file opened.");
    if (!LoadHeader() && !RebuildDamagedHeader()) {
      ORVIK_THROW(IoException("Invalid cache file format."));
    }
    header_.closed = kOpenMark;
    WriteHeader();
  });
}

bool CacheStore::LoadHeader() {
  if (!ReadHeader() || !ValidateHeader()) {
    return false;
  }
  CheckDirtyShutdown();
  return true;
}

bool CacheStore::RebuildDamagedHeader() {
  if (!rebuildDamagedHeader_) {
    return false;
  }
  // A well-formed header of a newer format is another program's file: it is
  // left as it is.
  const bool damaged = header_.magic != kMagic || header_.pageSize != pageSize_ || header_.version == 0;
  if (!damaged) {
    return false;
  }
  const uint32_t version = header_.magic == kMagic && header_.version != 0 && header_.version <= currentVersion_
                               ? header_.version
                               : currentVersion_;
  ORVIK_LOG_WARNING(logger_, "The cache file's header is damaged (magic "
                                 << header_.magic << ", version " << header_.version << ", page size "
                                 << header_.pageSize << "): it is rebuilt with version " << version
                                 << " and page size " << pageSize_
                                 << ", and the pages the page index lists are checked against the file.");
  header_ = CacheFileHeader{kMagic, version, pageSize_, 0, kOpenMark};
  clean_ = false;
  header_.pageCount = CountPagesOnDisk();
  if (version >= 2) {
    CheckDirtyShutdown();
  }
  return true;
}

bool CacheStore::ReadHeader() {
  try {
    MutableBuffer bytes(kHeaderSize);
    if (ReadAt(0, &bytes) != kHeaderSize) {
      return false;
    }
    return header_.Decode(bytes.GetRange());
  } catch (...) {
    ORVIK_LOG_WARNING(logger_, "Failed to read the cache file header: " << CurrentExceptionToString(
                                   "", ExceptionDetails::Level::Detailed));
    return false;
  }
}

bool CacheStore::ValidateHeader() {
  if (header_.magic != kMagic) {
    ORVIK_LOG_WARNING(logger_, "Not a cache file.");
    return false;
  }
  if (header_.version > currentVersion_) {
    ORVIK_LOG_WARNING(logger_, "Cache file version (" << header_.version << ") is newer than the current ("
                                                      << currentVersion_ << ").");
    return false;
  }
  if (header_.pageSize != pageSize_) {
    ORVIK_LOG_WARNING(logger_, "Cache file has a page sizes of "
                                   << header_.pageSize << ", cache initialized with page size of " << pageSize_
                                   << ".");
    return false;
  }
  ORVIK_LOG_DEBUG(logger_, "Cache file validated.");
  return true;
}

void CacheStore::CheckDirtyShutdown() {
  if (header_.closed == kOpenMark) {
    ORVIK_LOG_WARNING(logger_, "Cache file dirty shutdown detected.");
    clean_ = false;
  }
  if (header_.version >= 2) {
    const uint64_t counted = CountPagesOnDisk();
    if (counted != header_.pageCount) {
      ORVIK_LOG_WARNING(
          logger_, "Found " << counted << " cache pages on disk, while " << header_.pageCount << " were expected.");
      if (counted < header_.pageCount) {
        // A file cut short lost pages the page index still names: only a
        // recovery checks them against the pages left.
        clean_ = false;
      }
      header_.pageCount = counted;
    }
    // A cut inside a page leaves a part of it that no longer holds what the
    // index says it does: it goes, so that every later open counts the same
    // whole pages and the recovery drops that page.
    const uint64_t whole = CountPagesOnDisk(false);
    if (whole < header_.pageCount) {
      ORVIK_LOG_WARNING(logger_, "The cache file ends inside page " << whole << ": the page is cut off.");
      clean_ = false;
      Resize(whole);
    }
  }
}

uint64_t CacheStore::CountPagesOnDisk(bool partial) {
  return RunGuarded(policy_, [this, partial] {
    const uint64_t size = file_->GetSize();
    const uint64_t pageBytes = size > dataOffset_ ? size - dataOffset_ : 0;
    return (pageBytes + (partial ? pageSize_ - 1 : 0)) / pageSize_;
  });
}

void CacheStore::WriteHeader() {
  const std::string bytes = header_.Encode();
  Await(WriteAt(0, MemRange(bytes.data(), bytes.size())));
}

void CacheStore::Close() {
  if (file_ != nullptr) {
    CloseCacheFile();
  }
  header_.pageCount = 0;
}

void CacheStore::CloseCacheFile() {
  ORVIK_PROFILE_FUNCTION();
  ORVIK_LOG_INFO(logger_, "Closing cache file ...");
  // The closed mark tells the next open that no recovery is needed, so it
  // may reach the disk only after every page written before it: an OS crash
  // right after a close must not leave a file marked clean whose pages were
  // still in the page cache.
  Flush();
  if (needsRecovery_) {
    WriteHeader();
    Flush();
    ORVIK_LOG_INFO(logger_, "Cache file left marked as open: it awaits a recovery.");
  } else {
    header_.closed = kClosedMark;
    WriteHeader();
    Flush();
    ORVIK_LOG_INFO(logger_, "Cache file marked as closed.");
  }
  RunGuarded(policy_, [this] {
    std::unique_ptr<AsyncFileAccessor> file = std::move(file_);
    file->Close();
    file.reset();
    ORVIK_LOG_INFO(logger_, "Cache file closed.");
  });
}

std::shared_ptr<Future<uint64_t>> CacheStore::Save(uint64_t page, uint64_t offset, MemRange data) {
  ORVIK_DEBUG_POINT("Cache.CacheStore.Save");
  ORVIK_PROFILE_FUNCTION();
  if (file_ == nullptr) {
    ORVIK_THROW(InitException("Cache store not opened."));
  }
  if (data.IsEmpty()) {
    auto saved = std::make_shared<Future<uint64_t>>();
    saved->SetResult(std::make_unique<ResultMessage<uint64_t>>(0));
    saved->SetDelivered();
    return saved;
  }
  return WriteAt(dataOffset_ + page * pageSize_ + offset, data);
}

void CacheStore::Load(uint64_t page, uint64_t offset, MutableBufferBase* out) {
  ORVIK_PROFILE_FUNCTION();
  if (file_ == nullptr) {
    ORVIK_THROW(InitException("Cache store not opened."));
  }
  if (out->IsEmpty() || out->Size() == 0) {
    return;
  }
  const uint64_t read = ReadAt(dataOffset_ + page * pageSize_ + offset, out);
  if (read != out->Size()) {
    ORVIK_THROW(IoException("Mismatch between expected and read bytes"), out->Size(), read, page);
  }
}

namespace {

// The pages [first, end) of a batch that one request covers: they follow
// each other in the file, and every one but the last fills its page (up to
// the filler) so that the next one starts where its page does.
struct PageRun {
  size_t first = 0;
  size_t end = 0;
  IoFuturePtr future;
  // The bytes a load's request covers, fillers included.
  uint64_t bytes = 0;
};

// Most requests make a run or a few: those need no allocation.
using PageRuns = boost::container::small_vector<PageRun, 4>;

// A piece whose filler would be longer than `maxFiller` ends its run.
template <typename Piece, typename SizeOf>
PageRuns CutIntoRuns(const std::vector<Piece>& pieces, size_t end, uint64_t pageSize, SizeOf sizeOf,
                     uint64_t maxFiller = UINT64_MAX) {
  PageRuns runs;
  size_t i = 0;
  while (i < end) {
    PageRun run;
    run.first = i;
    ++i;
    while (i < end && i - run.first < CacheStore::kMaxPagesPerRequest && pieces[i].page == pieces[i - 1].page + 1 &&
           sizeOf(pieces[i - 1]) <= pageSize && sizeOf(pieces[i]) != 0 && sizeOf(pieces[i - 1]) != 0 &&
           pageSize - sizeOf(pieces[i - 1]) <= maxFiller) {
      ++i;
    }
    run.end = i;
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace

std::vector<bool> CacheStore::AwaitSavePages(const std::vector<PageSave>& saves, std::exception_ptr* failure) {
  ORVIK_PROFILE_FUNCTION();
  if (file_ == nullptr) {
    ORVIK_THROW(InitException("Cache store not opened."));
  }
  std::vector<bool> saved(saves.size(), false);
  // The point passes once per page, as it does for single saves: an armed
  // throw refuses its page and the pages after it, those before it go on.
  size_t accepted = 0;
  std::exception_ptr refused;
  for (; accepted < saves.size(); ++accepted) {
    try {
      ORVIK_DEBUG_POINT("Cache.CacheStore.Save");
    } catch (...) {
      refused = std::current_exception();
      break;
    }
  }
  const auto sizeOf = [](const PageSave& save) { return save.data.Size(); };
  PageRuns runs = CutIntoRuns(saves, accepted, pageSize_, sizeOf);
  std::vector<FutureMessageRef> futures;
  futures.reserve(runs.size());
  for (PageRun& run : runs) {
    if (saves[run.first].data.IsEmpty()) {
      continue;  // nothing to write, as Save of an empty range
    }
    IoPieces pieces;
    pieces.reserve(2 * (run.end - run.first));
    for (size_t i = run.first; i < run.end; ++i) {
      const MemRange& data = saves[i].data;
      pieces.push_back(iovec{const_cast<char*>(data.Data()), data.Size()});
      if (i + 1 < run.end && data.Size() < pageSize_) {
        if (zeros_.empty()) {
          zeros_.assign(pageSize_, '\0');
        }
        pieces.push_back(iovec{zeros_.data(), pageSize_ - data.Size()});
      }
    }
    RunGuarded(policy_, [&] {
      run.future = file_->WriteVectorAsync(dataOffset_ + saves[run.first].page * pageSize_, std::move(pieces));
      futures.emplace_back(run.future);
    });
  }
  AwaitAllFutures(*CurrentActor(), futures.begin(), futures.end());
  std::exception_ptr first;
  PageRuns failed;
  for (const PageRun& run : runs) {
    if (run.future != nullptr) {
      try {
        run.future->Get(*CurrentActor());
        // Passed once per run whose request has ended: an armed throw fails
        // a run whose pages the request wrote.
        ORVIK_DEBUG_POINT("Cache.CacheStore.SavedRun");
      } catch (...) {
        if (!first) {
          first = std::current_exception();
        }
        failed.push_back(run);
        continue;
      }
    }
    for (size_t i = run.first; i < run.end; ++i) {
      saved[i] = true;
    }
  }
  // A run that failed may have written some of its pages before it stopped,
  // over the pages' earlier contents: a page left marked unsaved would keep
  // the index's record of its earlier version, whose checksum its bytes no
  // longer match, and an earlier acknowledged write would be lost. Each page
  // of such a run is written again on its own, so that every page ends
  // either saved, with the index told, or failed.
  std::vector<std::pair<size_t, IoFuturePtr>> retries;
  for (const PageRun& run : failed) {
    if (run.end - run.first < 2) {
      continue;
    }
    for (size_t i = run.first; i < run.end; ++i) {
      RunGuarded(policy_, [&] {
        retries.emplace_back(i, file_->WriteAsync(dataOffset_ + saves[i].page * pageSize_, saves[i].data));
      });
    }
  }
  if (!retries.empty()) {
    std::vector<FutureMessageRef> retried;
    retried.reserve(retries.size());
    for (const auto& [index, future] : retries) {
      retried.emplace_back(future);
    }
    AwaitAllFutures(*CurrentActor(), retried.begin(), retried.end());
    for (const auto& [index, future] : retries) {
      try {
        future->Get(*CurrentActor());
        saved[index] = true;
      } catch (...) {
        // The run's own error is the one reported.
      }
    }
    // Every page written on its own: nothing failed after all.
    if (std::all_of(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(accepted),
                    [](bool s) { return s; })) {
      first = nullptr;
    }
  }
  if (!first) {
    first = refused;
  }
  if (failure != nullptr) {
    *failure = first;
  }
  return saved;
}

void CacheStore::AwaitLoadPages(const std::vector<PageLoad>& loads) {
  ORVIK_PROFILE_FUNCTION();
  if (file_ == nullptr) {
    ORVIK_THROW(InitException("Cache store not opened."));
  }
  const auto sizeOf = [](const PageLoad& load) { return load.out->Size(); };
  PageRuns runs = CutIntoRuns(loads, loads.size(), pageSize_, sizeOf, kMaxReadFiller);
  std::vector<FutureMessageRef> futures;
  // The store's list of pieces, taken for the hand-overs and given back
  // before any wait: a load that runs meanwhile makes its own.
  IoPieces pieces = std::move(loadPieces_);
  for (PageRun& run : runs) {
    if (loads[run.first].out->IsEmpty() || loads[run.first].out->Size() == 0) {
      continue;
    }
    pieces.clear();
    pieces.reserve(2 * (run.end - run.first));
    uint64_t bytes = 0;
    for (size_t i = run.first; i < run.end; ++i) {
      MutableBufferBase* out = loads[i].out;
      pieces.push_back(iovec{out->Data(), out->Size()});
      bytes += out->Size();
      if (i + 1 < run.end && out->Size() < pageSize_) {
        if (scratch_.empty()) {
          scratch_.resize(pageSize_);
        }
        // Several requests may drop bytes here at once: nothing reads them.
        pieces.push_back(iovec{scratch_.data(), pageSize_ - out->Size()});
        bytes += pageSize_ - out->Size();
      }
    }
    run.bytes = bytes;
    RunGuarded(policy_, [&] {
      const uint64_t offset = dataOffset_ + loads[run.first].page * pageSize_;
      if (file_->TryReadVectorNow(offset, pieces)) {
        return;
      }
      run.future = file_->ReadVectorAsync(offset, std::move(pieces));
      pieces = IoPieces();
      futures.emplace_back(run.future);
    });
  }
  loadPieces_ = std::move(pieces);
  if (futures.empty()) {
    return;
  }
  AwaitAllFutures(*CurrentActor(), futures.begin(), futures.end());
  std::exception_ptr first;
  for (const PageRun& run : runs) {
    if (run.future == nullptr) {
      continue;
    }
    try {
      const uint64_t read = run.future->Get(*CurrentActor());
      if (read != run.bytes) {
        ORVIK_THROW(IoException("Mismatch between expected and read bytes"), run.bytes, read, loads[run.first].page);
      }
    } catch (...) {
      if (!first) {
        first = std::current_exception();
      }
    }
  }
  if (first) {
    std::rethrow_exception(first);
  }
}

std::shared_ptr<Future<uint64_t>> CacheStore::WriteAt(uint64_t position, MemRange data) {
  return RunGuarded(policy_, [&] { return file_->WriteAsync(position, data); });
}

uint64_t CacheStore::ReadAt(uint64_t position, MutableBufferBase* out) {
  return RunGuarded(policy_, [&] {
    if (auto* direct = dynamic_cast<BasicMutableBuffer*>(out)) {
      return Await(file_->ReadAsync(position, *direct));
    }
    MutableBuffer bytes(out->Size());
    const uint64_t read = Await(file_->ReadAsync(position, bytes));
    out->Copy(bytes.GetRange());
    return read;
  });
}

void CacheStore::Flush() {
  RunGuarded(policy_, [this] { file_->Flush(); });
}

void CacheStore::Resize(uint64_t pageCount) {
  if (file_ == nullptr) {
    ORVIK_THROW(InvalidStateException("Cache store not opened."));
  }
  if (pageCount == GetPageCount()) {
    return;
  }
  const uint64_t size = dataOffset_ + pageCount * pageSize_;
  try {
    file_->Truncate(size);
    header_.pageCount = CountPagesOnDisk();
  } catch (const std::exception& e) {
    // IoException, or NotEnoughDiskSpaceException for a full disk: the pages
    // stored so far stay where they are.
    if (dynamic_cast<const IoException*>(&e) == nullptr &&
        dynamic_cast<const NotEnoughDiskSpaceException*>(&e) == nullptr) {
      throw;
    }
    ORVIK_LOG_WARNING(logger_, "Using new cache size of "
                                   << size << " without resizing the file on the disk due to error: " << e.what());
    header_.pageCount = pageCount;
  }
  ORVIK_LOG_DEBUG(
      logger_, "Cache header rewritten with:\nPage count: " << GetPageCount() << "\nCapacity:   " << GetCapacity());
}

void CacheStore::UpdateVersion() {
  header_.version = currentVersion_;
  WriteHeader();
}

void CacheStore::LogOpened() {
  ORVIK_LOG_INFO(logger_, "Cache store opened with:\nFile path:  " << std::quoted(path_, '"', '&')
                                                                   << "\nPage size:  " << pageSize_
                                                                   << "\nCapacity:   " << GetCapacity());
}

}  // namespace BlockStore
