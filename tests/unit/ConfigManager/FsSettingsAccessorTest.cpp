#include "ConfigManager/FsSettingsAccessor.h"

#include <functional>

#include <boost/numeric/conversion/cast.hpp>
#include <gtest/gtest.h>

#include "ConfigManagerTestSupport.h"
#include "CallableTestSupport.h"

namespace config_test {
namespace {

using callable_test::Runner;
using callable_test::RunnerActor;

class FsSettingsAccessorTest : public ManagerFixture {
 protected:
  FsSettingsAccessor accessor_{MakeDefaultManager()};
};

TEST_F(FsSettingsAccessorTest, MissingInitialisationValuesHaveFixedFallbacks) {
  EXPECT_EQ(accessor_.GetKelsumVersion(), KelsumVersion(3));
  EXPECT_EQ(accessor_.GetEncryptionMode(), "encrypted");
  SetGlobal({Setting("KelsumInit.kelsumVersion", uint32_t{9})});
  SetGlobal({Setting("KelsumInit.encryptionMode", std::string("plain"))});
  EXPECT_EQ(accessor_.GetKelsumVersion(), KelsumVersion(9));
  EXPECT_EQ(accessor_.GetEncryptionMode(), "plain");
}

TEST_F(FsSettingsAccessorTest, OnlyTheKelsumWideValueCounts) {
  // File-system settings refuse local values; this node's store may still
  // hold some from elsewhere.
  CallExternal(0, manager_, &ManagerProbe::StoreLocal,
               SettingList{Setting("KelsumInit.kelsumVersion", uint32_t{9}),
                           Setting("KelsumInit.encryptionMode", std::string("local"))});
  EXPECT_EQ(ValueOf("KelsumInit", "encryptionMode", Scope::Effective), "local");
  EXPECT_EQ(accessor_.GetKelsumVersion(), KelsumVersion(3));
  EXPECT_EQ(accessor_.GetEncryptionMode(), "encrypted");
  Setting out;
  EXPECT_FALSE(accessor_.TryGet("KelsumInit", "encryptionMode", &out));
  try {
    accessor_.GetRequired("KelsumInit", "encryptionMode");
    ADD_FAILURE() << "no exception";
  } catch (const InvalidKeyException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Invalid key KelsumInit.encryptionMode");
  }
  EXPECT_THROW(accessor_.GetRequired("No", "Such"), InvalidKeyException);
}

TEST_F(FsSettingsAccessorTest, AVersionAboveSixteenBitsIsRefused) {
  SetGlobal({Setting("KelsumInit.kelsumVersion", uint32_t{70000})});
  try {
    accessor_.GetKelsumVersion();
    ADD_FAILURE() << "no exception";
  } catch (const boost::numeric::positive_overflow& e) {
    EXPECT_STREQ(e.what(), "bad numeric conversion: positive overflow");
  }
}

TEST_F(FsSettingsAccessorTest, BlockSizeAndStorageClassAreTheValuesInForce) {
  EXPECT_EQ(accessor_.GetBlockSize(), 64u * 1024u);
  EXPECT_EQ(accessor_.GetStorageClass(), "STANDARD");
  accessor_.SetGlobalSetting(Setting("KelsumConfig.blockSize", uint32_t{256}));
  accessor_.SetGlobalSetting(Setting("KelsumConfig.storageClass", std::string("COLD")));
  EXPECT_EQ(accessor_.GetBlockSize(), 262144u);
  EXPECT_EQ(accessor_.GetStorageClass(), "COLD");
  EXPECT_EQ(accessor_.GetRequired("KelsumConfig", "storageClass").GetStringValue(), "COLD");
}

TEST_F(FsSettingsAccessorTest, InsideAnActorTheCallsAreAwaited) {
  SetGlobal({Setting("KelsumInit.kelsumVersion", uint32_t{11})});
  ActorRef runner = system_.CreateActorOf(system_.GetDispatcher(), "Runner", [] { return new RunnerActor(); });
  KelsumVersion version;
  callable_test::FinishRunnerCall(
      MakeExternalCall(0, runner, &Runner::Run, std::function<void()>([&] {
                         ASSERT_NE(ResumableActorHostBase::currentActor, nullptr);
                         version = accessor_.GetKelsumVersion();
                         accessor_.SetGlobalSetting(Setting("KelsumConfig.blockSize", uint32_t{2}));
                       })),
      system_, runner, __FILE__, __LINE__);
  EXPECT_EQ(version, KelsumVersion(11));
  EXPECT_EQ(accessor_.GetBlockSize(), 2048u);
}

}  // namespace
}  // namespace config_test
