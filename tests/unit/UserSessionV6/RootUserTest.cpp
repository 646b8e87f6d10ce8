// The root user of a new kelsum, created through the session actor as kelsum
// initialisation does it: its principal record at the principal service, its
// access entry for the root directory (read back with the root user's own
// key), the password rules applied with the name "root" before anything is
// written, the notice line only where the logger admits it, no secret in any
// line, and a failed root share that takes the root user's records with it.
// The root user's crypto provider answers every request with the root pair.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include "Common/Exceptions.h"
#include "Crypto/RSACryptoHelper.h"
#include "LogCapture.h"
#include "ThrownBy.h"
#include "UserSessionV6TestSupport.h"

namespace SessionV6Test {
namespace {

using Auth::V6::AuthInitializer;
using Auth::V6::CreatedLogin;
using Auth::V6::UserSessionActor;

constexpr char kRootPassword[] = "Quiet-Harbor-42";

class RootUserTest : public SessionV6Fixture {
 protected:
  static CreatedLogin CreateRoot(const Side& side, const std::string& password = kRootPassword) {
    return CallExternal(0, side.session, &AuthInitializer::CreateRootUser, Secure(password));
  }
};

TEST_P(RootUserTest, CreatesTheRootUserWithItsRootShare) {
  const Side side = StartSide(1, "root");
  LogCapture capture(side.name);
  Poco::Logger::get(side.name).setLevel(Poco::Message::PRIO_NOTICE);

  const CreatedLogin created = CreateRoot(side);
  ASSERT_NE(created.crypto, nullptr);

  const auto stored = StoredPrincipals(side);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, "root");
  EXPECT_EQ(stored[0].second, created.id);

  // The entry opens with the root user's own key: it was sealed for it.
  const ActorRef reader = StartReader(*side.client);
  OnReader(reader, [&](KeyHolder& keys, Auth::AccessManager& access) {
    keys.Hold(created.id, *created.crypto, Version());
    const Auth::AccessEntry entry = access.GetShareAccess(created.id, FileId::Root());
    EXPECT_EQ(entry.fileId, FileId::Root());
    EXPECT_EQ(entry.access.fwdKey.size(), 32u);
    EXPECT_TRUE(entry.access.permissions.Equals(Permissions(Permission::Full)));
    if (Version() < KelsumVersion::V6) {
      EXPECT_EQ(entry.name, std::optional<std::string>("/"));
      EXPECT_FALSE(entry.access.bwdKey.has_value());
    } else {
      EXPECT_FALSE(entry.name.has_value());
      ASSERT_TRUE(entry.access.bwdKey.has_value());
      EXPECT_EQ(entry.access.bwdKey->size(), 32u);
      EXPECT_NE(Plain(*entry.access.bwdKey), Plain(entry.access.fwdKey));
    }
  });
  EXPECT_EQ(AccessEntryCount(*side.client), 1u);

  EXPECT_EQ(capture.Count(Poco::Message::PRIO_NOTICE, "Root user created"), 1) << capture.Joined();
  for (const auto& [priority, line] : capture.Lines()) {
    EXPECT_EQ(line.find(kRootPassword), std::string::npos) << line;
  }
  // Nobody was logged in by it.
  EXPECT_EQ(MessageOf<LoggedOutUserException>(
                [&] { CallExternal(0, side.session, &Auth::SessionInfoProvider::GetLoggedInUser); }),
            "There's no logged in user!");
}

TEST_P(RootUserTest, WritesNoNoticeLineBelowTheNoticeLevel) {
  const Side side = StartSide(1, "root");
  LogCapture capture(side.name);
  Poco::Logger::get(side.name).setLevel(Poco::Message::PRIO_WARNING);
  const CreatedLogin created = CreateRoot(side);
  Poco::Logger::get(side.name).setLevel(Poco::Message::PRIO_TRACE);

  EXPECT_EQ(capture.Count("Root user created"), 0) << capture.Joined();
  EXPECT_EQ(StoredPrincipals(side).size(), 1u);
  EXPECT_EQ(AccessEntryCount(*side.client), 1u);
}

TEST_P(RootUserTest, RefusesAPasswordThatBreaksTheRulesBeforeWritingAnything) {
  const Side side = StartSide(1, "root");
  struct Case {
    const char* password;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"Ab1-", "The given password should contain at least 8 characters."},
      {"quiet-harbor-42", "The given password should contain at least one uppercase character."},
      {"Quiet-Harbor-Root-42", "The given password should not contain the username."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { CreateRoot(side, c.password); }), c.refusal);
  }
  EXPECT_TRUE(StoredPrincipals(side).empty());
  EXPECT_EQ(AccessEntryCount(*side.client), 0u);

  // The rules follow the kelsum's settings of their own group only.
  Config::SettingList settings;
  settings.emplace_back("Sso.MinimumLength", uint32_t{30});
  CallExternal(0, side.session, &Config::Configurable::ApplySettings, settings);
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { CreateRoot(side, "Ab1-"); }),
            "The given password should contain at least 8 characters.");
  settings.assign(1, Config::Setting("PasswordComplexity.MinimumLength", uint32_t{20}));
  CallExternal(0, side.session, &Config::Configurable::ApplySettings, settings);
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { CreateRoot(side); }),
            "The given password should contain at least 20 characters.");
  EXPECT_TRUE(StoredPrincipals(side).empty());
}

TEST_P(RootUserTest, ARootShareThatCannotBeWrittenTakesTheRootUserWithIt) {
  // The session's metadata store is gone when the root share is written.
  const Side broken = StartSide(1, "root", StoppedActor());
  EXPECT_THROW(CreateRoot(broken), std::exception);
  EXPECT_TRUE(StoredPrincipals(broken).empty());

  // The kelsum can still get its root user.
  const Side side = StartSide(2, "root");
  const CreatedLogin created = CreateRoot(side);
  const auto stored = StoredPrincipals(side);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].second, created.id);
  EXPECT_EQ(AccessEntryCount(*side.client), 1u);
}

INSTANTIATE_TEST_SUITE_P(HubAndMock, RootUserTest,
                         ::testing::Values(Backend{KelsumVersion{5}, true}, Backend{KelsumVersion::V6, true},
                                           Backend{KelsumVersion{5}, false}, Backend{KelsumVersion::V6, false}),
                         BackendName);

// ---- The root user's crypto provider ------------------------------------------

TEST(RootUserCryptoProviderTest, AnswersEveryRequestWithTheRootPair) {
  const Auth::PrincipalId root = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  const Auth::PrincipalId other = {{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};
  const std::shared_ptr<RSACryptoHelper> key = CreateRSACryptoHelperWithNewKey(KelsumVersion::V6);
  UserSessionActor::RootUserCryptoProvider provider(root, key);
  const std::vector<std::vector<Auth::PrincipalId>> requests = {{}, {root}, {other}, {other, root, other}};
  for (const auto& request : requests) {
    SCOPED_TRACE(request.size());
    const Auth::PrincipalCryptoList answer = provider.GetPrincipalCryptos(request);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].first, root);
    EXPECT_EQ(answer[0].second, key);
  }
  EXPECT_EQ(provider.GetRootUserCrypto(other), key);
}

}  // namespace
}  // namespace SessionV6Test
