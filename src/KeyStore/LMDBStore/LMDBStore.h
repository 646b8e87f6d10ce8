// The persistent key store: an ordered byte store in one LMDB environment, a
// directory holding LMDB's "data.mdb" and "lock.mdb". The local metadata
// database and the data cache's page index are LMDB stores.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Common/Utils/OwnFiles.h"
#include "Common/Logging/Logger.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Utils/SpinLock.h"
#include "KeyStore/Common/KeyStore.h"

struct MDB_env;
struct MDB_txn;
struct MDB_val;
typedef unsigned int MDB_dbi;

class LMDBReadTransaction;
class LMDBSnapshotHandle;
class LmdbChecksumScan;
class LMDBWriteBatch;

/// Threads: reads, writes and the map expansions they trigger come from the
/// store's owner, one call at a time; a map expansion must not run while a
/// read of another thread is inside LMDB. Beside the owner run only a backup
/// (cancelled and awaited by every expansion and by Close) and flushes from
/// a background thread (serialised with expansions and Close by the store
/// mutex). Snapshots and iterators may move between threads (read
/// transactions are not bound to threads) and must be gone before the store
/// is destroyed.
///
/// Durability comes from Flush: the environment flags of both builders in
/// the system tell LMDB not to sync on commit. A commit is still atomic: a
/// process that dies leaves every committed batch whole and nothing of an
/// uncommitted one.
///
/// The data file has disk blocks for the whole map: they are reserved when
/// the store opens and whenever the map grows, so a full disk shows as a
/// failed open or a failed growth (NotEnoughDiskSpaceException), never in
/// the middle of a commit.
///
/// The map starts at 2 MiB and grows when a commit finds it full: every
/// expansion invalidates the snapshots and iterators opened before it, whose
/// next use throws InvalidIteratorException "The iterator is no longer
/// valid.". Closing the store (also DeleteAll) does the same.
class LMDBStore : public PersistentKeyStore, public Logger {
 public:
  /// Maps the current map size to the next one.
  using GrowthPolicy = std::function<uint64_t(uint64_t)>;

  /// MDB_NOSYNC | MDB_NOMETASYNC | MDB_NOTLS | MDB_NORDAHEAD | MDB_NOMEMINIT:
  /// no sync on commit, read transactions not bound to threads, no
  /// read-ahead, no zeroing of new pages. Backups are always opened so.
  static constexpr int kDefaultEnvironmentFlags = 0x1A50000;
  static constexpr uint64_t kInitialMapSize = 2 * 1024 * 1024;
  static constexpr uint64_t kGrowthThreshold = 100 * 1024 * 1024;
  static constexpr uint64_t kBackupBatchSize = 1000;

  /// x1.5 below the growth threshold, x1.1 from it on (computed in single
  /// precision), rounded up to the next multiple of 1 MiB.
  static uint64_t DefaultMapGrowth(uint64_t current);

  /// The comparator must be a DefaultKeyComparator, TupleComparator or
  /// TupleIComparator (Open refuses others); an empty growth policy means
  /// DefaultMapGrowth. Nothing is opened.
  LMDBStore(std::shared_ptr<KeyComparator> comparator, int environmentFlags, GrowthPolicy growthPolicy);
  /// Closes the store; a failure to close is logged.
  ~LMDBStore() override;

  LMDBStore(const LMDBStore&) = delete;
  LMDBStore& operator=(const LMDBStore&) = delete;

  // Reads (see also the class comment). A key longer than the maximum key
  // size throws std::invalid_argument "Key size is too large.", an empty key
  // "Key cannot be empty"; a missing key in Get std::out_of_range "Key not
  // found". Reads of a closed store throw InvalidStateException.
  MemRange Get(MemRange key, MutableBufferBase* buffer, const SnapshotHandle* snapshot) const override;
  bool Exists(MemRange key, const SnapshotHandle* snapshot) const override;
  /// One mdb_get in the snapshot's read transaction, no cursor; not counted
  /// as a find. Every failure answers nothing.
  std::optional<MemRange> FindInPlace(MemRange key, const SnapshotHandle* snapshot) const override;
  /// One mdb_get in the view's read transaction, counted as a find; a key
  /// the search does not take (empty, or over the maximum size) is walked,
  /// so that it fails as the walk fails.
  std::optional<MemRange> Lookup(MemRange key, MutableBufferBase* buffer, const SnapshotHandle* snapshot) override;
  std::unique_ptr<KeyStoreIterator> GetIterator(const KeyRange& range, const SnapshotHandle* snapshot) override;
  /// An empty end starts on the greatest key.
  std::unique_ptr<KeyStoreReverseIterator> GetReverseIterator(const KeyRange& range,
                                                              const SnapshotHandle* snapshot) override;
  std::unique_ptr<SnapshotHandle> CreateSnapshot() override;
  void ReleaseSnapshot(std::unique_ptr<SnapshotHandle> handle) override;

  // Writes. Each commits one LMDB transaction; a full map is grown and the
  // commit retried, without limit: when the disk has no room for the larger
  // map, the commit logs that once and retries every 50 ms until it has. Keys are checked at commit: an empty key
  // throws std::invalid_argument "Key cannot be empty!", a key over the
  // maximum key size "Key size is too large!". Writes to a closed store throw
  // InvalidStateException.
  void Put(MemRange key, MemRange value) override;
  void Delete(MemRange key) override;
  std::shared_ptr<WriteBatch> CreateWriteBatch() override;
  /// Takes a batch of an LMDB store (another kind throws std::bad_cast); an
  /// empty batch does nothing.
  void CommitWrites(std::shared_ptr<WriteBatch> batch) override;
  void DeleteAll() override;

  KeyStoreSummaryStats GetStats() override;
  /// Syncs the environment to disk. A closed store throws
  /// InvalidStateException "Tried to flush keystore that is closed."; a
  /// failed sync throws IoException. Any thread.
  void Flush() override;
  std::shared_ptr<KeyComparator> GetComparator() override;
  /// Any thread.
  KeyStoreStats GetCounters() override;
  /// Copies every entry into the LMDB database in `destination` (created when
  /// missing; an existing database there keeps the keys the store lacks).
  /// Throws SystemException "Backup is forbidden." while stopped, "Backup
  /// canceled." when a stop arrives during the copy, "Could not flush backup
  /// lmdb." when the final sync fails. May run on a thread of its own.
  void Backup(const boost::filesystem::path& destination) override;
  /// Sets the stop flag and waits until a running backup has ended.
  void Quiesce() override;
  void Reconfigure(const Config::SettingList& settings) override;

  /// Throws InvalidStateException "LMDBStore already opened." on an open
  /// store; any failure leaves the store closed. The lock file gets all its
  /// blocks before LMDB maps it, and the data file those of the initial map,
  /// so a full disk throws NotEnoughDiskSpaceException rather than faulting
  /// or failing a commit later. A data file that
  /// is empty ("The LMDB data file is empty.") or shorter than the pages it
  /// names ("The LMDB data file is truncated."), or missing beside a lock
  /// file LMDB has set up ("The LMDB data file is missing."), is corruption:
  /// the handler hears the text, then DataCorruptedException with it and
  /// the file.
  OpenResult Open(const path& directory, ResourcePolicy policy) override;
  /// Quiesces, syncs and closes the environment; a closed store stays so.
  void Close() override;
  void SetCorruptionHandler(const KeyStoreFatalErrorHandler& handler) override;
  /// From the next Open on, an existing data file is first walked whole in
  /// a child process (FindLmdbStructureDamage), so that damage which would
  /// crash LMDB's reader becomes corruption like the other findings of
  /// Open: the handler hears "The LMDB data file is damaged.", then
  /// DataCorruptedException with it, the file and what was wrong. Off by
  /// default: the walk reads the whole file.
  void SetStructureCheckOnOpen(bool enabled) { structureCheck_ = enabled; }
  /// A scan of the open store's keys from `first` to `last` in its key
  /// order, as they stand now, while the store goes on (LmdbChecksumScan).
  std::unique_ptr<LmdbChecksumScan> StartChecksumScan(std::string first, std::string last,
                                                      std::string recordKey) const;
  path GetPath() override;
  /// Throws NotImplementedException "Clone not implemented for LMDBStore".
  std::unique_ptr<PersistentKeyStore> CreateReadOnlyClone() const override;

  /// The largest key the open environment takes (1982 bytes with 4 KiB
  /// pages); 0 before the first Open.
  uint32_t GetMaxKeySize() const override { return maxKeySize_; }

 protected:
  /// mdb_env_set_mapsize; failures as IoException (ENOSPC as
  /// NotEnoughDiskSpaceException), without fatal-error handler.
  virtual void SetMapSize(MDB_env* environment, uint64_t size);
  /// Marks the environment's map as released after a failed expansion.
  virtual void ReleaseMap(MDB_env* environment);
  /// The sync of Flush and Close, under the store mutex.
  virtual void FlushInternal();

 private:
  friend class LMDBReadTransaction;
  friend class LMDBSnapshotHandle;
  friend class LMDBCursor;

  // The commit loop: commits the batch into *environment, growing the map
  // when it is full, until it succeeds. The batch's counters go to the
  // store's statistics however it ends.
  void Commit(LMDBWriteBatch& batch, MDB_env** environment);
  // Grows *environment's map; false when the disk was full, in which case
  // the store's own environment was reopened and the batch rebound to it.
  bool GrowAfterMapFull(MDB_env** environment, LMDBWriteBatch& batch);
  // Writes zeros over the reserved pages just past LMDB's last, ahead of the
  // commits that take them (see the definition). Owner thread, between
  // commits: no page past the last is LMDB's then.
  void WriteZerosAhead();
  void Expand(MDB_env* environment, uint64_t size);
  uint64_t GetMapSize(MDB_env* environment);
  // Creates, opens and prepares an environment and its main database;
  // returns whether the data file existed. On failure nothing stays open.
  bool OpenEnvironment(MDB_env** environment, MDB_dbi* database, const path& directory, int flags,
                       ResourcePolicy policy, bool ownEnvironment);
  // Creates the lock file when missing (0600, in the open folder `folder`,
  // never through a link) and gives it blocks for its full size; a full
  // disk throws NotEnoughDiskSpaceException, any other failure (a file that
  // is not the owner's own among them) InitException, both naming the file
  // and the system's reason.
  void ReserveLockFile(int folder, const path& lockFile);
  // Calls the corruption handler and throws DataCorruptedException when the
  // data file is shorter than the pages the open environment names.
  void CheckDataFileSize(MDB_env* environment, const path& dataFile);
  [[noreturn]] void ReportCorruption(const std::string& text, const path& file, const std::string& detail = {});
  void OpenUpDb(MDB_env* environment, MDB_dbi* database);
  // The store's folder, made or narrowed to 0700 and open (OwnFiles::
  // OpenFolder): InitException naming it when it cannot be, or when another
  // user could change it.
  OwnFiles::Descriptor SetUpDirectories(const path& directory, ResourcePolicy policy);
  void SetDbComparator(MDB_txn* transaction, MDB_dbi database);
  void BeginBackup(MDB_env** backupEnvironment, MDB_dbi backupDatabase);
  // Ends every read transaction and closes the store's environment. Under
  // mutex_ and mapMutex_.
  void CloseEnvironmentUnsafe() REQUIRES(mapMutex_);
  void ThrowIfClosed() const;
  // Whether the store's environment is open, for a flush that a finished
  // sync covers.
  bool IsOpenForFlush();

  // Read side. Every read runs in a view: the caller's snapshot, or a view
  // of the read's own (a lookup's, an iterator's) taken for it and given
  // back when it ends.
  class ReadView;
  // A new read transaction of the current generation; a closed store
  // throws InvalidStateException.
  std::shared_ptr<LMDBReadTransaction> MakeTransaction() const;
  // A view of the newest commit, counted as a snapshot when it is to be
  // one: the spare renewed, else a new one.
  std::unique_ptr<LMDBSnapshotHandle> TakeView(bool snapshot) const;
  // The spare renewed, when there is one of the current generation and its
  // renewal succeeds; else null.
  std::unique_ptr<LMDBSnapshotHandle> RenewSpare() const;
  // Keeps an ended view as the spare, its transaction reset, when nothing
  // else holds the transaction, the slot is empty and the generation is
  // current; else lets it go.
  void GiveBack(std::unique_ptr<LMDBSnapshotHandle> view) const;
  // Ends a spare whose transaction was aborted, counting its transaction
  // open again first so that its end counts as any transaction's.
  void DropSpare(std::unique_ptr<LMDBSnapshotHandle> spare) const;
  // The list of live read transactions. Under transactionsLock_.
  void LinkTransaction(LMDBReadTransaction* transaction) const REQUIRES(transactionsLock_);
  void UnlinkTransaction(LMDBReadTransaction* transaction) const REQUIRES(transactionsLock_);
  // Refuses an empty key or one over the maximum size.
  void CheckKey(MemRange key) const;
  bool Find(MemRange key, MDB_val* value, const LMDBReadTransaction& transaction) const;
  template <typename Iterator>
  std::unique_ptr<Iterator> GetIteratorInternal(const KeyRange& range, const SnapshotHandle* snapshot);
  void AddIteratorTime(uint64_t microseconds);

  // Set in the constructor, then read-only.
  std::shared_ptr<KeyComparator> comparator_;
  int environmentFlags_;
  GrowthPolicy growthPolicy_;
  // Owner thread, before Open.
  bool structureCheck_ = false;

  // Owner thread; written under mutex_ and mapMutex_ so that Flush and
  // GetCounters on other threads see a consistent environment.
  MDB_env* environment_ = nullptr;
  MDB_dbi database_ = 0;
  uint32_t maxKeySize_ = 0;
  // Owner thread: the end of the zeros WriteZerosAhead wrote past LMDB's
  // last page of the open environment (0 until it first writes).
  uint64_t zeroedTo_ = 0;
  path path_;
  KeyStoreFatalErrorHandler fatalErrorHandler_;

  std::atomic<bool> backupRunning_{false};
  std::atomic<bool> stop_{false};
  // Incremented whenever the map is replaced or the environment closed;
  // read transactions of an older generation are refused.
  std::atomic<uint64_t> generation_{0};
  std::atomic<int64_t> outstandingFlushes_{0};
  mutable std::atomic<uint16_t> openReadTransactions_{0};
  mutable std::atomic<uint64_t> openSnapshots_{0};

  // Serialises Flush, Close and map growth.
  ThreadMutex mutex_;
  // Held, inside mutex_, while a map is resized or the store's
  // environment replaced or closed, and by GetCounters around its query of
  // the environment; never across a sync, so that a commit which reads the
  // counters does not wait for a flush.
  ThreadMutex mapMutex_ ACQUIRED_AFTER(mutex_);
  // Syncs of Flush begun, whether one runs, and the number of the last one
  // that succeeded: a flush is done once a sync numbered above the count it
  // found on entry has succeeded. Never held across a sync.
  ThreadMutex syncMutex_ ACQUIRED_BEFORE(mapMutex_);
  std::condition_variable syncEnded_;
  uint64_t syncsBegun_ GUARDED_BY(syncMutex_) = 0;
  bool syncing_ GUARDED_BY(syncMutex_) = false;
  uint64_t syncsDone_ GUARDED_BY(syncMutex_) = 0;

  // The backup thread commits and iterates too.
  mutable SpinLock statsLock_;
  mutable KeyStoreStats stats_ GUARDED_BY(statsLock_);

  // The live read transactions, so that closing the environment can end
  // them first: LMDB must not see a transaction outlive its environment.
  mutable SpinLock transactionsLock_;
  mutable LMDBReadTransaction* transactions_ GUARDED_BY(transactionsLock_) = nullptr;
  // The last view ended while nothing else held its transaction (a
  // released snapshot, a lookup's or an iterator's own), kept whole with
  // that transaction reset, so that the next view of any kind is this one
  // renewed: no handle or transaction object is made and freed again, and a
  // renewal keeps the reader slot, where a begin searches the reader table
  // under its mutex and an abort gives the slot back. A reset transaction
  // holds no snapshot, so it keeps no page from reuse, and its renewal reads
  // the newest commit, as a begin does. While it waits it is out of
  // transactions_ and not counted open; its transaction belongs to its
  // generation, and closing the environment aborts it.
  mutable std::unique_ptr<LMDBSnapshotHandle> spare_ GUARDED_BY(transactionsLock_);
};
