// A real kelsum of format 6 made and used through the daemon: the daemon
// initialises it (its temporary link finds the hub through the hub's
// rendezvous registration) and is Unlinked again with nothing left; it then
// links with the root user's password and changes that password, after
// which the user's keys open with the new password only. The host's
// client factory runs the daemon's clients on the hub side's actor system in
// this process, as a host chooses its client.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../Client/ClientTestSupport.h"
#include "Actors/ActorCall.h"
#include "Client/Root/Client.h"
#include "ConfigTestCrypto.h"
#include "Daemon/Daemon.h"
#include "Daemon/DaemonRest.h"
#include "DaemonTestSupport.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "LogCapture.h"
#include "Platform/SecureString.h"
#include "ThrownBy.h"

namespace {

using client_test::ClientSurroundings;

constexpr char kRootPassword[] = "Kelsum-Passw0rd!";
constexpr char kNewPassword[] = "Other-Kelsum-Passw0rd!";

class DaemonFormatSixTest : public ::testing::Test {
 protected:
  DaemonFormatSixTest() : savedKeyStack_(CurrentKeyStackVersion().load()) {
    // The hub shares the process: both run the key stack of format 6.
    CurrentKeyStackVersion().store(KeyStackV2);
    client_test::HubSideOptions options;
    options.keyStack = KeyStackV2;
    options.users = {{"root", kRootPassword}};
    options.serverPublicKeyPem = config_test::SharedRsaKey()->ExportKeyPair().first;
    hub_ = &around_.StartHub(true, options);
    // Found by the kelsum's name, as the initialisation finds it.
    hub_->RegisterHub("fs", ExecutableVersion::SemVer());
    // The daemon's own link machinery stays on loopback, unused.
    harness_.Set("rendezvousAddress", "127.0.0.1:1");
    harness_.Make([this](const ClientParams& made) {
      ClientParams params = around_.HubParams();
      params.stageReporter = made.stageReporter;
      return std::make_unique<Client>(params, MountFactory());
    });
    harness_.Get().Start();
  }

  ~DaemonFormatSixTest() override {
    harness_.Reset();
    CurrentKeyStackVersion().store(savedKeyStack_);
  }

  Daemon& TheDaemon() { return harness_.Get(); }

  /// Links with `password` as the root user; the link's failure, if any.
  std::string LinkAs(const std::string& password) {
    TheDaemon().SetPendingSecret(std::make_unique<SecureString>(password));
    LinkToFileSystemParams params;
    params.fileSystemName = "fs";
    params.principal.name = "root";
    params.kelsumId = ClientSurroundings::kKelsumId;
    params.hubEndpoints = {hub_->Address()};
    params.noMount = true;
    try {
      TheDaemon().LinkToFS(params).get();
    } catch (const ExceptionWrapperBase& e) {
      return e.GetOriginalMessage();
    } catch (const std::exception& e) {
      return e.what();
    }
    return std::string();
  }

  const KeyStackVersion savedKeyStack_;
  ClientSurroundings around_;
  client_test::HubSide* hub_ = nullptr;
  DaemonTest::Harness harness_;
};

TEST_F(DaemonFormatSixTest, InitialisesAKelsumThenChangesItsPasswordAtTheHub) {
  LogCapture log("Daemon");
  TheDaemon().InitializeFS({{"fileSystemName", "fs"},
                            {"objectStore", "ram"},
                            {"bucketName", "daemon-format-six"},
                            {"encryptionMode", "encrypted"},
                            {"kelsumVersion", "6"},
                            {"password", kRootPassword},
                            {"rendezvousAddress", "127.0.0.1:2"},
                            {"proxy", "http://10.0.0.5:3128"}});
  const ClientState initialised = TheDaemon().GetClientState();
  EXPECT_EQ(initialised.GetState(), ClientState::State::Unlinked);
  EXPECT_EQ(initialised.GetCode(), 0);
  EXPECT_EQ(initialised.GetMessage(), "");
  EXPECT_EQ(log.Count("Initializing kelsum fs"), 1) << log.Joined();
  EXPECT_EQ(log.Count("Initialized kelsum fs"), 1) << log.Joined();
  // Nothing of the temporary link stays; the daemon's own rendezvous
  // address is back.
  EXPECT_EQ(TheDaemon().GetClient(), nullptr);
  EXPECT_EQ(TheDaemon().GetActorSystem(), nullptr);
  EXPECT_FALSE(harness_.Configuration().has("fileSystemName"));
  EXPECT_FALSE(harness_.Configuration().has("proxy"));
  EXPECT_EQ(harness_.Configuration().getString("rendezvousAddress"), "127.0.0.1:1");
  // A second initialisation of the same kelsum is refused by the client.
  EXPECT_THROW(
      TheDaemon().InitializeFS(
          {{"fileSystemName", "fs"}, {"objectStore", "ram"}, {"kelsumVersion", "6"}, {"password", kRootPassword}}),
      InvalidStateException);
  EXPECT_EQ(TheDaemon().GetClientState().GetMessage(), "The kelsum is already initialized!");

  ASSERT_EQ(LinkAs(kRootPassword), "");
  ASSERT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Linked);
  FileSystemClientBase* kelsum = TheDaemon().GetClient()->GetFileSystemClient();
  ASSERT_NE(kelsum, nullptr);
  EXPECT_EQ(kelsum->GetKelsumVersionInfo().formatVersion, KelsumVersion::V6);
  EXPECT_EQ(kelsum->GetLoggedInUser()->name, "root");

  // Over the handler's operation that no route reaches.
  DaemonRest rest(&TheDaemon());
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] {
              rest.ChangePassword({{"oldPassword", kRootPassword}, {"newPassword", kRootPassword}}, nullptr);
            }).message,
            "The new password cannot be the same as the old one.");
  // A wrong old password is the hub's refusal, and changes nothing.
  EXPECT_THROW(TheDaemon().ChangeFSPassword(SecureString("not the password"), SecureString(kNewPassword)),
               WrongCredentialsException);
  EXPECT_EQ(log.Count("The password has been changed."), 0);
  rest.ChangePassword({{"oldPassword", kRootPassword}, {"newPassword", kNewPassword}}, nullptr);
  EXPECT_EQ(log.Count("The password has been changed."), 1);
  EXPECT_TRUE(harness_.Host().Requests().empty()) << "an application keeps no credentials";

  // The user's keys now open with the new password only. (A fresh link
  // would also need the hub's own login record changed, which the hub for
  // tests does not do yet.)
  const ActorRef session = kelsum->GetComponents().userSession;
  ASSERT_NE(session, nullptr);
  CallExternal(0, session, &Auth::UserSession::Logout);
  const auto root = [](const char* password) {
    Auth::UserCredentials credentials;
    credentials.name = "root";
    credentials.password = SecureString(password);
    return credentials;
  };
  EXPECT_TRUE(ThrownBy<WrongCredentialsException>([&] {
                CallExternal(0, session, &Auth::UserSession::Login, root(kRootPassword));
              }).thrown);
  EXPECT_NE(CallExternal(0, session, &Auth::UserSession::Login, root(kNewPassword)), nullptr);
  TheDaemon().Stop();
}

}  // namespace
