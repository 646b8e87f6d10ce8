// A bottom stage for chains assembled by hand in the metadata store's tests:
// it keeps its entries in memory, answers reads of its ranges and records
// what the commit passes hand it, so a test sees what reached the bottom of
// the chain. The real bottom stage is the persistent adapter.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Common/StageRecords.h"

namespace MetaStoreTest {

class MemoryStage final : public MetaStoreStage, public StageAccessor, public MetaStoreUpdater {
 public:
  struct KeyLess {
    bool operator()(const BoxedKey& a, const BoxedKey& b) const { return a < b; }
  };
  using Entries = std::map<BoxedKey, BoxedValue, KeyLess>;

  explicit MemoryStage(const Logger& parent, int stageFlag = 0) : MetaStoreStage(parent, "Memory", stageFlag) {}

  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override { return Read(query); }
  std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& query) override { return Read(query); }

  /// Records each entry's stored value as its previous value, as the
  /// persistent adapter does, unless `veto` throws first.
  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override {
    ++prepareCount;
    if (veto) {
      veto(updates);
    }
    for (MetaStoreUpdates* set : updates) {
      for (MetaStoreUpdate& update : *set) {
        auto stored = entries.find(update.GetKey());
        if (stored != entries.end()) {
          update.SetPreviousValue(BoxedValue(stored->second));
        }
      }
    }
  }

  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override {
    ++commitCount;
    for (MetaStoreUpdates* set : updates) {
      committed.push_back(*set);
      for (const MetaStoreUpdate& update : *set) {
        if (update.IsPut()) {
          entries.insert_or_assign(BoxedKey(update.GetKey()), BoxedValue(update.GetValue()));
        } else {
          entries.erase(update.GetKey());
        }
      }
    }
  }

  void Flush() override { ++flushCount; }

  Entries entries;
  /// Throws to veto a commit in the prepare pass.
  std::function<void(const std::vector<MetaStoreUpdates*>&)> veto;
  /// Copies of every set that reached the commit pass, in order.
  std::vector<MetaStoreUpdates> committed;
  int prepareCount = 0;
  int commitCount = 0;
  int flushCount = 0;

 private:
  std::unique_ptr<StagePersistentIterator> Read(const StageQuery& query) {
    auto next = entries.lower_bound(query.range.GetBegin());
    // The generator ends with an entry whose inner key is empty.
    auto generate = [&]() -> BoxedKeyValue {
      if (next == entries.end() || !query.range.Contains(next->first)) {
        return BoxedKeyValue();
      }
      BoxedKeyValue entry(BoxedKey(next->first), BoxedValue(next->second));
      ++next;
      return entry;
    };
    return std::make_unique<StagePersistentIterator>(StagePersistentIterator::Generator(generate),
                                                     StagePersistentIterator::Limits{query.maxKeys, query.maxSize});
  }
};

}  // namespace MetaStoreTest
