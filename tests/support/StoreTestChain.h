// Stages for hand-assembled metadata-store chains in the store's tests: a
// middle stage that takes part in the life cycle and the commit passes and
// writes what it sees into a shared journal, a stage that keeps cache ranges,
// and a store over a MemoryStage bottom with two such middle stages.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Logging/Logger.h"
#include "Common/Time/TimeSource.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MemoryStage.h"

namespace MetaStoreTest {

/// "<stage>:<call>" lines in call order.
using Journal = std::vector<std::string>;

/// Takes part in every pass and hands each call on to the next updater
/// below it, as the real middle stages do. `veto` throws to refuse a commit.
class PassStage final : public MetaStoreStage, public MetaStoreUpdater {
 public:
  PassStage(const Logger& parent, std::string name, Journal* journal)
      : MetaStoreStage(parent, name, 0), name_(std::move(name)), journal_(journal) {}

  void ConnectStages() override {
    Record("connect");
    lower_ = FindStage<MetaStoreUpdater>(GetLowerStage());
    MetaStoreStage::ConnectStages();
  }
  void Open() override {
    Record("open");
    MetaStoreStage::Open();
  }
  void Stop() override {
    Record("stop");
    MetaStoreStage::Stop();
  }
  void Close() override {
    Record("close");
    MetaStoreStage::Close();
  }

  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override {
    Record("prepare " + Describe(updates));
    if (veto) {
      veto(updates);
    }
    if (lower_ != nullptr) {
      lower_->PrepareUpdates(updates);
    }
  }
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override {
    Record("commit " + Describe(updates));
    if (lower_ != nullptr) {
      lower_->CommitUpdates(updates);
    }
  }
  void Flush() override {
    Record("flush");
    if (failFlush) {
      throw std::runtime_error("flush failed");
    }
    if (lower_ != nullptr) {
      lower_->Flush();
    }
  }

  std::function<void(const std::vector<MetaStoreUpdates*>&)> veto;
  bool failFlush = false;

 private:
  void Record(const std::string& call) { journal_->push_back(name_ + ":" + call); }
  // "<sets>x[<key>,...]" of the first set.
  static std::string Describe(const std::vector<MetaStoreUpdates*>& updates) {
    std::string text = std::to_string(updates.size()) + "x[";
    if (!updates.empty()) {
      for (const MetaStoreUpdate& update : *updates.front()) {
        text += update.GetKey().ToString() + ",";
      }
    }
    return text + "]";
  }

  std::string name_;
  Journal* journal_;
  MetaStoreUpdater* lower_ = nullptr;
};

/// Keeps cache ranges as the metadata cache does: each range update or pin
/// becomes a put of the range's begin key in the cache-range index, so that
/// the passes carry it.
class RangeStage final : public MetaStoreStage, public MetaStoreRangeUpdater {
 public:
  RangeStage(const Logger& parent, Journal* journal) : MetaStoreStage(parent, "Range", 0), journal_(journal) {}

  void UpdateRanges(const RangeUpdates& rangeUpdates, MetaStoreUpdates* updates) override {
    for (const RangeUpdate& update : rangeUpdates) {
      journal_->push_back("Range:update " + std::to_string(update.operation) + " " + update.range.ToString());
      updates->AddPut(BoxedKey(BoxedIndex::CacheRange, update.range.GetBegin().Unbox()), BoxedValue(Tuple()));
    }
  }
  void PinRange(const RangeUpdate& range, MetaStoreUpdates* updates, MetaStorePinType type) override {
    journal_->push_back("Range:pin " + std::to_string(range.operation) + " " + range.range.ToString() + " " +
                        std::to_string(static_cast<int>(type)));
    updates->AddPut(BoxedKey(BoxedIndex::SoftPin, range.range.GetBegin().Unbox()), BoxedValue(Tuple()));
  }
  void UnpinRange(const RangeUpdate& range, MetaStoreUpdates* /*updates*/) override {
    journal_->push_back("Range:unpin " + std::to_string(range.operation) + " " + range.range.ToString());
  }
  void DropRange(const BoxedRange& range) override { journal_->push_back("Range:drop " + range.ToString()); }

 private:
  Journal* journal_;
};

/// A store whose chain is, top first: "Top", "Middle" (PassStages), the
/// optional extra stages given, then a MemoryStage bottom. The store times
/// itself on `time` (null: the machine's clocks).
struct StoreChain {
  explicit StoreChain(bool stageFlag = false, std::vector<std::shared_ptr<MetaStoreStage>> extra = {},
                      TimeSourcePtr time = nullptr)
      : keyStore(std::make_shared<MemKeyStore>(std::make_shared<TupleComparator>())),
        bottom(std::make_shared<MemoryStage>(parent)),
        middle(std::make_shared<PassStage>(parent, "Middle", &journal)),
        top(std::make_shared<PassStage>(parent, "Top", &journal)) {
    MetaStoreParams params;
    params.keyStore = keyStore;
    params.stageFlag = stageFlag;
    params.time = std::move(time);
    store = std::make_unique<MetaStore>(params);
    store->AddStage(bottom);
    for (auto it = extra.rbegin(); it != extra.rend(); ++it) {
      store->AddStage(*it);
    }
    store->AddStage(middle);
    store->AddStage(top);
    store->LinkStages();
  }

  Logger parent{"MetaStore"};
  Journal journal;
  std::shared_ptr<MemKeyStore> keyStore;
  std::shared_ptr<MemoryStage> bottom;
  std::shared_ptr<PassStage> middle;
  std::shared_ptr<PassStage> top;
  std::unique_ptr<MetaStore> store;
};

}  // namespace MetaStoreTest
