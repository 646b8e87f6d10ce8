// The log store follows the kelsum's settings: it observes "KelsumConfig"
// from its start, and a change that carries "reconfigureSequence" reloads
// the bucket and prefix that new writes use and hands the store below its
// new connection parameters; any other change leaves everything as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigManager/Configurable.h"
#include "ConfigManager/Settings/Setting.h"
#include "LogStoreTestSupport.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"

namespace {

using logstore_test::LogStoreFixture;

// The tests change the shared `settings_` and then call the log store's observer method
// themselves, so the stored settings and the list of changed ones can differ. What the log store
// did shows in the count of settings reads, in the connection parameters held by the object store,
// and in the bucket where the next write lands.
const FileId kFile(700, 8);
const FileId kLater(701, 8);

class LogStoreSettingsTest : public LogStoreFixture {
 protected:
  void SetUp() override {
    // Must come before `Start()`, which adds a bucket name only if none is set.
    settings_->Set({Config::Setting("KelsumConfig.bucketName", std::string(kBucket)),
                    Config::Setting("KelsumConfig.provider", std::string("aws"))});
    Start();
  }
  void Change(const Config::SettingList& changed) {
    CallExternal(0, log_, &Config::ConfigObserver::OnConfigChanged, changed);
  }
  ObjectStoreConfig::ConnectionParams StoreParams() {
    return CallExternal(0, objects_, &ObjectStoreConfig::GetConnectionParams);
  }
};

TEST_F(LogStoreSettingsTest, TheStartObservesTheKelsumSettings) {
  EXPECT_EQ(settings_->Registrations(), std::vector<std::string>{"LogStore:KelsumConfig"});
}

TEST_F(LogStoreSettingsTest, AChangeWithoutTheSequenceSettingOfTheKelsumReconfiguresNothing) {
  // The stored settings already name another bucket and provider, so a wrong reload would show in
  // the checks below.
  settings_->Set({Config::Setting("KelsumConfig.bucketName", std::string("elsewhere")),
                  Config::Setting("KelsumConfig.provider", std::string("gcs"))});
  // A kelsum setting without the sequence, a sequence under another target, and an empty change.
  const Config::SettingList cases[] = {
      {Config::Setting("KelsumConfig.bucketName", std::string("elsewhere"))},
      {Config::Setting("DataCache.reconfigureSequence", uint32_t{1})},
      {},
  };
  for (const Config::SettingList& changed : cases) {
    Change(changed);
  }
  EXPECT_EQ(settings_->Reads(), 0);
  EXPECT_TRUE(StoreParams().empty());
  Put(kFile, 0, "still here");
  EXPECT_EQ(ListKeys().size(), 1u) << "the write went to the bucket the store started with";
}

TEST_F(LogStoreSettingsTest, TheSequenceSettingReloadsBucketAndPrefixAndReconfiguresTheStoreBelowOnce) {
  Put(kFile, 0, "before");
  const std::vector<std::string> before = ListKeys();
  const Config::SettingList current = {Config::Setting("KelsumConfig.bucketName", std::string("moved")),
                                       Config::Setting("KelsumConfig.objectPrefix", std::string("pre")),
                                       Config::Setting("KelsumConfig.provider", std::string("aws")),
                                       Config::Setting("KelsumConfig.region", std::string("eu-west-1"))};
  settings_->Set(current);
  // The memory store was built with bucket "b" only, so "moved" has to exist before the write to
  // it.
  CallExternal(0, objects_, &ObjectStore::CreateBucket, std::string("moved"), std::string());

  // The change carries only the sequence; bucket and prefix have to come from the one read of
  // `settings_`.
  Change({Config::Setting("KelsumConfig.reconfigureSequence", uint32_t{4})});
  EXPECT_EQ(settings_->Reads(), 1);
  EXPECT_EQ(StoreParams(), GetClientConnectionParams(current));

  Put(kLater, 0, "after");
  EXPECT_EQ(ListKeys(), before) << "nothing new in the old bucket";
  // Redirects only the fixture's `ListKeys()`, which until here listed "b"; the log store has
  // already switched.
  bucket_ = "moved";
  const std::vector<std::string> moved = ListKeys();
  ASSERT_EQ(moved.size(), 1u);
  // `rfind` from position 0 matches only at the start, so the prefix "pre" must open the key as
  // "pre/".
  EXPECT_EQ(moved.front().rfind("pre/", 0), 0u) << moved.front();
}

}  // namespace
