// The kelsum client's two version checks against the hub for tests: the key
// stack the hub's metadata-store service answers "GetVersion" with (also a
// hub that refuses the procedure, which counts as key stack 1 and is checked
// like any other answer), and the kelsum formats the client supports.
#include <memory>
#include <string>

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include "Actors/ActorSystem.h"
#include "Client/Kelsum/FileSystemClient.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "FileSystem/Client/KelsumStartupGuard.h"
#include "HubClient.h"
#include "LogCapture.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "TempDir.h"
#include "TestHub.h"
#include "ThrownBy.h"

namespace {

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";

/// Whether an actor created without a name (named by the next number, as
/// the client's temporary proxy is) is still registered.
bool HasUnnamedActor(ActorSystem& system) {
  for (int n = 1; n <= 100; ++n) {
    if (system.GetActorRef(std::to_string(n)) != nullptr) {
      return true;
    }
  }
  return false;
}

class VersionsTest : public ::testing::Test {
 protected:
  /// A hub whose metadata store says it runs `keyStack`, and a client of
  /// its kelsum.
  void StartHub(KeyStackVersion keyStack) {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / ("hub" + std::to_string(++hubs_));
    options.kelsums = {kKelsum};
    options.announcedKeyStackVersion = keyStack;
    hub_ = std::make_unique<TestHub::Hub>(options);
    peer_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
    FileSystemClientSettings settings;
    settings.actorSystem = &peer_->System();
    settings.clientDir = dir_.Path() / "client";
    settings.kelsumId = boost::uuids::string_generator()(kKelsum);
    settings.remoteHub = 1;
    settings.progressCallback = [](FileSystemClientBase::Stage, const std::string&) {};
    settings.startupGuardFactory = [](const boost::filesystem::path& dir, const V6::TelemetryRecords&) {
      return std::make_unique<KelsumStartupGuard>(dir);
    };
    client_ = std::make_unique<FileSystemClient>(settings);
  }

  ~VersionsTest() override { CurrentKeyStackVersion().store(KeyStackUnknown); }

  TempDir dir_;
  int hubs_ = 0;
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> peer_;
  std::unique_ptr<FileSystemClient> client_;
};

TEST_F(VersionsTest, AcceptsTheKeyStackOfTheKelsumsFormatAndKeepsIt) {
  struct Case {
    KeyStackVersion hub;
    KelsumVersion kelsum;
  };
  // An unknown format accepts whatever the hub runs.
  for (const Case& c : {Case{KeyStackV3, KelsumVersion::Unknown}, Case{KeyStackV3, KelsumVersion::V7},
                        Case{KeyStackV3, KelsumVersion::V11}, Case{KeyStackV2, KelsumVersion::V4},
                        Case{KeyStackV2, KelsumVersion::Unknown}}) {
    SCOPED_TRACE(std::to_string(c.hub) + " / " + c.kelsum.ToString());
    StartHub(c.hub);
    // The hub shares the process and writes its times in the layout of the
    // process-wide key stack: start from one of the same width (below 3
    // narrow, 3 wide), so that only the client's answer changes the value.
    CurrentKeyStackVersion().store(c.hub == KeyStackV3 ? KeyStackV3 : KeyStackV1);
    LogCapture log("FileSystemClient");
    EXPECT_NO_THROW(client_->UpdateKeyStackVersion(c.kelsum));
    EXPECT_EQ(CurrentKeyStackVersion().load(), c.hub);
    EXPECT_EQ(log.Count("Using key stack version " + std::to_string(c.hub)), 1);
    // The temporary proxy is gone again.
    EXPECT_FALSE(HasUnnamedActor(peer_->System()));
    client_.reset();
    peer_.reset();
    hub_.reset();
  }
}

TEST_F(VersionsTest, RefusesAKeyStackThatDoesNotFitTheFormatAndKeepsTheOldOne) {
  StartHub(KeyStackV2);
  CurrentKeyStackVersion().store(KeyStackV1);
  LogCapture log("FileSystemClient");
  const Thrown thrown =
      ThrownBy<InvalidArgumentException>([&] { client_->UpdateKeyStackVersion(KelsumVersion::V7); });
  EXPECT_EQ(thrown.message, "Cannot initialize kelsum with version 7");
  EXPECT_EQ(log.Count("Cannot initialize V7 kelsum version. The server is currently started with (or supports "
                      "only) key stack version 2."),
            1);
  EXPECT_EQ(CurrentKeyStackVersion().load(), KeyStackV1);
  EXPECT_FALSE(HasUnnamedActor(peer_->System()));
}

TEST_F(VersionsTest, AHubWithoutTheVersionProcedureRunsKeyStackOneAndIsCheckedLikeAnyOther) {
  StartHub(KeyStackV3);
  for (const KelsumVersion version : {KelsumVersion::Unknown, KelsumVersion::V3}) {
    CurrentKeyStackVersion().store(KeyStackUnknown);
    hub_->FailNextRequest(ServiceBaseProto::ResponseError::INVALID_ARGUMENT, "Unknown stored procedure");
    LogCapture log("FileSystemClient");
    client_->UpdateKeyStackVersion(version);
    EXPECT_EQ(CurrentKeyStackVersion().load(), KeyStackV1);
    EXPECT_EQ(log.Count("Using key stack version 1!"), 1);
  }
  // A format-7 kelsum needs key stack 3: opening it with the layout of key
  // stack 1 would misread every key.
  CurrentKeyStackVersion().store(KeyStackUnknown);
  hub_->FailNextRequest(ServiceBaseProto::ResponseError::INVALID_ARGUMENT, "Unknown stored procedure");
  const Thrown thrown =
      ThrownBy<InvalidArgumentException>([&] { client_->UpdateKeyStackVersion(KelsumVersion::V7); });
  EXPECT_EQ(thrown.message, "Cannot initialize kelsum with version 7");
  EXPECT_EQ(CurrentKeyStackVersion().load(), KeyStackUnknown);
  EXPECT_FALSE(HasUnnamedActor(peer_->System()));
}

TEST_F(VersionsTest, AHubThatKnowsNoKeyStackIsRefused) {
  StartHub(KeyStackUnknown);
  const Thrown thrown =
      ThrownBy<InvalidStateException>([&] { client_->UpdateKeyStackVersion(KelsumVersion::Unknown); });
  EXPECT_EQ(thrown.message, "Unknown remote key stack version!");
  EXPECT_FALSE(HasUnnamedActor(peer_->System()));
}

TEST_F(VersionsTest, AnUnreachableHubFailsWithTheProxysErrorAndStopsTheProxy) {
  StartHub(KeyStackV3);
  hub_->FailNextRequest(ServiceBaseProto::ResponseError::INTERNAL_ERROR, "broken");
  CurrentKeyStackVersion().store(KeyStackV2);
  EXPECT_TRUE(ThrownBy<InternalErrorException>([&] { client_->UpdateKeyStackVersion(KelsumVersion::V11); }).thrown);
  EXPECT_EQ(CurrentKeyStackVersion().load(), KeyStackV2);
  EXPECT_FALSE(HasUnnamedActor(peer_->System()));
}

TEST_F(VersionsTest, SupportsTheFormatsFromThreeToTheNewest) {
  StartHub(KeyStackV3);
  for (const uint16_t version : {2, 12, 0}) {
    LogCapture log("FileSystemClient");
    const Thrown thrown =
        ThrownBy<KelsumVersionException>([&] { client_->CheckKelsumVersion(KelsumVersion(version)); });
    EXPECT_EQ(thrown.message, "Incompatible kelsum version.");
    EXPECT_EQ(log.Count("Incompatible kelsum version! Client supported version: 11, kelsum version: " +
                        std::to_string(version)),
              1);
  }
  for (const KelsumVersion version : {KelsumVersion::V3, KelsumVersion::V11}) {
    LogCapture log("FileSystemClient");
    client_->CheckKelsumVersion(version);
    EXPECT_EQ(log.Count("Kelsum version: " + version.ToString()), 1);
  }
}

}  // namespace
