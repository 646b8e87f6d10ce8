// Two or more versioned stores over memory, playing hub and clients, and
// the transfer of changes between them as the synchroniser makes it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "VersionedTestSupport.h"

namespace versioned_test {

inline VersionVector Vector(std::initializer_list<Version> versions) {
  VersionVector vector;
  for (const Version& version : versions) {
    vector.Add(version);
  }
  return vector;
}

inline Tuple K(const std::string& text) { return MakeTuple({TupleElement(text)}); }
inline Tuple V(const std::string& text) { return MakeTuple({TupleElement(text)}); }

/// A versioned store over its own consistent store over memory.
struct Side {
  explicit Side(NodeId node, uint32_t gcType = 1, std::function<void(V3::VersionedKeyStoreParams&)> tune = nullptr)
      : node(node), gcType(gcType), tune(std::move(tune)) {
    Open();
  }

  void Open() {
    V3::VersionedKeyStoreParams params;
    params.store = consistent;
    params.nodeId = node;
    params.gcType = gcType;
    params.gcKeyPattern = MakeTuple({uint8_t{2}, uint8_t{2}});
    if (tune) {
      tune(params);
    }
    store = std::make_unique<V3::VersionedKeyStore>(std::move(params));
    store->Start();
  }

  void Put(const std::string& key, const std::string& value) {
    auto batch = store->CreateWriteBatch();
    batch->Put(K(key), V(value));
    store->Commit(batch);
  }
  void Delete(const std::string& key) {
    auto batch = store->CreateWriteBatch();
    batch->Delete(K(key));
    store->Commit(batch);
  }

  /// The live user keys and values, as texts.
  std::map<std::string, std::string> Live() {
    std::map<std::string, std::string> live;
    auto iterator = store->GetIterator(KeyRangeQuery(TupleRange(), kNoSnapshotId));
    for (; iterator->IsValid(); iterator->MoveNext()) {
      live[iterator->GetKey().ToString()] = iterator->GetValue().ToString();
    }
    return live;
  }

  /// Every record but the checksum record: key text -> value bytes.
  std::map<std::string, std::string> Records() {
    std::map<std::string, std::string> records;
    const Tuple checksumKey = consistent->GetChecksumKey();
    auto iterator = consistent->GetIterator(KeyRange());
    for (; iterator->IsValid(); iterator->MoveNext()) {
      const ConstTuple key(iterator->Key());
      if (ConstTuple::Compare(key, checksumKey, true) != 0) {
        records[key.ToString()] = keystore_test::Text(iterator->Value());
      }
    }
    return records;
  }

  /// The data records and index entries (everything but meta records).
  std::map<std::string, std::string> DataRecords() {
    std::map<std::string, std::string> records;
    Tuple from;
    from.Append(TupleElement(uint8_t{1}));
    auto iterator = consistent->GetIterator(KeyRange(from.GetRange(), MemRange()));
    for (; iterator->IsValid(); iterator->MoveNext()) {
      records[ConstTuple(iterator->Key()).ToString()] = keystore_test::Text(iterator->Value());
    }
    return records;
  }

  /// Stop without flushing and build a new store over the same data, as
  /// after a crash of the process.
  void Restart() {
    store->Stop(false);
    Open();
  }

  NodeId node;
  uint32_t gcType;
  std::function<void(V3::VersionedKeyStoreParams&)> tune;
  std::shared_ptr<MemKeyStore> mem = std::make_shared<MemKeyStore>(std::make_shared<TupleComparator>());
  std::shared_ptr<V3::ConsistentKeyStore> consistent = std::make_shared<V3::ConsistentKeyStore>(
      V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(mem), true, NodeInfo()));
  std::unique_ptr<V3::VersionedKeyStore> store;
};

/// Moves what `from` has that `to` lacks (by `to`'s knowledge `known`),
/// as the synchroniser does; returns the changes applied.
inline uint64_t Transfer(Side& from, Side& to, VersionVector& known) {
  VersionVector end;
  VersionVector gcTime;
  auto updates = from.store->FetchUpdates(known, end, 0, gcTime, V3::FetchUpdatesOptions());
  return to.store->ApplyUpdates(*updates, known, end);
}

/// Records handed over as owned copies.
class Records : public V3::RawKeyStoreIterator {
 public:
  void Add(const Tuple& key, const Tuple& value) { pairs_.emplace_back(key, value); }
  void Add(const std::string& rawKey, const Tuple& value) { raw_.emplace_back(rawKey, value); }
  bool IsValid() override { return position_ < Size(); }
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  ConstTuple GetKey() const override {
    return position_ < pairs_.size() ? ConstTuple(pairs_[position_].first)
                                     : ConstTuple(raw_[position_ - pairs_.size()].first);
  }
  ConstTuple GetValue() const override {
    return position_ < pairs_.size() ? ConstTuple(pairs_[position_].second)
                                     : ConstTuple(raw_[position_ - pairs_.size()].second);
  }
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override { ++position_; }

 private:
  size_t Size() const { return pairs_.size() + raw_.size(); }
  std::vector<std::pair<Tuple, Tuple>> pairs_;
  std::vector<std::pair<std::string, Tuple>> raw_;
  size_t position_ = 0;
};

}  // namespace versioned_test
