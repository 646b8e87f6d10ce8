/*
 * Keeps data stores as records in a tuple store and turns each call into reads or one write batch.
 * A name leads to a record holding the current id and settings, an index leads from an id back to
 * the name, and re-key entries remember the ids a name had before. Add, Remove and InitializeRekey
 * take the shared lock, look at the record again under it and then commit, so their checks hold
 * when the batch is written. Remove depends on the linked-file listing a subclass supplies, and
 * the Python one walks the current and replaced ids page by page.
 */
#include "FileSystem/ExternalFiles/DataStoresManager.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <variant>

#include <boost/uuid/uuid_io.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "FileSystem/ExternalFiles/ExternalFileRecords.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/KvHelpers/KvParse.h"

namespace {

// 4320 minutes are 3 days and 10080 are 7 days, the longest lifetime S3 accepts for a presigned
// URL.
constexpr uint32_t kMinExpirationMinutes = 4320;
constexpr uint32_t kMaxExpirationMinutes = 10080;

using ExternalFileRecords::Scan;

// The value stored under exactly `key`, if any.
std::optional<Tuple> ReadOne(const TupleKeyStore& store, const Tuple& key) {
  // The key is both ends of the range, so at most the one record is found. The range refers to the
  // key's bytes, which therefore have to live as long as the iterator; both end with this call.
  auto iterator = store.GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
  if (!iterator->IsValid()) {
    return std::nullopt;
  }
  // Made a Tuple of its own because the iterator it comes from ends with this function.
  return Tuple(iterator->GetValue());
}

// Runs once per manager, in the constructor; later ids come from the engine alone.
uint32_t SeedFromDevice() {
  std::random_device device("default");
  return device();
}

}  // namespace

ThreadMutex CommonDataStoresManager::writeMutex_;

// What one read of a data store's value yields. Id and settings come from the same bytes, so they
// belong to the same generation.
struct CommonDataStoresManager::StoredRecord {
  boost::uuids::uuid id;
  DataStore dataStore;
};

// An empty clock is replaced here, so clock_ can be called without a check. The generator keeps a
// reference to the engine, so engine_ has to stay declared before generator_.
CommonDataStoresManager::CommonDataStoresManager(TupleKeyStore* store, ExternalFilesClock clock)
    : store_(store),
      clock_(clock ? std::move(clock) : ExternalFilesClock(&SystemClockNow)),
      engine_(SeedFromDevice()),
      generator_(engine_) {}

// Drawing advances the engine even though the method is const, which is why the caller must hold
// the lock.
boost::uuids::uuid CommonDataStoresManager::DrawId() const { return generator_(); }

std::optional<CommonDataStoresManager::StoredRecord> CommonDataStoresManager::ReadRecord(
    const std::string& name) const {
  const std::optional<Tuple> value = ReadOne(*store_, ExternalFileRecords::DataStoreKey(name));
  if (!value) {
    return std::nullopt;
  }
  return StoredRecord{ExternalFileRecords::IdOfDataStoreValue(*value),
                      ExternalFileRecords::ParseDataStoreValue(*value)};
}

// One pending entry is enough: with values starting 1700000000000 and 0 under the name, the second
// makes the state InProgress. A name without entries gives NoRekey.
DataStoreRekeyState CommonDataStoresManager::RekeyStateOf(const std::string& name) const {
  for (auto it = Scan(*store_, ExternalFileRecords::RekeyRangeOf(name)); it->IsValid(); it->MoveNext()) {
    if (ExternalFileRecords::FirstInt64(it->GetValue()) == 0) {
      return DataStoreRekeyState::InProgress;
    }
  }
  return DataStoreRekeyState::NoRekey;
}

DataStoreInfo CommonDataStoresManager::Add(const std::string& name, const DataStore& dataStore) const {
  if (name.empty()) {
    ORVIK_THROW(DataStoresException("Cannot add data stores with an empty name"));
  }
  const ThreadMutexLock lock(writeMutex_);
  // Has to run under the lock: checked earlier, two callers could both find the name free and the
  // later commit would replace the first one's record.
  if (GetId(name)) {
    ORVIK_THROW(DataStoreAlreadyExistsException("Data store with name " + name + " already exists"));
  }
  ValidateExpiration(dataStore);
  const boost::uuids::uuid id = DrawId();
  auto batch = store_->CreateWriteBatch();
  batch->Put(ExternalFileRecords::DataStoreKey(name), ExternalFileRecords::DataStoreValue(id, dataStore));
  batch->Put(ExternalFileRecords::IdIndexKey(id), ExternalFileRecords::IdIndexValue(name));
  store_->Commit(batch);
  return DataStoreInfo{name, id, DataStoreRekeyState::NoRekey, dataStore};
}

void CommonDataStoresManager::Remove(const std::string& name) const {
  // This id is the generation the listing below speaks for; it is compared again under the lock.
  const std::optional<boost::uuids::uuid> found = GetId(name);
  if (!found) {
    ORVIK_THROW(DataStoreNotFoundException("Data store with name " + name + " does not exist"));
  }
  // The listing is the subclass's and may take its time: it runs before the
  // lock, and the commit below goes ahead only for the generation it saw.
  if (!GetLinkedFilesByName(name, 1, std::nullopt).files.empty()) {
    ORVIK_THROW(DataStoreHasLinkedFilesException("Cannot remove data store with associated files"));
  }
  const ThreadMutexLock lock(writeMutex_);
  // Another manager may have acted during the listing. If the id was A and a re-key made it B,
  // deleting now would drop a generation the listing did not cover, so the removal stops and
  // nothing is written.
  const std::optional<boost::uuids::uuid> current = GetId(name);
  if (!current) {
    ORVIK_THROW(DataStoreNotFoundException("Data store with name " + name + " does not exist"));
  }
  if (*current != *found) {
    ORVIK_THROW(DataStoresException("Data store with name " + name + " changed while it was being removed"));
  }
  auto batch = store_->CreateWriteBatch();
  batch->Delete(ExternalFileRecords::DataStoreKey(name));
  batch->Delete(ExternalFileRecords::IdIndexKey(*current));
  // The generations a re-key replaced named this data store too.
  for (auto it = Scan(*store_, ExternalFileRecords::RekeyRangeOf(name)); it->IsValid(); it->MoveNext()) {
    const boost::uuids::uuid replaced = ExternalFileRecords::ParseRekeyKey(it->GetKey()).first;
    const std::optional<Tuple> indexed = ReadOne(*store_, ExternalFileRecords::IdIndexKey(replaced));
    // A re-key entry does not prove that its id still names this data store: entries outlive an
    // earlier Remove, and AddRekeyEntry writes one without touching the index. Only an index entry
    // that exists and holds this name is deleted.
    if (indexed && ExternalFileRecords::FirstText(*indexed) == name) {
      batch->Delete(ExternalFileRecords::IdIndexKey(replaced));
    }
  }
  store_->Commit(batch);
}

// Reads the index alone, so an id replaced by a re-key still gives the name while GetId returns
// the newer id.
std::optional<std::string> CommonDataStoresManager::GetNameById(const boost::uuids::uuid& id) const {
  const std::optional<Tuple> value = ReadOne(*store_, ExternalFileRecords::IdIndexKey(id));
  if (!value) {
    return std::nullopt;
  }
  return ExternalFileRecords::FirstText(*value);
}

// Takes only the id from the value and does not look at the kind. A record of a kind this code
// cannot parse thus still counts as existing for Add, while Get raises NotImplementedException for
// it.
std::optional<boost::uuids::uuid> CommonDataStoresManager::GetId(const std::string& name) const {
  const std::optional<Tuple> value = ReadOne(*store_, ExternalFileRecords::DataStoreKey(name));
  if (!value) {
    return std::nullopt;
  }
  return ExternalFileRecords::IdOfDataStoreValue(*value);
}

std::optional<DataStoreInfo> CommonDataStoresManager::Get(const std::string& name) const {
  std::optional<StoredRecord> record = ReadRecord(name);
  if (!record) {
    return std::nullopt;
  }
  return DataStoreInfo{name, record->id, RekeyStateOf(name), std::move(record->dataStore)};
}

std::vector<DataStoreInfo> CommonDataStoresManager::List() const {
  // Read once before the loop, so the store is not scanned for re-key entries again for each data
  // store.
  const std::vector<RekeyEntry> entries = ListRekeyEntries();
  std::vector<DataStoreInfo> result;
  for (auto it = Scan(*store_, ExternalFileRecords::KindRange(ExternalFileRecords::kDataStoreKind)); it->IsValid();
       it->MoveNext()) {
    DataStoreInfo info;
    info.name = ExternalFileRecords::NameOfDataStoreKey(it->GetKey());
    const ConstTuple value = it->GetValue();
    // A record that cannot be parsed ends the whole listing with its exception; no partial result
    // is returned.
    info.dataStore = ExternalFileRecords::ParseDataStoreValue(value);
    info.id = ExternalFileRecords::IdOfDataStoreValue(value);
    for (const RekeyEntry& entry : entries) {
      if (entry.completedAtMs == 0 && entry.name == info.name) {
        info.rekeyState = DataStoreRekeyState::InProgress;
        break;
      }
    }
    result.push_back(std::move(info));
  }
  return result;
}

// Only the credentials and the id change; bucket, endpoint and expiration are carried over.
// Re-keying generation A with access key K1 to K2 leaves a record with new id B and K2, index
// entries for both A and B, and a pending entry for A that holds K1. An earlier re-key still
// pending does not prevent another.
DataStoreInfo CommonDataStoresManager::InitializeRekey(const std::string& name, const std::string& accessKeyId,
                                                       const ConstTuple& encryptedSecretKey,
                                                       const ConstTuple& adminEncryptedSecretKey) const {
  const ThreadMutexLock lock(writeMutex_);
  std::optional<StoredRecord> record = ReadRecord(name);
  if (!record) {
    ORVIK_THROW(DataStoreNotFoundException("Data store with name " + name + " does not exist"));
  }
  auto* stored = std::get_if<S3DataStore>(&record->dataStore);
  if (stored == nullptr) {
    ORVIK_THROW(DataStoresException("Unsupported data store type with name " + name));
  }
  S3DataStore renewed = *stored;
  // Copied before the next line overwrites it, because the pending entry has to name the replaced
  // access key.
  const std::string replacedKeyId = renewed.accessKeyId;
  renewed.accessKeyId = accessKeyId;
  renewed.encryptedSecretKey = Tuple(encryptedSecretKey);
  renewed.adminEncryptedSecretKey = Tuple(adminEncryptedSecretKey);
  const DataStore dataStore = renewed;
  const boost::uuids::uuid id = DrawId();
  auto batch = store_->CreateWriteBatch();
  batch->Delete(ExternalFileRecords::DataStoreKey(name));
  batch->Put(ExternalFileRecords::DataStoreKey(name), ExternalFileRecords::DataStoreValue(id, dataStore));
  batch->Put(ExternalFileRecords::IdIndexKey(id), ExternalFileRecords::IdIndexValue(name));
  batch->Put(ExternalFileRecords::RekeyKey(name, record->id), ExternalFileRecords::PendingRekeyValue(replacedKeyId));
  store_->Commit(batch);
  return DataStoreInfo{name, id, DataStoreRekeyState::InProgress, dataStore};
}

// Writes the entry as given, without looking whether the data store or the id exists. Over a
// completed entry it makes the entry pending again.
void CommonDataStoresManager::AddRekeyEntry(const RekeyEntryKey& key, const std::string& accessKeyId) const {
  auto batch = store_->CreateWriteBatch();
  batch->Put(ExternalFileRecords::RekeyKey(key.name, key.id), ExternalFileRecords::PendingRekeyValue(accessKeyId));
  store_->Commit(batch);
}

void CommonDataStoresManager::CompleteRekeyEntry(const RekeyEntryKey& key) const {
  auto batch = store_->CreateWriteBatch();
  // The clock gives nanoseconds: 1700000000123456789 becomes 1700000000123. An injected clock must
  // return at least 1000000, since a result of 0 is read as pending. The new value no longer holds
  // the access key id.
  batch->Put(ExternalFileRecords::RekeyKey(key.name, key.id),
             ExternalFileRecords::CompletedRekeyValue(clock_() / 1000000));
  store_->Commit(batch);
}

std::vector<RekeyEntry> CommonDataStoresManager::ListRekeyEntries() const {
  std::vector<RekeyEntry> entries;
  for (auto it = Scan(*store_, ExternalFileRecords::KindRange(ExternalFileRecords::kRekeyKind)); it->IsValid();
       it->MoveNext()) {
    auto [id, name] = ExternalFileRecords::ParseRekeyKey(it->GetKey());
    entries.push_back(RekeyEntry{id, std::move(name), ExternalFileRecords::FirstInt64(it->GetValue())});
  }
  return entries;
}

// Both limits are allowed values: 4320 and 10080 pass, 4319 and 10081 throw.
void CommonDataStoresManager::ValidateExpiration(const DataStore& dataStore) {
  std::visit(
      [](const S3DataStore& s3) {
        if (s3.urlExpirationMinutes < kMinExpirationMinutes) {
          ORVIK_THROW(
              DataStoresException("urlExpirationMinutes must be at least " + std::to_string(kMinExpirationMinutes)));
        }
        if (s3.urlExpirationMinutes > kMaxExpirationMinutes) {
          ORVIK_THROW(
              DataStoresException("urlExpirationMinutes cannot exceed " + std::to_string(kMaxExpirationMinutes)));
        }
      },
      dataStore);
}

std::vector<FileId> ClientDataStoresManager::GetLinkedFilesById(const DataStoreKeyId&,
                                                                std::optional<uint32_t>) const {
  ORVIK_THROW(NotImplementedException("This operation is not implemented."));
}

ListLinkedFilesResult ClientDataStoresManager::GetLinkedFilesByName(const std::string&, uint32_t,
                                                                    const std::optional<CursorState>&) const {
  ORVIK_THROW(NotImplementedException("This operation is not implemented."));
}

std::vector<FileId> PythonDataStoresManager::GetLinkedFilesById(const DataStoreKeyId&,
                                                                std::optional<uint32_t>) const {
  ORVIK_THROW(NotImplementedException("GetLinkedFilesById is not supported on the client"));
}

// Pages through the files of all generations in one fixed order. With generations A < B, files f1
// and f2 under A, f3 under B and a limit of 2, the first call returns f1 and f2 with a cursor at
// f2; the second resumes in A, skips f2, returns f3 and clears the cursor.
ListLinkedFilesResult PythonDataStoresManager::GetLinkedFilesByName(const std::string& name, uint32_t limit,
                                                                    const std::optional<CursorState>& cursor) const {
  const std::optional<boost::uuids::uuid> current = GetId(name);
  if (!current) {
    ORVIK_THROW(DataStoreNotFoundException("Data store with name " + name + " does not exist"));
  }
  // Files linked before a re-key stay indexed under the id of that time, so the replaced ids are
  // searched too.
  std::vector<boost::uuids::uuid> generations = {*current};
  for (auto it = Scan(Store(), ExternalFileRecords::RekeyRangeOf(name)); it->IsValid(); it->MoveNext()) {
    generations.push_back(ExternalFileRecords::ParseRekeyKey(it->GetKey()).first);
  }
  // The cursor works only if successive calls visit the ids in the same order, the one the
  // comparison with cursorId uses. Duplicates, possible when an entry names the current id, would
  // list files twice.
  std::sort(generations.begin(), generations.end());
  generations.erase(std::unique(generations.begin(), generations.end()), generations.end());

  std::optional<boost::uuids::uuid> cursorId;
  if (cursor) {
    ORVIK_KV_PARSE_CHECK(cursor->lastKey.IsValid(), "PythonDataStoresManager::GetLinkedFilesByName",
                         "!cursor.IsValid()");
    cursorId = KvElementAt(cursor->lastKey, 2).GetUuid();
  }
  ListLinkedFilesResult result;
  for (const boost::uuids::uuid& id : generations) {
    if (cursorId && id < *cursorId) {
      continue;
    }
    MutableBufferPair range = ExternalFileRecords::LinkedFilesRangeOf(id);
    const bool resume = cursorId && id == *cursorId;
    if (resume) {
      // Only the start moves; the end stays that of this generation.
      range.first = MutableBuffer(cursor->lastKey.GetRange());
    }
    for (auto it = Scan(Store(), std::move(range)); it->IsValid(); it->MoveNext()) {
      const ConstTuple key = it->GetKey();
      // The key is compared instead of skipping the first result blindly: if the cursor's record
      // was deleted meanwhile, the scan starts at a file not yet returned. Comparing the sizes
      // first keeps memcmp within both keys.
      if (resume && key.DataSize() == cursor->lastKey.DataSize() &&
          std::memcmp(key.GetRange().Data(), cursor->lastKey.GetRange().Data(), key.DataSize()) == 0) {
        continue;
      }
      // Tested before adding, so a full page returns early only once a further file has been seen.
      if (result.files.size() >= limit) {
        return result;
      }
      result.files.emplace_back(KvElementAt(key, 3).GetVersion());
      result.cursor = CursorState{Tuple(key)};
    }
  }
  // The scan reached the end, so even a page filled exactly to the limit carries no cursor.
  result.cursor.reset();
  return result;
}
