// Fixtures of the versioned key store tests: a consistent store over the
// in-memory store in tuple order, record builders and a dump of the records.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"
#include "KeyStoreTestSupport.h"

namespace versioned_test {

using keystore_test::MakeTuple;

inline std::string Text(const Tuple& tuple) { return tuple.ToString(); }

/// A consistent store (with checksum) over a fresh in-memory store.
struct MemConsistentStore {
  std::shared_ptr<MemKeyStore> mem = std::make_shared<MemKeyStore>(std::make_shared<TupleComparator>());
  V3::ConsistentKeyStore store{V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(mem), true, NodeInfo())};

  /// Every record but the checksum record: key text -> value bytes.
  std::map<std::string, std::string> Records() {
    std::map<std::string, std::string> records;
    const Tuple checksumKey = store.GetChecksumKey();
    auto iterator = store.GetIterator(KeyRange());
    for (; iterator->IsValid(); iterator->MoveNext()) {
      const ConstTuple key(iterator->Key());
      if (keystore_test::Text(iterator->Key()) == std::string(checksumKey.Data(), checksumKey.DataSize())) {
        continue;
      }
      records[key.ToString()] = keystore_test::Text(iterator->Value());
    }
    return records;
  }

  /// Stores a data record and its index entry as the versioned store would.
  void StoreRecord(V3::RecordKind kind, const Tuple& userKey, const Version& commit, const Version& creation,
                   const Tuple& value = Tuple()) {
    auto batch = store.CreateWriteBatch();
    const Tuple key = V3::MakeDataKey(kind, userKey, commit, creation);
    batch->Put(key.GetRange(), kind == V3::RecordKind::Value ? value.GetRange() : MemRange(), std::nullopt);
    const Tuple index = V3::MakeIndexKey(commit, userKey, creation);
    const char op = kind == V3::RecordKind::Value ? 1 : 2;
    batch->Put(index.GetRange(), MemRange(&op, 1), std::nullopt);
    store.CommitWrites(batch);
  }

  bool ChecksumMatches() { return store.GetChecksum() == store.CalculateActualChecksum(); }
};

inline std::string Byte(char op) { return std::string(1, op); }

}  // namespace versioned_test
