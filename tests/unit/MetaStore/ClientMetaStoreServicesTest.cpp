// Start and stop of the client metadata-store actor's services against the
// real configuration manager: the actor observes its two targets under its
// own name, the store's stages get the settings in force and later changes,
// and a failing manager leaves the store untouched.
#include "MetaStore/MetaStore/ClientMetaStoreActor.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/ServerMetaStoreVersion.h"
#include "MetaStore/MetaStore/StageConfigObserver.h"
#include "Common/Utils/Settings.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "ConfigManagerTestSupport.h"

namespace config_test {
namespace {

/// Records the settings the store hands to its stages; also takes the
/// notifier and the stale-metadata sink the actor hands over at start.
class ConfigStage final : public MetaStoreStage,
                          public StageConfigObserver,
                          public MetaStoreNotifierClient,
                          public StaleMetaListenerClient {
 public:
  explicit ConfigStage(const Logger& parent) : MetaStoreStage(parent, "Config", 0) {}
  void Reconfigure(const SettingList& settings) override {
    std::lock_guard<std::mutex> guard(mutex_);
    applied_.push_back(Text(settings));
  }
  void SetNotifier(MetaStoreNotifierBase*) override {}
  void SetExternalMetaListener(MetaStoreStaleNotifications*) override {}

  std::vector<std::string> Applied() {
    std::lock_guard<std::mutex> guard(mutex_);
    return applied_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> applied_;
};

class ClientMetaStoreServicesTest : public ManagerFixture {
 protected:
  ClientMetaStoreServicesTest() {
    ManagerSetup setup;
    setup.definitions = {
        Definition("MetaStore", "Alpha", TupleElement(uint32_t{1}), Encryption::None, kBoth),
        Definition("FsMigration", "Snapshot", TupleElement(uint32_t{0}), Encryption::None, kBoth),
        Definition("DataCache", "Size", TupleElement(uint32_t{100}), Encryption::None, kBoth),
    };
    MakeManager(setup);
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb_;
    auto store = std::make_unique<MetaStore>(params);
    store->AddStage(std::make_shared<MetaStoreAdapter>(parent_, lmdb_, 0));
    store->AddStage(std::make_shared<ServerMetaStoreVersion>(parent_, 4, std::vector<BoxedRange>(), false));
    stage_ = std::make_shared<ConfigStage>(parent_);
    store->AddStage(stage_);
    store->LinkStages();
    auto settings = std::make_shared<BasicSettings>();
    settings->Set("keyStore.PeriodicFlushInterval", uint32_t{0});
    auto shared = std::make_shared<std::unique_ptr<MetaStore>>(std::move(store));
    client_ = system_.CreateActorOf(system_.GetDispatcher(), "ClientMetaStore", [shared, settings] {
      return new ClientMetaStoreActor(std::move(*shared), settings, nullptr);
    });
  }

  // The store has no cache stage: the eviction switch of the resumed
  // synchronisation, the last step, fails with the store's not-implemented
  // error.
  void StartServicesUpToEviction(const ActorRef& manager) {
    EXPECT_EQ(MessageOf<NotImplementedException>(
                  [&] { CallExternal(0, client_, &MetaStoreServices::StartServices, manager); }),
              "This operation is not implemented.");
  }

  TempDir dir_;
  Logger parent_{"MetaStore"};
  std::shared_ptr<LMDBStore> lmdb_;
  std::shared_ptr<ConfigStage> stage_;
  ActorRef client_;
};

TEST_F(ClientMetaStoreServicesTest, TheStartAppliesBothTargetsAndLaterChangesFollow) {
  SettingList expected = TargetSettings("MetaStore");
  const SettingList migration = TargetSettings("FsMigration");
  expected.insert(expected.end(), migration.begin(), migration.end());
  ASSERT_NE(Text(expected).find("FsMigration.Snapshot"), std::string::npos);

  StartServicesUpToEviction(manager_);
  EXPECT_EQ(stage_->Applied(), std::vector<std::string>{Text(expected)});

  // The manager announces changes of the observed targets to the actor by
  // its name; other targets do not reach it.
  SetGlobal({Setting("MetaStore.Alpha", uint32_t{2})});
  SetGlobal({Setting("DataCache.Size", uint32_t{5})});
  SetGlobal({Setting("FsMigration.Snapshot", uint32_t{3})});
  const std::vector<std::string> applied = stage_->Applied();
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[1], "[MetaStore.Alpha: 2]");
  EXPECT_EQ(applied[2], "[FsMigration.Snapshot: 3]");
}

TEST_F(ClientMetaStoreServicesTest, AFailingManagerAppliesNothing) {
  // The fixture's in-memory metadata store is no configuration manager.
  EXPECT_EQ(MessageOf<NotImplementedException>(
                [&] { CallExternal(0, client_, &MetaStoreServices::StartServices, metaStore_); }),
            "This operation is not implemented.");
  EXPECT_TRUE(stage_->Applied().empty());
}

}  // namespace
}  // namespace config_test
