// What the snapshot tests share: a metadata store over a real LMDB file in a
// temporary directory, which can be closed and opened again over the same
// file, and tuple builders in the fixed-size form the stores write.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Common/Logging/Logger.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/ConstBoxedValue.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStore/MetaStoreProcedure.h"
#include "MetaStore/MetaStore/MetaStoreView.h"
#include "TempDir.h"

namespace SnapshotTest {

inline Tuple Fixed(std::initializer_list<TupleElement> elements) {
  Tuple tuple;
  for (const TupleElement& element : elements) {
    tuple.Append(element);
  }
  return tuple;
}

/// A one-string plain key or value.
inline Tuple S(const std::string& text) { return Fixed({TupleElement(text)}); }

/// The stages every chain has above the adapter, bottom first: the index,
/// view and procedure stages, as the builders order them.
inline void AddCoreStages(MetaStore& store, const Logger& parent) {
  store.AddStage(std::make_shared<MetaStoreIndex>(parent));
  store.AddStage(std::make_shared<MetaStoreView>(parent));
  store.AddStage(std::make_shared<MetaStoreProcedure>(parent));
}

/// A metadata store on an LMDB file that outlives the store: Reopen builds a
/// new store (with the same stages, made again by `addStages`) over the same
/// file.
class LmdbMetaStore {
 public:
  /// Adds the stages above the adapter, bottom first.
  using StageAdder = std::function<void(MetaStore&, const Logger&)>;

  explicit LmdbMetaStore(StageAdder addStages = nullptr) : addStages_(std::move(addStages)) { Open(); }
  ~LmdbMetaStore() { Close(); }

  void Open() {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb_;
    store_ = std::make_unique<MetaStore>(params);
    store_->AddStage(std::make_shared<MetaStoreAdapter>(parent_, lmdb_, 0));
    if (addStages_) {
      addStages_(*store_, parent_);
    }
    store_->LinkStages();
  }
  void Close() {
    store_.reset();
    lmdb_.reset();
  }
  void Reopen() {
    Close();
    Open();
  }

  MetaStore& Store() { return *store_; }
  LMDBStore& Lmdb() { return *lmdb_; }
  const Logger& Parent() const { return parent_; }

  /// Stores the entry straight into LMDB, under the stages.
  void StoreRaw(const ConstBoxedKey& key, const ConstBoxedValue& value) {
    lmdb_->Put(key.GetBoxedTuple().GetRange(), value.GetBoxedTuple().GetRange());
  }

  /// Every stored entry of the index, in key order.
  std::vector<BoxedKeyValue> StoredIndex(uint8_t index) {
    std::vector<BoxedKeyValue> entries;
    for (auto it = lmdb_->GetIterator(KeyRange(), nullptr); it->IsValid(); it->MoveNext()) {
      BoxedKeyValue entry{ConstTuple(it->Key()), ConstTuple(it->Value())};
      if (entry.GetIndexId() == index) {
        entries.push_back(std::move(entry));
      }
    }
    return entries;
  }

  /// Every stored entry, raw, in key order: (boxed key text, boxed value).
  std::vector<std::pair<std::string, std::string>> RawEntries() {
    std::vector<std::pair<std::string, std::string>> entries;
    for (auto it = lmdb_->GetIterator(KeyRange(), nullptr); it->IsValid(); it->MoveNext()) {
      entries.emplace_back(ConstTuple(it->Key()).ToString(), ConstTuple(it->Value()).ToString());
    }
    return entries;
  }

 private:
  TempDir dir_;
  Logger parent_{"MetaStore"};
  StageAdder addStages_;
  std::shared_ptr<LMDBStore> lmdb_;
  std::unique_ptr<MetaStore> store_;
};

}  // namespace SnapshotTest
