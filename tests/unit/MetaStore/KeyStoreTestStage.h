// A bottom stage over a real key store for the store's tests that need their
// data on disk: it reads the boxed entries straight from the key store,
// notes previous values in the prepare pass and writes each set as one
// key-store write batch in the commit pass, as the persistent adapter does.
#pragma once

#include <memory>
#include <vector>

#include "KeyStore/Common/KeyStore.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Common/StageRecords.h"

namespace MetaStoreTest {

class KeyStoreStage final : public MetaStoreStage, public StageAccessor, public MetaStoreUpdater {
 public:
  KeyStoreStage(const Logger& parent, std::shared_ptr<KeyStore> keyStore)
      : MetaStoreStage(parent, "KeyStore", 0), keyStore_(std::move(keyStore)) {}

  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override { return Read(query); }
  std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& query) override { return Read(query); }

  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override {
    MutableBuffer buffer;
    for (MetaStoreUpdates* set : updates) {
      for (MetaStoreUpdate& update : *set) {
        const MemRange key = update.GetKey().GetBoxedTuple().GetRange();
        if (keyStore_->Exists(key, nullptr)) {
          update.SetPreviousValue(BoxedValue::FromTuple(ConstTuple(keyStore_->Get(key, &buffer, nullptr))));
        }
      }
    }
  }

  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override {
    auto batch = keyStore_->CreateWriteBatch();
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
    keyStore_->CommitWrites(batch);
  }

  void Flush() override { keyStore_->Flush(); }

 private:
  std::unique_ptr<StagePersistentIterator> Read(const StageQuery& query) {
    const TupleRange range = query.range.ToBoxedTupleRange();
    std::shared_ptr<KeyStoreIterator> cursor = keyStore_->GetIterator(range, nullptr);
    // The generator ends with an entry whose inner key is empty.
    auto generate = [cursor]() -> BoxedKeyValue {
      if (!cursor->IsValid()) return BoxedKeyValue();
      BoxedKeyValue entry(ConstTuple(cursor->Key()), ConstTuple(cursor->Value()));
      cursor->MoveNext();
      return entry;
    };
    return std::make_unique<StagePersistentIterator>(StagePersistentIterator::Generator(generate),
                                                     StagePersistentIterator::Limits{query.maxKeys, query.maxSize});
  }

  std::shared_ptr<KeyStore> keyStore_;
};

}  // namespace MetaStoreTest
