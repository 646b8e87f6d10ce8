// Helpers of the lock-manager tests: small tuple keys, intervals, a store
// that counts and can refuse what reaches it, a tuple store over a real LMDB
// environment, and the trace level of the lock managers' logger.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <boost/filesystem/path.hpp>

#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyRangeLocking/LockedInterval.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/Common/TupleStoreAdapters.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/MemKeyStore/TupleMemKeyStore.h"

namespace lock_test {

using KeyRangeLocking::LockedInterval;
using KeyRangeLocking::LockOwner;
using KeyRangeLocking::LockType;

inline Tuple Key(uint32_t n) {
  Tuple tuple;
  tuple.Append(TupleElement(n));
  return tuple;
}

/// The interval [Key(first), Key(last)] of the owner.
inline LockedInterval Interval(LockOwner owner, uint32_t first, uint32_t last, uint64_t lockTime = 0) {
  return LockedInterval(owner, Key(first), Key(last), lockTime);
}

inline KeyRangeQuery Everything() { return KeyRangeQuery(TupleRange(), kNoSnapshotId); }

/// Every (key, value) of a store as tuple texts, in key order.
inline std::vector<std::pair<std::string, std::string>> Records(const TupleKeyStore& store) {
  std::vector<std::pair<std::string, std::string>> records;
  for (auto it = store.GetIterator(Everything()); it->IsValid(); it->MoveNext()) {
    records.emplace_back(it->GetKey().ToString(), it->GetValue().ToString());
  }
  return records;
}

/// An in-memory store that counts the puts, deletes and commits that reach
/// it; its commits can be made to fail like a store on a full disk.
class CountingStore : public TupleKeyStore {
 public:
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override { return store_.CreateWriteBatch(); }
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override {
    if (failCommits) {
      ORVIK_THROW(NotEnoughDiskSpaceException("No space left on device"));
    }
    ++commits;
    batch->Visit([this](KeyStoreOperation operation, const ConstTuple&, const ConstTuple&) {
      ++(operation == KeyStoreOperation::Put ? puts : deletes);
    });
    store_.Commit(std::move(batch));
  }
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    ++reads;
    return store_.GetIterator(query);
  }
  void Flush() override {}

  int commits = 0;
  int puts = 0;
  int deletes = 0;
  mutable int reads = 0;
  bool failCommits = false;

 private:
  TupleMemKeyStore store_;
};

/// A tuple store over a real LMDB environment in `directory`, ordered by the
/// tuple order.
class LmdbTupleStore : public TupleKeyStore {
 public:
  explicit LmdbTupleStore(const boost::filesystem::path& directory)
      : lmdb_(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr) {
    lmdb_.Open(directory, PersistentKeyStore::ResourcePolicy::Keep);
  }
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override {
    return std::make_shared<WriteBatchAdapter>(const_cast<LMDBStore&>(lmdb_).CreateWriteBatch());
  }
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override {
    lmdb_.CommitWrites(std::dynamic_pointer_cast<WriteBatchAdapter>(batch)->GetByteBatch());
  }
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    return std::make_unique<KeyStoreIteratorAdapter>(const_cast<LMDBStore&>(lmdb_).GetIterator(query, nullptr));
  }
  void Flush() override { lmdb_.Flush(); }
  LMDBStore& Lmdb() { return lmdb_; }

 private:
  LMDBStore lmdb_;
};

/// Sets a library logger's level for one test and restores it afterwards.
class ScopedLoggerLevel {
 public:
  ScopedLoggerLevel(const std::string& name, int level)
      : logger_(Poco::Logger::get(name)), saved_(logger_.getLevel()) {
    logger_.setLevel(level);
  }
  ~ScopedLoggerLevel() { logger_.setLevel(saved_); }
  ScopedLoggerLevel(const ScopedLoggerLevel&) = delete;
  ScopedLoggerLevel& operator=(const ScopedLoggerLevel&) = delete;

 private:
  Poco::Logger& logger_;
  int saved_;
};

}  // namespace lock_test
