// The initialisation of a new kelsum through the shared flow: the root login
// made by the user session of formats below 7 over the in-memory principal
// manager, the crypto configurations and the common key handed to the real
// client configuration manager, the first settings written.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FileSystem/Auth/Interface/CryptoConfigs.h"
#include "KelsumInit/FileSystemInitHelper.h"
#include "ResumableTestSupport.h"
#include "ThrownBy.h"
#include "unit/KelsumInit/InitFlowFixture.h"
#include "unit/KelsumInit/ResumableCall.h"
#include "TestDeadline.h"

namespace config_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kRootPassword = "First-Pass-Of-A-New-Kelsum-7";

class InitializeFlowTest : public InitFlowFixture {
 protected:
  // Carries two key pairs and several values that are not left for the configuration, so a test
  // can tell what the flow consumes, overwrites and stores. No kelsumVersion is given, as the flow
  // gets it as an argument.
  FileSystemInitParams NewKelsumParams() const {
    return {{"objectStore", "ram"},
            {"bucketName", "flow-bucket"},
            {"password", kRootPassword},
            {"workspaceAccessToken", "token-of-the-workspace"},
            {"proxy", "http://127.0.0.1:3128"},
            {"accessKeyId", "AKIAFLOWPAIR"},
            {"secretKey", "flow-secret-key"},
            {"serverAccessKeyId", "AKIAIGNORED"},
            {"serverSecretKey", "ignored-server-secret"},
            {"region", "eu-central-1"},
            {"fileSystemName", "Flow"}};
  }

  /// Runs `call` inside a resumable actor of the fixture's system.
  void InActor(std::function<void()> call) {
    // A new actor serves one call and is stopped afterwards, so nothing of it remains when the
    // fixture takes down the kelsum.
    const ActorRef caller =
        system_.CreateActorOf(system_.GetDispatcher(), "InitCaller", resumable_test::BuildResumable());
    CallInResumable<void>(caller, std::move(call));
    system_.StopActor(caller, test_support::kDeadline);
  }
};

// The flow must give the same result on a plain thread and inside a resumable actor, so the whole
// body runs once for each.
TEST_F(InitializeFlowTest, RootLoginCommonKeyAndSettingsLandInTheGlobalConfiguration) {
  // Trace messages have to be captured too, or a secret logged at that level would escape the
  // search below. The level is put back at the end of the test.
  Poco::Logger::get("").setLevel(Poco::Message::PRIO_TRACE);
  for (const bool inActor : {false, true}) {
    SCOPED_TRACE(inActor ? "inside a resumable actor" : "on a plain thread");
    MakeNewKelsum(KelsumVersion::V6);
    log_.Take();
    FileSystemInitParams params = NewKelsumParams();
    std::shared_ptr<UserCryptoConfig> crypto;
    // Captures crypto and params by reference, so the call must have finished, in the actor as
    // well, before the checks read them.
    const auto run = [&] {
      crypto = FileSystemInitHelper::Initialize(manager_, session_, KelsumVersion::V6, params);
    };
    if (inActor) {
      InActor(run);
    } else {
      run();
    }
    ASSERT_NE(crypto, nullptr);
    // What is left is what was offered to the configuration.
    for (const char* name : {"password", "workspaceAccessToken", "proxy"}) {
      EXPECT_EQ(params.count(name), 0u) << name;
    }
    // Added by the flow from its version argument.
    EXPECT_EQ(params.at("kelsumVersion"), "6");
    // The server pair offered by the caller is overwritten with the ordinary one: AKIAIGNORED
    // gives way to AKIAFLOWPAIR.
    EXPECT_EQ(params.at("serverAccessKeyId"), "AKIAFLOWPAIR");

    EXPECT_EQ(ValueOf("KelsumConfig", "objectStore", Scope::GlobalOnly), "ram");
    EXPECT_EQ(ValueOf("KelsumConfig", "bucketName", Scope::GlobalOnly), "flow-bucket");
    EXPECT_EQ(ValueOf("KelsumConfig", "region", Scope::GlobalOnly), "eu-central-1");
    EXPECT_EQ(ValueOf("KelsumConfig", "accessKeyId", Scope::GlobalOnly), "AKIAFLOWPAIR");
    EXPECT_EQ(ValueOf("KelsumConfig", "secretKey", Scope::GlobalOnly), "flow-secret-key");
    EXPECT_EQ(ValueOf("KelsumInit", "kelsumVersion", Scope::GlobalOnly), "6");
    EXPECT_EQ(ValueOf("KelsumInit", "fileSystemName", Scope::GlobalOnly), "Flow");
    // A new kelsum's key pair: the placeholders.
    EXPECT_EQ(ValueOf("KelsumInit", "RSAPublic", Scope::GlobalOnly), std::string(128, '\0'));
    EXPECT_EQ(FileSystemInitHelper::GetKelsumVersion(manager_), KelsumVersion::V6);

    const std::string text = TakeLog();
    EXPECT_THAT(text, HasSubstr("Initializing kelsum with access control support (version 6)"));
    EXPECT_THAT(text, HasSubstr("Created common config key"));
    EXPECT_THAT(text, HasSubstr("Initialization completed!"));
    // ValueOf returned the secret key in clear above, while the raw bytes of the store must not
    // contain it: it is readable through the configuration manager only.
    const std::string bytes = StoreBytes();
    for (const char* secret :
         {kRootPassword, "token-of-the-workspace", "flow-secret-key", "ignored-server-secret"}) {
      EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
      EXPECT_THAT(bytes, Not(HasSubstr(secret))) << secret;
    }
    // The root login is there and opens with the password.
    LogIn("root", kRootPassword);
    // The second pass needs an empty store, without the root login and settings of the first.
    ResetKelsum();
  }
  Poco::Logger::get("").setLevel(Poco::Message::PRIO_INFORMATION);
}

TEST_F(InitializeFlowTest, WithoutTheHubsKeyTheFlowStopsAfterTheRootLogin) {
  // The second argument leaves out the hub's public key; the principal manager and the session are
  // still created, which is why the root login can succeed.
  MakeNewKelsum(KelsumVersion::V6, false);
  FileSystemInitParams params = NewKelsumParams();
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] {
              FileSystemInitHelper::Initialize(manager_, session_, KelsumVersion::V6, params);
            }).message,
            "The kelsum is not initialized in a secure way.");
  // No setting: the kelsum is not initialised.
  EXPECT_EQ(FileSystemInitHelper::GetObjectStoreKind(manager_), "");
  EXPECT_EQ(ValueOf("KelsumConfig", "bucketName", Scope::GlobalOnly), "<none>");
  EXPECT_EQ(ValueOf("KelsumConfig", "accessKeyId", Scope::GlobalOnly), "<none>");
  // The root login made before stays.
  EXPECT_EQ(params.count("password"), 0u);
  LogIn("root", kRootPassword);
}

// Both attempts use one kelsum, so the first refusal must leave it in a state where the second
// again fails on its password.
TEST_F(InitializeFlowTest, APasswordTheRulesRefuseWritesNothing) {
  MakeNewKelsum(KelsumVersion::V6);
  for (const char* password : {"", "short"}) {
    SCOPED_TRACE(password);
    FileSystemInitParams params = NewKelsumParams();
    // The empty entry stands for a missing parameter, not for an empty password.
    if (*password == '\0') {
      params.erase("password");
    } else {
      params["password"] = password;
    }
    EXPECT_THROW(FileSystemInitHelper::Initialize(manager_, session_, KelsumVersion::V6, params),
                 InvalidArgumentException);
    EXPECT_EQ(FileSystemInitHelper::GetObjectStoreKind(manager_), "");
  }
  // Searches the raw store for the bucket name that both attempts offered, in addition to asking
  // for the store type.
  EXPECT_THAT(StoreBytes(), Not(HasSubstr("flow-bucket")));
}

}  // namespace
}  // namespace config_test
