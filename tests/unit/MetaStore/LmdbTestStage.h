// A bottom stage for hand-assembled chains whose commits must land in a real
// LMDB file: it records each key's stored value as the entry's previous
// value in the prepare pass and writes every set of the commit pass in one
// write batch. Reads of the whole key space are for comparing before and
// after. It stands where the persistent adapter sits in the built chains.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Tuple/ConstTuple.h"
#include "KeyStore/Common/DefaultKeyComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "TempDir.h"

namespace MetaStoreTest {

class LmdbTestStage final : public MetaStoreStage, public MetaStoreUpdater {
 public:
  explicit LmdbTestStage(const Logger& parent) : MetaStoreStage(parent, "Lmdb", 0) { Reopen(); }

  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override {
    for (MetaStoreUpdates* set : updates) {
      for (MetaStoreUpdate& update : *set) {
        const MemRange key = update.GetKey().GetBoxedTuple().GetRange();
        if (store_->Exists(key, nullptr)) {
          MutableBuffer buffer;
          update.SetPreviousValue(BoxedValue::FromTuple(ConstTuple(store_->Get(key, &buffer, nullptr))));
        }
      }
    }
  }

  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override {
    std::shared_ptr<WriteBatch> batch = store_->CreateWriteBatch();
    for (MetaStoreUpdates* set : updates) {
      for (const MetaStoreUpdate& update : *set) {
        const MemRange key = update.GetKey().GetBoxedTuple().GetRange();
        if (update.IsPut()) {
          batch->Put(key, update.GetValue().GetBoxedTuple().GetRange());
        } else {
          batch->Delete(key);
        }
      }
    }
    store_->CommitWrites(batch);
  }

  void Flush() override { store_->Flush(); }

  /// Closes the file and opens it again, as a restarted process would.
  void Reopen() {
    store_.reset();
    store_ = std::make_unique<LMDBStore>(std::make_shared<DefaultKeyComparator>(),
                                         LMDBStore::kDefaultEnvironmentFlags, nullptr);
    store_->Open(dir_.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
  }

  /// Every stored (key bytes, value bytes) pair in the store's order.
  std::vector<std::pair<std::string, std::string>> Dump() {
    std::vector<std::pair<std::string, std::string>> entries;
    auto iterator = store_->GetIterator(KeyRange(MemRange(), MemRange()), nullptr);
    for (; iterator->IsValid(); iterator->MoveNext()) {
      entries.emplace_back(std::string(iterator->Key().Data(), iterator->Key().Size()),
                           std::string(iterator->Value().Data(), iterator->Value().Size()));
    }
    return entries;
  }

  /// The stored value of a key, or a bad value when the key is absent.
  BoxedValue Stored(const ConstBoxedKey& key) {
    const MemRange bytes = key.GetBoxedTuple().GetRange();
    if (!store_->Exists(bytes, nullptr)) return BoxedValue::FromTuple(ConstTuple());
    MutableBuffer buffer;
    return BoxedValue::FromTuple(ConstTuple(store_->Get(bytes, &buffer, nullptr)));
  }

 private:
  TempDir dir_;
  std::unique_ptr<LMDBStore> store_;
};

}  // namespace MetaStoreTest
