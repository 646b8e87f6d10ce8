// The first global settings of a new kelsum: written as one list through
// the configuration manager, and a write that fails reaches the caller (a
// kelsum without them would mount with other defaults than it was made
// for) besides the error line.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "LogCapture.h"
#include "TestDeadline.h"

namespace {

using namespace kelsum_client_test;

class InitialSettingsClient : public FileSystemClient {
 public:
  using FileSystemClient::FileSystemClient;
  using FileSystemClient::SetInitialConfiguration;
};

class InitialSettingsTest : public ClientFixture {
 protected:
  InitialSettingsTest() {
    client_.reset();
    auto client = std::make_unique<InitialSettingsClient>(Settings());
    exposed_ = client.get();
    client_ = std::move(client);
    // Up to the data side, which refuses the uninitialised kelsum: the
    // metadata side with its configuration manager stays up.
    StartRefused();
  }

  InitialSettingsClient* exposed_ = nullptr;
};

TEST_F(InitialSettingsTest, AManagerThatCannotStoreTheSettingsFailsTheCall) {
  // Without the user's keys, which the initialiser hands the manager, it
  // cannot seal what it stores.
  LogCapture log("FileSystemClient");
  EXPECT_TRUE(ThrownBy<std::exception>([&] { exposed_->SetInitialConfiguration(); }).thrown);
  EXPECT_EQ(log.Count("Failed to set initial file system configuration! Reason: "), 1);
}

TEST_F(InitialSettingsTest, AFailedWriteReachesTheCaller) {
  peer_->System().StopActor(client_->GetComponents().configManager, test_support::kDeadline);
  LogCapture log("FileSystemClient");
  EXPECT_TRUE(ThrownBy<ActorStoppedException>([&] { exposed_->SetInitialConfiguration(); }).thrown);
  EXPECT_EQ(log.Count("Failed to set initial file system configuration! Reason: "), 1);
}

}  // namespace
