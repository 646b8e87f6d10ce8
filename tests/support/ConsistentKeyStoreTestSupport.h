// Fixtures of the consistent key store tests: stores over real LMDB files and
// over the in-memory store, a recording corruption callback, and a fault seam
// whose write batches fail a chosen put.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStoreTestSupport.h"

namespace consistent_test {

using keystore_test::Bytes;
using keystore_test::TupleBytes;

/// Every corruption report of one store's life.
struct Reports {
  std::vector<std::pair<KeyStoreCorruptionError, std::string>> calls;

  V3::CorruptionCallback Callback() {
    return [this](KeyStoreCorruptionError kind, const std::string& message) { calls.emplace_back(kind, message); };
  }
};

inline NodeInfo NodeOfVersion(uint8_t major, uint8_t minor, uint32_t build) {
  NodeInfo node;
  node.version = ExecutableVersion::SemVer(major, minor, build);
  return node;
}

inline std::shared_ptr<LMDBStore> OpenLmdb(const boost::filesystem::path& path, bool* created = nullptr) {
  auto store =
      std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  const auto result = store->Open(path, PersistentKeyStore::ResourcePolicy::Keep);
  if (created != nullptr) {
    *created = result == PersistentKeyStore::OpenResult::Created;
  }
  return store;
}

/// The checksum of a raw scan, leaving out the record key.
inline Digest RawChecksum(KeyStore& store, const std::string& recordKey) {
  Digest sum{};
  auto iterator = store.GetIterator(KeyRange(), nullptr);
  for (; iterator->IsValid(); iterator->MoveNext()) {
    if (keystore_test::Text(iterator->Key()) == recordKey) {
      continue;
    }
    XorDigestInto(iterator->Key(), sum);
    XorDigestInto(iterator->Value(), sum);
  }
  return sum;
}

/// Every (key, value) of the store but the record.
inline std::map<std::string, std::string> Content(KeyStore& store, const std::string& recordKey) {
  std::map<std::string, std::string> content;
  auto iterator = store.GetIterator(KeyRange(), nullptr);
  for (; iterator->IsValid(); iterator->MoveNext()) {
    const std::string key = keystore_test::Text(iterator->Key());
    if (key != recordKey) {
      content[key] = keystore_test::Text(iterator->Value());
    }
  }
  return content;
}

/// The record key for prefix 0.
inline std::string RecordKey() { return TupleBytes({uint8_t{0}, uint8_t{0}}); }

/// A user key (1, text) in tuple encoding.
inline std::string Key(const std::string& text) { return TupleBytes({uint8_t{1}, TupleElement(text)}); }

/// A value (text) in tuple encoding.
inline std::string Value(const std::string& text) { return TupleBytes({TupleElement(text)}); }

/// An in-memory store whose batches throw on the put of one chosen key.
class FaultyMemStore : public MemKeyStore {
 public:
  FaultyMemStore() : MemKeyStore(std::make_shared<TupleComparator>()) {}

  std::string poisonKey;

  std::shared_ptr<WriteBatch> CreateWriteBatch() override {
    return std::make_shared<Batch>(MemKeyStore::CreateWriteBatch(), this);
  }
  void CommitWrites(std::shared_ptr<WriteBatch> batch) override {
    MemKeyStore::CommitWrites(dynamic_cast<Batch&>(*batch).inner);
  }

 private:
  struct Batch : WriteBatch {
    Batch(std::shared_ptr<WriteBatch> batch, FaultyMemStore* owner) : inner(std::move(batch)), store(owner) {}
    void Put(MemRange key, MemRange value) override {
      if (keystore_test::Text(key) == store->poisonKey) {
        throw std::runtime_error("injected put failure");
      }
      inner->Put(key, value);
    }
    void Delete(MemRange key) override { inner->Delete(key); }
    void Visit(const Visitor& visitor) override { inner->Visit(visitor); }
    size_t GetSize() override { return inner->GetSize(); }

    std::shared_ptr<WriteBatch> inner;
    FaultyMemStore* store;
  };
};

}  // namespace consistent_test
