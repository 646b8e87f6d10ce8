#include "ConfigManager/FsSettingsAccessor.h"

#include <functional>

#include <boost/numeric/conversion/cast.hpp>
#include <gtest/gtest.h>

#include "unit/ConfigManager/ConfigManagerTestSupport.h"
#include "CallableTestSupport.h"

namespace config_test {
namespace {

using callable_test::Runner;
using callable_test::RunnerActor;

class FsSettingsAccessorTest : public ManagerFixture {
 protected:
  FsSettingsAccessor accessor{MakeDefaultManager()};
};

TEST_F(FsSettingsAccessorTest, MissingInitialisationValuesHaveFixedFallbacks) {
  EXPECT_EQ(accessor.GetKelsumVersion(), KelsumVersion(3));
  EXPECT_EQ(accessor.GetEncryptionMode(), "encrypted");
  SetGlobal({Setting("KelsumInit.kelsumVersion", uint32_t{9})});
  SetGlobal({Setting("KelsumInit.encryptionMode", std::string("plain"))});
  EXPECT_EQ(accessor.GetKelsumVersion(), KelsumVersion(9));
  EXPECT_EQ(accessor.GetEncryptionMode(), "plain");
}

TEST_F(FsSettingsAccessorTest, OnlyTheKelsumWideValueCounts) {
  // File-system settings refuse local values; this node's store may still
  // hold some from elsewhere.
  CallExternal(0, manager, &ManagerProbe::StoreLocal,
               SettingList{Setting("KelsumInit.kelsumVersion", uint32_t{9}),
                           Setting("KelsumInit.encryptionMode", std::string("local"))});
  EXPECT_EQ(ValueOf("KelsumInit", "encryptionMode", Scope::Effective), "local");
  EXPECT_EQ(accessor.GetKelsumVersion(), KelsumVersion(3));
  EXPECT_EQ(accessor.GetEncryptionMode(), "encrypted");
  Setting out;
  EXPECT_FALSE(accessor.TryGet("KelsumInit", "encryptionMode", &out));
  try {
    accessor.GetRequired("KelsumInit", "encryptionMode");
    ADD_FAILURE() << "no exception";
  } catch (const InvalidKeyException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Invalid key KelsumInit.encryptionMode");
  }
  EXPECT_THROW(accessor.GetRequired("No", "Such"), InvalidKeyException);
}

TEST_F(FsSettingsAccessorTest, AVersionAboveSixteenBitsIsRefused) {
  SetGlobal({Setting("KelsumInit.kelsumVersion", uint32_t{70000})});
  try {
    accessor.GetKelsumVersion();
    ADD_FAILURE() << "no exception";
  } catch (const boost::numeric::positive_overflow& e) {
    EXPECT_STREQ(e.what(), "bad numeric conversion: positive overflow");
  }
}

TEST_F(FsSettingsAccessorTest, BlockSizeAndStorageClassAreTheValuesInForce) {
  EXPECT_EQ(accessor.GetBlockSize(), 64u * 1024u);
  EXPECT_EQ(accessor.GetStorageClass(), "STANDARD");
  accessor.SetGlobalSetting(Setting("KelsumConfig.blockSize", uint32_t{256}));
  accessor.SetGlobalSetting(Setting("KelsumConfig.storageClass", std::string("COLD")));
  EXPECT_EQ(accessor.GetBlockSize(), 262144u);
  EXPECT_EQ(accessor.GetStorageClass(), "COLD");
  EXPECT_EQ(accessor.GetRequired("KelsumConfig", "storageClass").GetStringValue(), "COLD");
}

TEST_F(FsSettingsAccessorTest, InsideAnActorTheCallsAreAwaited) {
  SetGlobal({Setting("KelsumInit.kelsumVersion", uint32_t{11})});
  const ActorRef runner =
      system.CreateActorOf(system.GetDispatcher(), "Runner", [] { return new RunnerActor(); });
  KelsumVersion version;
  CallExternal(0, runner, &Runner::Run, std::function<void()>([&] {
                 ASSERT_NE(ResumableActorHostBase::currentActor, nullptr);
                 version = accessor.GetKelsumVersion();
                 accessor.SetGlobalSetting(Setting("KelsumConfig.blockSize", uint32_t{2}));
               }));
  EXPECT_EQ(version, KelsumVersion(11));
  EXPECT_EQ(accessor.GetBlockSize(), 2048u);
}

}  // namespace
}  // namespace config_test
