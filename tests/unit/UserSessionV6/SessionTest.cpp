// The session actor's life around its logins: the file-system actor it
// hands each login's shares to (attached, replaced and detached), the logout
// its stop makes, the kelsum formats that have no single sign-on, and the
// principals' keys it gives its access manager, where a principal without a
// record is left out with a debug line.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <boost/uuid/uuid_io.hpp>

#include "Common/Exceptions.h"
#include "FileSystem/Auth/Interface/AccessChangeObserver.h"
#include "LogCapture.h"
#include "ThrownBy.h"
#include "UserSessionV6TestSupport.h"

namespace SessionV6Test {
namespace {

using Auth::UserCredentials;
using service_test::Inbox;

constexpr char kRootPassword[] = "Quiet-Harbor-42";

UserCredentials RootCredentials() {
  UserCredentials credentials;
  credentials.name = "root";
  credentials.password = Secure(kRootPassword);
  return credentials;
}

// Hears the shares as the file-system actor would.
class Listener final : public CallableActor<Auth::AccessChangeObserver> {
 public:
  explicit Listener(std::shared_ptr<Inbox<ShareAccessList>> shares) : shares_(std::move(shares)) {}
  void OnAccessChanged(const ShareAccessList& shares) override { shares_->Add(shares); }

 private:
  std::shared_ptr<Inbox<ShareAccessList>> shares_;
};

class SessionTest : public SessionV6Fixture {
 protected:
  Side StartRootSide(NodeId node = 1) {
    Side side = StartSide(node, "root");
    CallExternal(0, side.session, &Auth::V6::AuthInitializer::CreateRootUser, Secure(kRootPassword));
    return side;
  }
  void LogIn(const Side& side) {
    LoggingIn("root");
    CallExternal(0, side.session, &Auth::UserSession::Login, RootCredentials());
  }
  static void LogOut(const Side& side) { CallExternal(0, side.session, &Auth::UserSession::Logout); }
  ActorRef StartListener(const std::shared_ptr<Inbox<ShareAccessList>>& shares) {
    return Make("Listener" + std::to_string(++listeners_), [shares] { return new Listener(shares); });
  }
  static void Attach(const Side& side, ActorRef fileSystem) {
    CallExternal(0, side.session, &Auth::UserSessionControl::SetAccessObserver, std::move(fileSystem));
  }
  static std::string NotInitializedText(const Side& side) {
    return MessageOf<InvalidStateException>([&] {
      CallExternal(0, side.session, &Auth::ShareManager::RevokeAccess,
                   Auth::PrincipalKey{"root", "", Auth::PrincipalType::User}, std::string("/projects"));
    });
  }

 private:
  int listeners_ = 0;
};

TEST_P(SessionTest, TheAttachedFileSystemHearsTheSharesOfEachLogin) {
  const Side side = StartRootSide();
  EXPECT_EQ(NotInitializedText(side), "UserSessionActor was not completely initialized!");
  const auto first = std::make_shared<Inbox<ShareAccessList>>();
  Attach(side, StartListener(first));
  LogIn(side);
  ASSERT_TRUE(first->WaitFor(1));
  ASSERT_EQ(first->At(0).size(), 1u);
  EXPECT_EQ(first->At(0)[0].rootId, FileId::Root());

  // Detached, nobody hears the next login; then another actor takes over.
  Attach(side, nullptr);
  EXPECT_EQ(NotInitializedText(side), "UserSessionActor was not completely initialized!");
  LogOut(side);
  LogIn(side);
  const auto second = std::make_shared<Inbox<ShareAccessList>>();
  Attach(side, StartListener(second));
  LogOut(side);
  LogIn(side);
  ASSERT_TRUE(second->WaitFor(1));
  EXPECT_EQ(second->At(0).size(), 1u);
  EXPECT_EQ(first->Size(), 1u);
}

TEST_P(SessionTest, StoppingLogsTheLoggedInUserOut) {
  const Side loggedIn = StartRootSide(1);
  LogIn(loggedIn);
  const Side idle = StartSide(2, "root");
  LogCapture loggedInLog(loggedIn.name);
  LogCapture idleLog(idle.name);
  Stop(loggedIn.session);
  Stop(idle.session);
  EXPECT_EQ(loggedInLog.Count(Poco::Message::PRIO_NOTICE, "root logged out."), 1) << loggedInLog.Joined();
  EXPECT_EQ(idleLog.Count("logged out"), 0) << idleLog.Joined();
}

TEST_P(SessionTest, APrincipalWithoutARecordIsLeftOutOfTheAdministratorsView) {
  const Side side = StartRootSide();
  LogIn(side);
  const Auth::PrincipalId rootId = CallExternal(0, side.session, &Auth::SessionInfoProvider::GetCurrentPrincipal).id;
  // An access entry on the root for a principal the kelsum does not know.
  const Auth::PrincipalId ghost = {{0xe1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  OnReader(StartReader(*side.client), [&](KeyHolder& keys, Auth::AccessManager& access) {
    keys.Hold(ghost, CreateRSACryptoHelperWithNewKey(Version()));
    ShareAccess share;
    share.rootId = FileId::Root();
    share.access.fwdKey = Secure("ghost-forward-key-of-32-bytes-!!");
    share.access.permissions = Permissions(Permission::Read);
    access.PutAccessEntry(ghost, share, nullptr);
  });

  LogCapture capture(side.name);
  Poco::Logger::get(side.name).setLevel(Poco::Message::PRIO_DEBUG);
  const Auth::ShareInfo info = CallExternal(0, side.session, &Auth::ShareManager::GetShareInfo, std::string("/"));
  ASSERT_EQ(info.principals.size(), 1u);
  EXPECT_EQ(info.principals[0].principalId, rootId);
  EXPECT_EQ(capture.Count(Poco::Message::PRIO_DEBUG,
                          "Unable to get crypto for principal id " + boost::uuids::to_string(ghost)),
            1)
      << capture.Joined();
}

INSTANTIATE_TEST_SUITE_P(HubAndMock, SessionTest,
                         ::testing::Values(Backend{KelsumVersion{5}, true}, Backend{KelsumVersion::V6, true},
                                           Backend{KelsumVersion{5}, false}, Backend{KelsumVersion::V6, false}),
                         BackendName);

// ---- Kelsums without single sign-on -------------------------------------------

class OldFormatTest : public SessionV6Fixture {};

TEST_P(OldFormatTest, SingleSignOnIsRefusedBeforeAnyKeyIsRead) {
  // Nobody is logged in: the format is checked before the user's keys.
  const Side side = StartSide(1, "root");
  EXPECT_EQ(MessageOf<InvalidStateException>([&] {
              CallExternal(0, side.session, &Auth::V6::AuthInitializer::InitSsoIntegration, Secure("sso-secret"));
            }),
            "SSO 2.0 integrations are not available for this Kelsum");
}

INSTANTIATE_TEST_SUITE_P(Format3, OldFormatTest, ::testing::Values(Backend{KelsumVersion::V3, false}), BackendName);

}  // namespace
}  // namespace SessionV6Test
