// A real LMDB store for the tests of the persistent adapter and its raw
// iterators, seen through a forwarding store that counts the calls the
// adapter makes and can replace the statistics it reports.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Common/Logging/Logger.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/Common/TerminatingKeyStore.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "TempDir.h"
#include "BoxedTestSupport.h"

namespace MetaStoreTest {

/// Forwards every call to the LMDB store and counts those the adapter is
/// expected to make.
class CountingKeyStore final : public TerminatingKeyStore {
 public:
  explicit CountingKeyStore(std::shared_ptr<KeyStore> store) : TerminatingKeyStore(nullptr, std::move(store)) {}

  std::unique_ptr<SnapshotHandle> CreateSnapshot() override {
    ++snapshotsCreated;
    return TerminatingKeyStore::CreateSnapshot();
  }
  void ReleaseSnapshot(std::unique_ptr<SnapshotHandle> handle) override {
    ++snapshotsReleased;
    TerminatingKeyStore::ReleaseSnapshot(std::move(handle));
  }
  std::shared_ptr<WriteBatch> CreateWriteBatch() override {
    ++batchesCreated;
    return TerminatingKeyStore::CreateWriteBatch();
  }
  void CommitWrites(std::shared_ptr<WriteBatch> batch) override {
    ++batchesCommitted;
    lastBatchSize = batch->GetSize();
    TerminatingKeyStore::CommitWrites(std::move(batch));
  }
  void Flush() override {
    ++flushes;
    TerminatingKeyStore::Flush();
  }
  void Quiesce() override {
    ++quiesces;
    TerminatingKeyStore::Quiesce();
  }
  void Reconfigure(const Config::SettingList& settings) override {
    ++reconfigures;
    TerminatingKeyStore::Reconfigure(settings);
  }
  KeyStoreStats GetCounters() override { return counters ? *counters : TerminatingKeyStore::GetCounters(); }

  int snapshotsCreated = 0;
  int snapshotsReleased = 0;
  int batchesCreated = 0;
  int batchesCommitted = 0;
  size_t lastBatchSize = 0;
  int flushes = 0;
  int quiesces = 0;
  int reconfigures = 0;
  /// When set, reported instead of the store's own counters.
  std::optional<KeyStoreStats> counters;
};

/// The whole key space, byte for byte.
using KeySpace = std::map<std::string, std::string>;

inline std::unique_ptr<LMDBStore> OpenLmdb(const boost::filesystem::path& directory,
                                           PersistentKeyStore::ResourcePolicy policy) {
  auto store =
      std::make_unique<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  store->Open(directory, policy);
  return store;
}

inline KeySpace ReadKeySpace(KeyStore& store) {
  KeySpace space;
  for (auto iterator = store.GetIterator(KeyRange(), nullptr); iterator->IsValid(); iterator->MoveNext()) {
    space.emplace(std::string(iterator->Key().Data(), iterator->Key().Size()),
                  std::string(iterator->Value().Data(), iterator->Value().Size()));
  }
  return space;
}

inline std::string BytesOf(const ConstTuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }

inline BoxedKey AppKey(const std::string& key) { return BoxedKey(BoxedIndex::App, MetaStoreCommonTest::T(key)); }

/// A value with sTime, mTime and deletion state, each only when given.
inline BoxedValue Value(const std::string& plain, std::optional<Version> sTime = std::nullopt,
                        std::optional<uint8_t> state = std::nullopt) {
  BoxedValue value(MetaStoreCommonTest::T(plain));
  if (sTime) {
    value.SetSecondElement(*sTime);
  }
  if (state) {
    value.SetFourthElementByte(*state);
  }
  return value;
}

/// A fresh LMDB store in a temporary directory, with the counting store in
/// front of it.
struct LmdbStoreFixture {
  TempDir dir;
  Logger parent{"MetaStore"};
  std::shared_ptr<LMDBStore> lmdb{OpenLmdb(dir.Path() / "db", PersistentKeyStore::ResourcePolicy::Recreate)};
  std::shared_ptr<CountingKeyStore> store{std::make_shared<CountingKeyStore>(lmdb)};

  /// Stores the entry straight into LMDB, bypassing the adapter.
  void Store(const ConstBoxedKey& key, const ConstBoxedValue& value) {
    lmdb->Put(key.GetBoxedTuple().GetRange(), value.GetBoxedTuple().GetRange());
  }
  void StoreRaw(const std::string& key, const std::string& value) {
    lmdb->Put(MemRange(key.data(), key.size()), MemRange(value.data(), value.size()));
  }
};

}  // namespace MetaStoreTest
