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
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "TempDir.h"

namespace SnapshotTest {

inline Tuple Fixed(std::initializer_list<TupleElement> elements) {
  Tuple tuple;
  for (const TupleElement& element : elements) tuple.Append(element);
  return tuple;
}

/// A one-string plain key or value.
inline Tuple S(const std::string& text) { return Fixed({TupleElement(text)}); }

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
    if (addStages_) addStages_(*store_, parent_);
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
