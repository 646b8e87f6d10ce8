#include "KeyStore/LMDBStore/LMDBStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <lmdb.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/GuardedExecution.h"
#include "Common/Profile/Profiler.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/ScopedAction.h"
#include "Common/Utils/SpinLock.h"
#include "KeyStore/Common/DefaultKeyComparator.h"
#include "KeyStore/LMDBStore/LMDBReadTransaction.h"
#include "KeyStore/LMDBStore/LMDBReturnCode.h"
#include "KeyStore/LMDBStore/LMDBChecksumScan.h"
#include "KeyStore/LMDBStore/LMDBStructureCheck.h"
#include "KeyStore/LMDBStore/LMDBWriteBatch.h"

static_assert(LMDBStore::kDefaultEnvironmentFlags ==
              (MDB_NOSYNC | MDB_NOMETASYNC | MDB_NOTLS | MDB_NORDAHEAD | MDB_NOMEMINIT));

namespace {

constexpr unsigned int kMaxReaders = 512;
// The store's files are its owner's alone, as every file of the daemon's.
constexpr mdb_mode_t kFileMode = 0600;
// Removal of the directory before a fresh open: 5 attempts, 1 s apart.
constexpr uint32_t kRemovalRetries = 4;
constexpr uint64_t kRemovalDelayMs = 1000;
constexpr auto kQuiescePoll = std::chrono::milliseconds(5);
constexpr auto kFullDiskRetryDelay = std::chrono::milliseconds(50);
// The size LMDB gives a new lock file: one cache line per reader slot after
// a header of two cache lines and the first slot, (readers - 1) * 64 + 192.
constexpr off_t kCacheLine = 64;
constexpr off_t kLockFileSize = (kMaxReaders + 2) * kCacheLine;

const KeyStoreFatalErrorHandler& NoHandler() {
  static const KeyStoreFatalErrorHandler* const none = new KeyStoreFatalErrorHandler();
  return *none;
}

// The system's text for `error`; a full disk is NotEnoughDiskSpaceException,
// anything else GenericErrorException, both with the context and the file.
template <typename GenericErrorException = InitException>
[[noreturn]] void ThrowFileError(int error, const std::string& context, const boost::filesystem::path& file) {
  const std::string reason = std::strerror(error);
  if (error == ENOSPC) {
    ORVIK_THROW(NotEnoughDiskSpaceException(context + ": " + reason), file);
  }
  ORVIK_THROW(GenericErrorException(context + ": " + reason), file);
}

// posix_fallocate, which reports its error as the result, not in errno.
int Allocate(int fd, off_t size) {
  int result;
  do {
    result = ::posix_fallocate(fd, 0, size);
  } while (result == EINTR);
  return result;
}

// The zeros written at a time ahead of LMDB's last page, and the room left
// ahead of it below which they are written again.
constexpr uint64_t kZerosAhead = 1024 * 1024;
constexpr uint64_t kZerosLeftAhead = kZerosAhead / 2;

// Gives the data file of `environment` blocks up to `size`. LMDB writes its
// pages with pwrite and takes a short write on a full disk for EIO, after
// part of a commit reached the file; with the blocks reserved whenever the
// map grows, commits never run out of disk and a full disk shows as
// NotEnoughDiskSpaceException of the growth, which the store waits out.
template <typename GenericErrorException>
void ReserveDataFile(MDB_env* environment, uint64_t size) {
  mdb_filehandle_t fd = -1;
  ProcessLMDBReturnCode<GenericErrorException>(mdb_env_get_fd(environment, &fd), NoHandler());
  const int result = Allocate(fd, static_cast<off_t>(size));
  if (result != 0) {
    const char* directory = "";
    mdb_env_get_path(environment, &directory);
    ThrowFileError<GenericErrorException>(result, "Unable to reserve the LMDB data file",
                                          boost::filesystem::path(directory) / "data.mdb");
  }
}

// LMDB opens its other files close-on-exec but leaves the data file to its
// user: a child process would keep it, and the store's file locks with it.
void KeepDataFileFromChildren(MDB_env* environment, const boost::filesystem::path& dataFile) {
  mdb_filehandle_t fd = -1;
  ProcessLMDBReturnCode<InitException>(mdb_env_get_fd(environment, &fd), NoHandler());
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    ThrowFileError(errno, "Unable to keep the LMDB data file from child processes", dataFile);
  }
}

// The orders LMDB uses for tuple keys; the same functions order the batches
// and iterators, through the store's comparator object.
int CompareTuples(const MDB_val* a, const MDB_val* b) {
  return ConstTuple::Compare(MemRange(a->mv_data, a->mv_size), MemRange(b->mv_data, b->mv_size), true);
}

int CompareTuplesIgnoringCase(const MDB_val* a, const MDB_val* b) {
  return ConstTuple::Compare(MemRange(a->mv_data, a->mv_size), MemRange(b->mv_data, b->mv_size), false);
}

// The LMDB order of the comparator (null for LMDB's own byte order).
LmdbKeyOrder KeyOrderOf(const KeyComparator& comparator) {
  const std::type_info& type = typeid(comparator);
  if (type == typeid(TupleComparator)) {
    return &CompareTuples;
  }
  if (type == typeid(TupleIComparator)) {
    return &CompareTuplesIgnoringCase;
  }
  if (type != typeid(DefaultKeyComparator)) {
    ORVIK_THROW(InitException("Unsupported key comparator."), comparator.GetName());
  }
  return nullptr;
}

bool LockFileWasSetUp(const boost::filesystem::path& lockFile) {
  // LMDB stamps the header of a lock file it sets up with the magic number
  // of its files; a lock file only reserved here holds zeros.
  constexpr uint32_t kLmdbMagic = 0xBEEFC0DE;
  const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  uint32_t magic = 0;
  ssize_t got = 0;
  do {
    got = ::pread(fd, &magic, sizeof(magic), 0);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  return got == static_cast<ssize_t>(sizeof(magic)) && magic == kLmdbMagic;
}

// Closes an environment that failed to open completely.
class EnvironmentCloser {
 public:
  explicit EnvironmentCloser(MDB_env* environment) : environment_(environment) {}
  ~EnvironmentCloser() {
    if (environment_ != nullptr) {
      mdb_env_close(environment_);
    }
  }
  EnvironmentCloser(const EnvironmentCloser&) = delete;
  EnvironmentCloser& operator=(const EnvironmentCloser&) = delete;

  MDB_env* Release() { return std::exchange(environment_, nullptr); }

 private:
  MDB_env* environment_;
};

}  // namespace

uint64_t LMDBStore::DefaultMapGrowth(uint64_t current) {
  const float factor = current < kGrowthThreshold ? 1.5f : 1.1f;
  const auto next = static_cast<uint64_t>(static_cast<float>(current) * factor);
  constexpr uint64_t kMiB = 1024 * 1024;
  return (next + kMiB - 1) & ~(kMiB - 1);
}

LMDBStore::LMDBStore(std::shared_ptr<KeyComparator> comparator, int environmentFlags, GrowthPolicy growthPolicy)
    : Logger("LMDBStore"),
      comparator_(std::move(comparator)),
      environmentFlags_(environmentFlags),
      growthPolicy_(growthPolicy ? std::move(growthPolicy) : GrowthPolicy(&DefaultMapGrowth)) {
  stats_.lmdbStats.emplace();
}

LMDBStore::~LMDBStore() {
  try {
    Close();
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(*this, "Closing the store failed: " << GetExceptionMessage(e));
  }
}

// ---- Opening and closing ------------------------------------------------------

PersistentKeyStore::OpenResult LMDBStore::Open(const path& directory, ResourcePolicy policy) {
  ORVIK_PROFILE_FUNCTION();
  if (environment_ != nullptr) {
    ORVIK_THROW(InvalidStateException("LMDBStore already opened."), directory);
  }
  MDB_env* environment = nullptr;
  MDB_dbi database = 0;
  bool existed = false;
  try {
    existed = ExecuteGuardedAndRethrow(
        [&] { return OpenEnvironment(&environment, &database, directory, environmentFlags_, policy, true); }, false);
  } catch (...) {
    // OpenEnvironment closed what it opened; the store itself stays closed.
    Close();
    throw;
  }
  {
    ThreadMutexLock guard(mutex_);
    ThreadMutexLock map(mapMutex_);
    environment_ = environment;
    database_ = database;
    path_ = directory;
  }
  zeroedTo_ = 0;
  stop_.store(false);
  return existed ? OpenResult::Existing : OpenResult::Created;
}

std::unique_ptr<LmdbChecksumScan> LMDBStore::StartChecksumScan(std::string first, std::string last,
                                                               std::string recordKey) const {
  return std::make_unique<LmdbChecksumScan>(path_, KeyOrderOf(*comparator_), std::move(first), std::move(last),
                                            std::move(recordKey));
}

bool LMDBStore::OpenEnvironment(MDB_env** environment, MDB_dbi* database, const path& directory, int flags,
                                ResourcePolicy policy, bool ownEnvironment) {
  MDB_env* created = nullptr;
  ProcessLMDBReturnCode<InitException>(mdb_env_create(&created), fatalErrorHandler_);
  EnvironmentCloser closer(created);

  const OwnFiles::Descriptor folder = SetUpDirectories(directory, policy);
  ProcessLMDBReturnCode<InitException>(mdb_env_set_maxreaders(created, kMaxReaders), fatalErrorHandler_);
  const path dataFile = directory / "data.mdb";
  boost::system::error_code error;
  // Any kind of file counts; only a missing file or a failed query is absent.
  const boost::filesystem::file_status dataStatus = boost::filesystem::status(dataFile, error);
  const bool existed = dataStatus.type() != boost::filesystem::file_not_found && !error;
  // LMDB takes an empty data file for a new environment. Every environment
  // LMDB ever opened holds its two meta pages, so an empty file is what is
  // left of a store that existed, and opening it would silently drop it all.
  if (existed && dataStatus.type() == boost::filesystem::regular_file &&
      boost::filesystem::file_size(dataFile, error) == 0 && !error) {
    ReportCorruption("The LMDB data file is empty.", dataFile);
  }
  // LMDB opens its files by name, in a folder that only root and this user
  // can change: what is there already must be the owner's own file (never
  // a link, a file of another user's, one with another name), narrowed to
  // 0600 as one made now is.
  if (existed) {
    try {
      static_cast<void>(OwnFiles::OpenOwnFileAt(folder.Get(), "data.mdb", O_RDONLY, dataFile.string()));
    } catch (const std::system_error& e) {
      ORVIK_THROW(InitException(std::string("The LMDB data file cannot be used: ") + e.what()), dataFile);
    }
  }
  // Before LMDB maps a page of it in this process.
  if (structureCheck_ && ownEnvironment && existed && dataStatus.type() == boost::filesystem::regular_file) {
    if (std::optional<std::string> damage = FindLmdbStructureDamage(dataFile, KeyOrderOf(*comparator_))) {
      ReportCorruption("The LMDB data file is damaged.", dataFile, *damage);
    }
  }
  // A lock file that LMDB has set up outlives its data file only when that
  // file was taken away: LMDB would make a new empty store in its place,
  // and every change not yet pushed to the hub would be gone.
  if (!existed && LockFileWasSetUp(directory / "lock.mdb")) {
    ReportCorruption("The LMDB data file is missing.", dataFile);
  }
  ReserveLockFile(folder.Get(), directory / "lock.mdb");
  ProcessLMDBReturnCode<InitException>(
      mdb_env_open(created, directory.c_str(), static_cast<unsigned int>(flags), kFileMode), fatalErrorHandler_);
  KeepDataFileFromChildren(created, dataFile);
  // Before anything reads a page: LMDB maps the data file and trusts it to
  // hold every page its meta page names, so a truncated file would fault.
  CheckDataFileSize(created, dataFile);
  // On an open environment LMDB raises a size below the used space to that
  // space, so a reopened store starts at max(initial, used) and grows again.
  ProcessLMDBReturnCode<InitException>(mdb_env_set_mapsize(created, kInitialMapSize), fatalErrorHandler_);
  const uint64_t mapSize = GetMapSize(created);
  ReserveDataFile<InitException>(created, mapSize);
  if (ownEnvironment) {
    maxKeySize_ = static_cast<uint32_t>(mdb_env_get_maxkeysize(created));
    SpinLockGuard guard(statsLock_);
    stats_.lmdbStats->mapSize = mapSize;
  }
  OpenUpDb(created, database);
  *environment = closer.Release();
  return existed;
}

void LMDBStore::ReserveLockFile(int folder, const path& lockFile) {
  // LMDB sizes the lock file with ftruncate and writes its reader table
  // through a shared mapping: on a full disk the first write to a page that
  // has no block behind it kills the process with SIGBUS instead of
  // returning an error. Reserving every block up front turns that into an
  // error here. LMDB keeps a lock file that is at least as large as it needs.
  OwnFiles::Descriptor opened;
  try {
    opened = OwnFiles::OpenOwnFileAt(folder, "lock.mdb", O_RDWR | O_CREAT, lockFile.string());
  } catch (const std::system_error& e) {
    const int error = e.code().value();
    // A file that is not the owner's own is told as such; a failed open,
    // by its reason alone.
    ThrowFileError(error,
                   error == EPERM || error == ELOOP || error == EISDIR
                       ? std::string("Unable to open the LMDB lock file (") + e.what() + ")"
                       : std::string("Unable to open the LMDB lock file"),
                   lockFile);
  }
  const int fd = opened.Release();
  struct stat status {};
  int result = ::fstat(fd, &status) == 0 ? 0 : errno;
  if (result == 0) {
    result = Allocate(fd, std::max<off_t>(status.st_size, kLockFileSize));
  }
  ::close(fd);
  if (result != 0) {
    ThrowFileError(result, "Unable to reserve the LMDB lock file", lockFile);
  }
}

void LMDBStore::CheckDataFileSize(MDB_env* environment, const path& dataFile) {
  MDB_envinfo info{};
  MDB_stat stat{};
  ProcessLMDBReturnCode<InitException>(mdb_env_info(environment, &info), fatalErrorHandler_);
  ProcessLMDBReturnCode<InitException>(mdb_env_stat(environment, &stat), fatalErrorHandler_);
  mdb_filehandle_t fd = -1;
  ProcessLMDBReturnCode<InitException>(mdb_env_get_fd(environment, &fd), fatalErrorHandler_);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    ThrowFileError(errno, "Unable to query the LMDB data file", dataFile);
  }
  const uint64_t needed = (static_cast<uint64_t>(info.me_last_pgno) + 1) * stat.ms_psize;
  const auto size = static_cast<uint64_t>(status.st_size);
  if (size < needed) {
    ReportCorruption("The LMDB data file is truncated.", dataFile,
                     std::to_string(size) + " bytes of " + std::to_string(needed));
  }
}

void LMDBStore::ReportCorruption(const std::string& text, const path& file, const std::string& detail) {
  // Like LMDB's own corruption codes: the owner hears first.
  if (fatalErrorHandler_) {
    fatalErrorHandler_(text);
  }
  if (detail.empty()) {
    ORVIK_THROW(DataCorruptedException(text), file);
  }
  ORVIK_THROW(DataCorruptedException(text), file, detail);
}

OwnFiles::Descriptor LMDBStore::SetUpDirectories(const path& directory, ResourcePolicy policy) {
  if (policy == ResourcePolicy::Recreate && !RemoveWithRetries(directory, kRemovalRetries, kRemovalDelayMs)) {
    ORVIK_THROW(InitException("Failed to clean up the LMDBStore root folder"), directory);
  }
  try {
    return OwnFiles::OpenFolder(directory.string(), OwnFiles::Missing::Made, OwnFiles::Found::Narrowed);
  } catch (const std::system_error& e) {
    ORVIK_THROW(InitException("Failed to create the LMDBStore root folder"), directory, e.what());
  }
}

void LMDBStore::OpenUpDb(MDB_env* environment, MDB_dbi* database) {
  MDB_txn* transaction = nullptr;
  ProcessLMDBReturnCode<InitException>(mdb_txn_begin(environment, nullptr, 0, &transaction), fatalErrorHandler_);
  try {
    ProcessLMDBReturnCode<InitException>(mdb_dbi_open(transaction, nullptr, MDB_CREATE, database),
                                         fatalErrorHandler_);
    SetDbComparator(transaction, *database);
  } catch (...) {
    mdb_txn_abort(transaction);
    throw;
  }
  ProcessLMDBReturnCode<InitException>(mdb_txn_commit(transaction), fatalErrorHandler_);
}

void LMDBStore::SetDbComparator(MDB_txn* transaction, MDB_dbi database) {
  // LMDB's own order is the default byte order, so that one needs nothing.
  if (const LmdbKeyOrder order = KeyOrderOf(*comparator_)) {
    ProcessLMDBReturnCode<InitException>(mdb_set_compare(transaction, database, order), fatalErrorHandler_);
  }
}

void LMDBStore::Close() {
  ORVIK_PROFILE_FUNCTION();
  Quiesce();
  ThreadMutexLock guard(mutex_);
  if (environment_ == nullptr) {
    return;
  }
  std::exception_ptr syncFailure;
  try {
    FlushInternal();
  } catch (...) {
    // The environment is closed all the same; the caller still hears that
    // the last data may not be on disk.
    syncFailure = std::current_exception();
  }
  ThreadMutexLock map(mapMutex_);
  CloseEnvironmentUnsafe();
  if (syncFailure) {
    std::rethrow_exception(syncFailure);
  }
}

void LMDBStore::CloseEnvironmentUnsafe() {
  // Snapshots and iterators that outlive the environment must neither read
  // nor end their transactions through it: they are refused from now on,
  // and their transactions are ended here, while the environment exists.
  generation_.fetch_add(1);
  std::unique_ptr<LMDBSnapshotHandle> spare;
  {
    SpinLockGuard guard(transactionsLock_);
    for (LMDBReadTransaction* transaction = transactions_; transaction != nullptr;
         transaction = transaction->next_) {
      if (transaction->transaction_ != nullptr) {
        mdb_txn_abort(std::exchange(transaction->transaction_, nullptr));
      }
    }
    spare = std::move(spare_);
    if (spare != nullptr) {
      mdb_txn_abort(std::exchange(spare->Transaction()->transaction_, nullptr));
    }
  }
  DropSpare(std::move(spare));
  mdb_dbi_close(environment_, database_);
  mdb_env_close(environment_);
  environment_ = nullptr;
  database_ = 0;
}

void LMDBStore::ThrowIfClosed() const {
  if (environment_ == nullptr) {
    ORVIK_THROW(InvalidStateException("LMDBStore is closed."), path_);
  }
}

void LMDBStore::DeleteAll() {
  ORVIK_PROFILE_FUNCTION();
  ThrowIfClosed();
  const path directory = path_;
  Close();
  Open(directory, ResourcePolicy::Recreate);
}

void LMDBStore::SetCorruptionHandler(const KeyStoreFatalErrorHandler& handler) { fatalErrorHandler_ = handler; }

PersistentKeyStore::path LMDBStore::GetPath() { return path_; }

std::unique_ptr<PersistentKeyStore> LMDBStore::CreateReadOnlyClone() const {
  ORVIK_THROW(NotImplementedException("Clone not implemented for LMDBStore"));
}

// ---- Writes ------------------------------------------------------------------

void LMDBStore::Put(MemRange key, MemRange value) {
  ORVIK_PROFILE_FUNCTION();
  ThrowIfClosed();
  LMDBWriteBatch batch(environment_, database_, maxKeySize_, fatalErrorHandler_, comparator_);
  batch.Put(key, value);
  Commit(batch, &environment_);
}

void LMDBStore::Delete(MemRange key) {
  ORVIK_PROFILE_FUNCTION();
  ThrowIfClosed();
  LMDBWriteBatch batch(environment_, database_, maxKeySize_, fatalErrorHandler_, comparator_);
  batch.Delete(key);
  Commit(batch, &environment_);
}

std::shared_ptr<WriteBatch> LMDBStore::CreateWriteBatch() {
  ORVIK_PROFILE_FUNCTION();
  return std::make_shared<LMDBWriteBatch>(environment_, database_, maxKeySize_, fatalErrorHandler_, comparator_);
}

void LMDBStore::CommitWrites(std::shared_ptr<WriteBatch> batch) {
  ORVIK_PROFILE_FUNCTION();
  auto* lmdbBatch = dynamic_cast<LMDBWriteBatch*>(batch.get());
  if (lmdbBatch == nullptr) {
    ORVIK_THROW(std::bad_cast());
  }
  if (lmdbBatch->GetSize() == 0) {
    return;
  }
  ThrowIfClosed();
  // The batch may have been made before the environment was reopened.
  lmdbBatch->Rebind(environment_, database_, maxKeySize_);
  Commit(*lmdbBatch, &environment_);
}

void LMDBStore::Commit(LMDBWriteBatch& batch, MDB_env** environment) {
  const ScopedAction report([&] {
    const WriteBatchCounters counters = batch.DrainCounters();
    SpinLockGuard guard(statsLock_);
    AddBatchCounters(counters, stats_);
  });
  bool expansionFailed = false;
  for (;;) {
    try {
      batch.Commit();
      if (expansionFailed) {
        ORVIK_LOG_INFO(*this, "Metadata store expanded. Orvik is now functional!");
      }
      if (environment == &environment_) {
        WriteZerosAhead();
      }
      return;
    } catch (const MapFullException&) {
      // The batch aborted its transaction and still holds every entry.
      if (!GrowAfterMapFull(environment, batch)) {
        if (!expansionFailed) {
          ORVIK_LOG_ERROR(*this,
                          "Unable to expand metadata store. Not enough disk space available on "
                          "device! Orvik halts!");
          expansionFailed = true;
        }
        std::this_thread::sleep_for(kFullDiskRetryDelay);
      }
    }
  }
}

bool LMDBStore::GrowAfterMapFull(MDB_env** environment, LMDBWriteBatch& batch) {
  const bool own = environment == &environment_;
  // The stop comes first, before the new size is chosen: a backup that runs
  // on meanwhile stops at its next entry instead of copying to its end.
  if (own) {
    stop_.store(true);
  }
  const ScopedAction resume([&] {
    if (own) {
      stop_.store(false);
    }
  });
  const uint64_t next = growthPolicy_(GetMapSize(*environment));
  if (own) {
    // Before the mutex: a backup may need it to grow its own map, and it
    // must be able to run into the stop flag.
    Quiesce();
  }
  ThreadMutexLock guard(mutex_);
  // From the resize to the reopening after a failed one, GetCounters must
  // not meet the map.
  ThreadMutexLock map(mapMutex_);
  try {
    Expand(*environment, next);
    return true;
  } catch (const NotEnoughDiskSpaceException&) {
    if (!own) {
      // A backup's map: the backup fails; the store's environment is not
      // the one to reopen.
      throw;
    }
    ReleaseMap(environment_);
    CloseEnvironmentUnsafe();
    MDB_env* reopened = nullptr;
    MDB_dbi database = 0;
    OpenEnvironment(&reopened, &database, path_, environmentFlags_, ResourcePolicy::Keep, true);
    environment_ = reopened;
    database_ = database;
    batch.Rebind(environment_, database_, maxKeySize_);
    return false;
  }
}

// The blocks the data file reserves are unwritten extents to the file
// system until a write reaches them: the first sync after a commit that
// wrote a page into one converts the extent, a journal commit of its own
// (a sync then took 171 us against 85 us for a page written before, on
// ext4). A store that grows meets that at nearly every flush, as its new
// pages come from past the last one. Zeros written ahead over those pages,
// a MiB at a time, have the conversion come once per MiB of growth, with
// the next flush. Pages past the last are nobody's between commits: no
// reader's snapshot names them, and a write transaction takes them only
// on this thread. A failure leaves the pages as they were reserved.
void LMDBStore::WriteZerosAhead() {
  MDB_envinfo info{};
  MDB_stat stat{};
  if (mdb_env_info(environment_, &info) != 0 || mdb_env_stat(environment_, &stat) != 0) {
    return;
  }
  const uint64_t used = (static_cast<uint64_t>(info.me_last_pgno) + 1) * stat.ms_psize;
  if (zeroedTo_ >= used + kZerosLeftAhead) {
    return;
  }
  const uint64_t from = std::max(zeroedTo_, used);
  const uint64_t to = std::min<uint64_t>(used + kZerosAhead, info.me_mapsize);
  mdb_filehandle_t fd = -1;
  if (from >= to || mdb_env_get_fd(environment_, &fd) != 0) {
    return;
  }
  static const std::string kZeros(kZerosAhead, '\0');
  for (uint64_t at = from; at < to;) {
    const ssize_t written = ::pwrite(fd, kZeros.data(), to - at, static_cast<off_t>(at));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      ORVIK_LOG_DEBUG(*this, "Could not write zeros ahead of the pages in use: " << std::strerror(errno));
      return;
    }
    at += static_cast<uint64_t>(written);
  }
  zeroedTo_ = to;
}

void LMDBStore::Expand(MDB_env* environment, uint64_t size) {
  ORVIK_LOG_DEBUG(*this, "Expanding LMDB to " << size);
  const bool own = environment == environment_;
  if (own) {
    // The old map goes away even when the resize then fails.
    generation_.fetch_add(1);
  }
  ReserveDataFile<IoException>(environment, size);
  SetMapSize(environment, size);
  if (own) {
    {
      SpinLockGuard guard(statsLock_);
      ++stats_.lmdbStats->mapExpansions;
      stats_.lmdbStats->mapSize = size;
    }
    ORVIK_LOG_DEBUG(*this, "Finished expanding LMDB to " << size);
  }
}

void LMDBStore::SetMapSize(MDB_env* environment, uint64_t size) {
  ProcessLMDBReturnCode<IoException>(mdb_env_set_mapsize(environment, size), NoHandler());
}

void LMDBStore::ReleaseMap(MDB_env* /*environment*/) {
  // LMDB unmaps the old map before it maps the new one, and a failed mapping
  // leaves the environment without a map, so closing it unmaps nothing
  // twice: there is nothing left to mark.
}

uint64_t LMDBStore::GetMapSize(MDB_env* environment) {
  MDB_envinfo info;
  ProcessLMDBReturnCode<IoException>(mdb_env_info(environment, &info), NoHandler());
  return info.me_mapsize;
}

// ---- Flush, quiesce, backup --------------------------------------------------

void LMDBStore::Flush() {
  ORVIK_PROFILE_FUNCTION();
  outstandingFlushes_.fetch_add(1);
  const ScopedAction done([&] {
    const int64_t outstanding = outstandingFlushes_.fetch_sub(1) - 1;
    ORVIK_LOG_DEBUG(*this, "Flush finished outstandingFlushes=" << outstanding);
  });
  // A sync that begins after this call covers every commit made before it.
  // Flushes that arrive while one sync runs therefore share the next one:
  // they wait on the condition, not in a queue on the store mutex, so that
  // when a sync ends every flush it covers returns at once, and one of the
  // others begins the next sync for all of them.
  ThreadMutexLock state(syncMutex_);
  const uint64_t begunBefore = syncsBegun_;
  while (syncing_ || syncsDone_ > begunBefore) {
    if (syncsDone_ > begunBefore && IsOpenForFlush()) {
      return;
    }
    if (!syncing_) {
      // Covered, but the store was closed since: the sync below says so.
      break;
    }
    syncEnded_.wait(state.Native());
  }
  syncing_ = true;
  const uint64_t number = ++syncsBegun_;
  state.Unlock();
  bool synced = false;
  std::exception_ptr failure;
  try {
    ThreadMutexLock guard(mutex_);
    FlushInternal();
    synced = true;
  } catch (...) {
    failure = std::current_exception();
  }
  state.Lock();
  syncing_ = false;
  if (synced) {
    syncsDone_ = std::max(syncsDone_, number);
  }
  state.Unlock();
  syncEnded_.notify_all();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

bool LMDBStore::IsOpenForFlush() {
  ThreadMutexLock map(mapMutex_);
  return environment_ != nullptr;
}

void LMDBStore::FlushInternal() {
  if (environment_ == nullptr) {
    ORVIK_THROW(InvalidStateException("Tried to flush keystore that is closed."));
  }
  // Commits do not sync; this is where data becomes durable, so a failed
  // sync must reach the caller.
  ProcessLMDBReturnCode<IoException>(mdb_env_sync(environment_, 1), fatalErrorHandler_);
}

void LMDBStore::Quiesce() {
  stop_.store(true);
  while (backupRunning_.load()) {
    std::this_thread::sleep_for(kQuiescePoll);
  }
}

void LMDBStore::Backup(const boost::filesystem::path& destination) {
  ORVIK_PROFILE_FUNCTION();
  // Announced before the stop flag is read: a Quiesce either sees the backup
  // running and waits, or the backup sees the stop.
  backupRunning_.store(true);
  const ScopedAction finished([&] { backupRunning_.store(false); });
  if (stop_.load()) {
    ORVIK_THROW(SystemException("Backup is forbidden."), destination);
  }
  ThrowIfClosed();
  ORVIK_LOG_NOTICE(*this, "Begin backup metadata.");

  MDB_env* backup = nullptr;
  MDB_dbi database = 0;
  OpenEnvironment(&backup, &database, destination, kDefaultEnvironmentFlags, ResourcePolicy::Keep, false);
  const ScopedAction closeBackup([&] {
    mdb_dbi_close(backup, database);
    mdb_env_close(backup);
  });
  BeginBackup(&backup, database);
  backupRunning_.store(false);
  if (mdb_env_sync(backup, 1) != 0) {
    ORVIK_THROW(SystemException("Could not flush backup lmdb."), destination);
  }
  ORVIK_LOG_NOTICE(*this, "Metadata backup successfully finished.");
}

void LMDBStore::BeginBackup(MDB_env** backupEnvironment, MDB_dbi backupDatabase) {
  const auto maxKeySize = static_cast<uint32_t>(mdb_env_get_maxkeysize(*backupEnvironment));
  // One read transaction of the store for the whole copy.
  std::unique_ptr<KeyStoreIterator> iterator = GetIterator(KeyRange(), nullptr);
  while (iterator->IsValid()) {
    LMDBWriteBatch batch(*backupEnvironment, backupDatabase, maxKeySize, fatalErrorHandler_, comparator_);
    for (uint64_t count = 0; count < kBackupBatchSize && iterator->IsValid(); ++count) {
      batch.Put(iterator->Key(), iterator->Value());
      if (stop_.load()) {
        backupRunning_.store(false);
        ORVIK_LOG_WARNING(*this, "Backup canceled.");
        ORVIK_THROW(SystemException("Backup canceled."));
      }
      iterator->MoveNext();
    }
    Commit(batch, backupEnvironment);
  }
}

// ---- Statistics and the rest ------------------------------------------------

KeyStoreSummaryStats LMDBStore::GetStats() { return KeyStoreSummaryStats{}; }

std::shared_ptr<KeyComparator> LMDBStore::GetComparator() { return comparator_; }

KeyStoreStats LMDBStore::GetCounters() {
  MDB_stat stat{};
  int result;
  {
    // The map must not be replaced or closed under the query. Not the
    // store mutex: a sync holds that for milliseconds, and the metadata
    // store reads its size here at every commit.
    ThreadMutexLock guard(mapMutex_);
    result = mdb_env_stat(environment_, &stat);
  }
  KeyStoreStats copy;
  {
    SpinLockGuard guard(statsLock_);
    if (result == 0) {
      LmdbStats& lmdb = stats_.lmdbStats.value();
      lmdb.depth = stat.ms_depth;
      lmdb.branchPages = stat.ms_branch_pages;
      lmdb.leafPages = stat.ms_leaf_pages;
      lmdb.overflowPages = stat.ms_overflow_pages;
      lmdb.entries = stat.ms_entries;
      lmdb.pageSize = stat.ms_psize;
    }
    stats_.outstandingFlushes = static_cast<uint64_t>(outstandingFlushes_.load());
    copy = stats_;
  }
  if (result != 0) {
    ORVIK_LOG_WARNING(*this, "Error getting LMDB stats: " << mdb_strerror(result));
  }
  copy.openReadTransactions = openReadTransactions_.load();
  copy.openSnapshots = openSnapshots_.load();
  return copy;
}

void LMDBStore::Reconfigure(const Config::SettingList& /*settings*/) {}
