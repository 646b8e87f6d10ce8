// The data stores of a kelsum, kept as records of its metadata store: added,
// looked up, listed, removed and re-keyed. Synchronous: each call reads
// through iterators or writes one batch of the given tuple store and
// returns.
//
// Every change is one commit that keeps the records consistent with each
// other: a data store's record and the index from its id to its name are
// written and deleted together, and a re-key replaces the record, indexes the
// new id and records the replaced generation at once. The check that a
// change may be made and its commit run under one lock shared by every
// manager of the process, so two callers racing on one name cannot both
// pass the check (changes by other clients reach the store through the hub
// and are not excluded here).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "Common/FileId/FileId.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Tuple/ConstTuple.h"
#include "FileSystem/ExternalFiles/DataStore.h"

class TupleKeyStore;

/// Nanoseconds since the Unix epoch; SystemClockNow unless a test injects
/// its own.
using ExternalFilesClock = std::function<int64_t()>;

class DataStoresManager {
 public:
  virtual ~DataStoresManager() = default;

  virtual DataStoreInfo Add(const std::string& name, const DataStore& dataStore) const = 0;
  virtual void Remove(const std::string& name) const = 0;
  virtual std::optional<std::string> GetNameById(const boost::uuids::uuid& id) const = 0;
  virtual std::optional<boost::uuids::uuid> GetId(const std::string& name) const = 0;
  virtual std::optional<DataStoreInfo> Get(const std::string& name) const = 0;
  virtual std::vector<DataStoreInfo> List() const = 0;
  virtual std::vector<FileId> GetLinkedFilesById(const DataStoreKeyId& key, std::optional<uint32_t> limit) const = 0;
  virtual ListLinkedFilesResult GetLinkedFilesByName(const std::string& name, uint32_t limit,
                                                     const std::optional<CursorState>& cursor) const = 0;
  virtual DataStoreInfo InitializeRekey(const std::string& name, const std::string& accessKeyId,
                                        const ConstTuple& encryptedSecretKey,
                                        const ConstTuple& adminEncryptedSecretKey) const = 0;
  virtual void AddRekeyEntry(const RekeyEntryKey& key, const std::string& accessKeyId) const = 0;
  virtual void CompleteRekeyEntry(const RekeyEntryKey& key) const = 0;
  virtual std::vector<RekeyEntry> ListRekeyEntries() const = 0;
};

/// Everything but the listings of linked files, which a subclass provides.
/// One owner calls a manager from one thread at a time; the lock above is
/// only about records shared with other managers.
class CommonDataStoresManager : public DataStoresManager {
 public:
  /// The store must outlive the manager.
  explicit CommonDataStoresManager(TupleKeyStore* store, ExternalFilesClock clock = {});

  /// DataStoresException "Cannot add data stores with an empty name",
  /// DataStoreAlreadyExistsException, then the expiration's checks.
  DataStoreInfo Add(const std::string& name, const DataStore& dataStore) const override;
  /// DataStoreNotFoundException; DataStoreHasLinkedFilesException when the
  /// listing finds a linked file. Deletes the record and the index entries
  /// of its current and replaced ids; the re-key entries stay.
  void Remove(const std::string& name) const override;
  std::optional<std::string> GetNameById(const boost::uuids::uuid& id) const override;
  std::optional<boost::uuids::uuid> GetId(const std::string& name) const override;
  std::optional<DataStoreInfo> Get(const std::string& name) const override;
  std::vector<DataStoreInfo> List() const override;
  /// Gives the data store a new id and new credentials; the replaced
  /// generation is recorded as a pending re-key entry and its id keeps
  /// naming the data store.
  DataStoreInfo InitializeRekey(const std::string& name, const std::string& accessKeyId,
                                const ConstTuple& encryptedSecretKey,
                                const ConstTuple& adminEncryptedSecretKey) const override;
  void AddRekeyEntry(const RekeyEntryKey& key, const std::string& accessKeyId) const override;
  /// Marks the entry completed at the clock's time in milliseconds.
  void CompleteRekeyEntry(const RekeyEntryKey& key) const override;
  std::vector<RekeyEntry> ListRekeyEntries() const override;

  /// DataStoresException "urlExpirationMinutes must be at least 4320" or
  /// "urlExpirationMinutes cannot exceed 10080"; std::bad_variant_access for
  /// a valueless variant.
  static void ValidateExpiration(const DataStore& dataStore);

 protected:
  TupleKeyStore& Store() const { return *store_; }

 private:
  struct StoredRecord;
  std::optional<StoredRecord> ReadRecord(const std::string& name) const;
  DataStoreRekeyState RekeyStateOf(const std::string& name) const;
  boost::uuids::uuid DrawId() const REQUIRES(writeMutex_);

  // Serialises the check and the commit of every change of any manager of
  // the process.
  static ThreadMutex writeMutex_;

  TupleKeyStore* store_;
  ExternalFilesClock clock_;
  mutable std::mt19937 engine_ GUARDED_BY(writeMutex_);
  mutable boost::uuids::basic_random_generator<std::mt19937> generator_ GUARDED_BY(writeMutex_);
};

/// The client's manager: it cannot list linked files, so removing a data
/// store fails with NotImplementedException after the existence check.
class ClientDataStoresManager : public CommonDataStoresManager {
 public:
  using CommonDataStoresManager::CommonDataStoresManager;

  /// NotImplementedException "This operation is not implemented.".
  std::vector<FileId> GetLinkedFilesById(const DataStoreKeyId& key, std::optional<uint32_t> limit) const override;
  /// NotImplementedException "This operation is not implemented.".
  ListLinkedFilesResult GetLinkedFilesByName(const std::string& name, uint32_t limit,
                                             const std::optional<CursorState>& cursor) const override;
};

/// The manager of the Python `Connect` object: it lists the files linked to
/// a data store (through the index of single-object files by data-store id,
/// over every generation of the data store), so its Remove really checks.
class PythonDataStoresManager : public CommonDataStoresManager {
 public:
  using CommonDataStoresManager::CommonDataStoresManager;

  /// NotImplementedException "GetLinkedFilesById is not supported on the
  /// client".
  std::vector<FileId> GetLinkedFilesById(const DataStoreKeyId& key, std::optional<uint32_t> limit) const override;
  /// At most `limit` files after the cursor, ordered by generation id, then
  /// file; the cursor is set while more may follow. DataStoreNotFoundException
  /// for an unknown name.
  ListLinkedFilesResult GetLinkedFilesByName(const std::string& name, uint32_t limit,
                                             const std::optional<CursorState>& cursor) const override;
};
