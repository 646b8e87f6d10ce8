// A synchroniser stage for tests over the index stage and an in-memory
// bottom: the derived operations are the simplest that show what the base
// does with them. Its sync-time index files every App value that carries an
// sTime under (43, sTime, boxed key), with the App key's boxed value as the
// entry's plain value (the form the readers unbox); it refuses to hand out
// keys listed in `refused`; `detect` decides on incoming updates (Apply when
// unset).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Common/Logging/Logger.h"
#include "Common/Utils/Settings.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStoreSynchronizer/MetaStoreSynchronizer.h"
#include "MemoryStage.h"
#include "BoxedTestSupport.h"

namespace SyncTest {

using MetaStoreCommonTest::T;

inline BoxedKey App(const std::string& name) { return BoxedKey(BoxedIndex::App, T(name)); }

/// An App value with its sync time, modification time and state byte.
inline BoxedValue Stamped(const std::string& value, const Version& sTime, uint8_t state = 0,
                          const Version& mTime = Version(1, 1)) {
  BoxedValue boxed(T(value));
  boxed.SetSecondElement(sTime);
  boxed.SetThirdElement(mTime);
  boxed.SetFourthElementByte(state);
  return boxed;
}

/// The sync-time index key of `key` at `time`.
inline BoxedKey TimeKey(const Version& time, const BoxedKey& key) {
  return BoxedKey(BoxedIndex::SyncTimeIndex, T(time, key.GetBoxedTuple()));
}

class TestSynchronizer final : public MetaStoreSynchronizer {
 public:
  TestSynchronizer(const Logger& parent, NodeId node) : MetaStoreSynchronizer(parent, "Sync", node, false, 1000) {}

  void Reconfigure(const Config::SettingList&) override {}

  std::set<std::string> refused;
  Version ourTime{0, 7};
  /// Every key AcceptKey was asked about.
  std::set<std::string> accepted;
  std::function<UpdateKeyComparison(const MetaStoreUpdate&, Version*)> detect;
  /// Every SetRemoteTime and ReportUnresolvableConflict, in order.
  std::vector<Version> remoteTimes;
  std::vector<std::string> unresolvable;

  using MetaStoreSynchronizer::DetectConflicts;
  using MetaStoreSynchronizer::FindOurTransactions;
  using MetaStoreSynchronizer::HandleConflicts;

 protected:
  UpdateKeyComparison DetectConflict(const MetaStoreUpdate& update, Version* ourTime) const override {
    return detect ? detect(update, ourTime) : UpdateKeyComparison::Apply;
  }
  void ReportUnresolvableConflict(const std::string& text) override {
    unresolvable.push_back(text);
    MetaStoreSynchronizer::ReportUnresolvableConflict(text);
  }
  StageIndexBuilder CreateSyncTimeIndexBuilder() override {
    StageIndexBuilder builder;
    builder.keyFilter = [](const ConstBoxedKey& key) { return key.GetIndexId() == BoxedIndex::SyncTimeIndex; };
    builder.entryBuilder = [](const ConstBoxedKey& key, const ConstBoxedValue& value) {
      const std::optional<Version> sTime = value.GetSecondElement();
      if (key.GetIndexId() != BoxedIndex::App || !sTime) {
        return BoxedKeyValue();
      }
      return BoxedKeyValue(TimeKey(*sTime, BoxedKey(key)), BoxedValue(value.GetBoxedTuple()));
    };
    return builder;
  }
  bool AcceptKey(const ConstBoxedKey& key, const FetchQuery&) override {
    accepted.insert(key.ToString());
    return refused.count(key.ToString()) == 0;
  }
  void SetRemoteTime(const Version& time) override { remoteTimes.push_back(time); }
  Version GetRemoteTime(NodeId) const override { return Version(); }
  Version GetOurTime() override { return ourTime; }
};

/// Sync, index stage, memory bottom; connected and opened.
struct SyncChain {
  explicit SyncChain(NodeId node = 5, bool withIndex = true) : sync(parent, node) {
    if (withIndex) {
      sync.SetLinks(nullptr, nullptr, &index, &settings);
      index.SetLinks(nullptr, &sync, &bottom, &settings);
      bottom.SetLinks(nullptr, &index, nullptr, &settings);
    } else {
      sync.SetLinks(nullptr, nullptr, &bottom, &settings);
      bottom.SetLinks(nullptr, &sync, nullptr, &settings);
    }
    sync.ConnectStages();
  }

  void Commit(MetaStoreUpdates& set) {
    sync.PrepareUpdates({&set});
    sync.CommitUpdates({&set});
  }

  Logger parent{"MetaStore"};
  BasicSettings settings;
  MetaStoreTest::MemoryStage bottom{parent};
  MetaStoreIndex index{parent};
  TestSynchronizer sync;
};

}  // namespace SyncTest
