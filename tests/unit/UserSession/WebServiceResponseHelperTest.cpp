#include "FileSystem/Auth/UserSession/Utils/WebServiceResponseHelper.h"

#include <optional>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "ThrownBy.h"

namespace {

using Auth::WebServiceResponseHelper;

constexpr char kMemberId[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr char kGroupId[] = "AABBCCDD-EEFF-0011-2233-445566778899";

const char kGlobalLogin[] = R"({"accessToken": "at-1", "userEncryptedKey": "d3JhcHBlZA==",
  "userEncryptedKeySalt": "c2FsdA==", "userEncryptedKeyIterations": 210000})";
const char kKelsumTokens[] = R"({"accessToken": "access-1", "accessTokenTtl": 3600,
  "refreshToken": "refresh-1", "refreshTokenTtl": 86400})";
const char kCurrentPrincipal[] = R"({"principalId": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "isAdmin": true,
  "groupCryptos": [{"principalId": "AABBCCDD-EEFF-0011-2233-445566778899", "keyChain": ["k1", "k2"]},
                   {"principalId": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "keyChain": []}]})";
const char kServiceAccount[] = R"({"id": "sa-1", "workspaceId": "ws-1", "memberId": "m-1", "name": "robot",
  "serviceIdentity": {"eAccountKeyByServiceIdentitySecretKey": "YWNjb3VudA=="}})";
const char kMember[] = R"({"id": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "user": {"email": "a@example.com"},
  "joinedOn": "2026-01-02T03:04:05Z", "workspace": {"id": "ws-1"}, "ePrivateKeyByUserKey": "bWVtYmVy",
  "eInvitationPrivateKeyByMemberKey": "aW52aXRhdGlvbg==",
  "invitation": {"eWorkspaceCommonKeyByInvitationKey": "Y29tbW9u"}})";

Poco::JSON::Object::Ptr Parse(const std::string& text) {
  return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

/// One change to a document: the key at a dotted path removed (no value) or
/// set to the JSON text given ("null" included).
struct Change {
  std::string path;
  std::optional<std::string> json;
};

Poco::JSON::Object::Ptr Changed(const std::string& text, const std::vector<Change>& changes) {
  Poco::JSON::Object::Ptr root = Parse(text);
  for (const Change& change : changes) {
    Poco::JSON::Object::Ptr parent = root;
    std::string key = change.path;
    for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.')) {
      parent = parent->getObject(key.substr(0, dot));
      key = key.substr(dot + 1);
    }
    if (change.json) {
      // The parser takes objects and arrays only at the top.
      parent->set(key, Parse("{\"v\": " + *change.json + "}")->get("v"));
    } else {
      parent->remove(key);
    }
  }
  return root;
}

enum class Kind { GlobalLogin, ServiceAccount, Member, WorkspaceLogin };

std::string WorkspaceLogin() {
  return std::string(R"({"tokens": {"accessToken": "ws-token"}, "currentMember": )") + kMember + "}";
}

void Decode(Kind kind, const Poco::JSON::Object::Ptr& response) {
  switch (kind) {
    case Kind::GlobalLogin:
      WebServiceResponseHelper::ParseGlobalLoginResponse(response);
      break;
    case Kind::ServiceAccount:
      WebServiceResponseHelper::ParseServiceAccountResponse(response);
      break;
    case Kind::Member:
      WebServiceResponseHelper::ParseWorkspaceMemberInfoResponse(response);
      break;
    case Kind::WorkspaceLogin:
      WebServiceResponseHelper::ParseWorkspaceLoginResponse(response);
      break;
  }
}

struct StrictCase {
  Kind kind;
  std::vector<Change> changes;
  std::string message;
};

TEST(WebServiceResponseHelperTest, AMissingOrMistypedFieldFailsTheWholeAnswerWithItsFixedText) {
  const std::string login = "Invalid global login response.";
  const std::string account = "Invalid service account response.";
  const std::string member = "Invalid workspace member info response.";
  const std::string workspace = "Invalid workspace login response.";
  const std::vector<StrictCase> cases = {
      {Kind::GlobalLogin, {{"accessToken", {}}}, login},
      {Kind::GlobalLogin, {{"accessToken", "null"}}, login},
      {Kind::GlobalLogin, {{"userEncryptedKey", {}}}, login},
      {Kind::GlobalLogin, {{"userEncryptedKeySalt", {}}}, login},
      {Kind::GlobalLogin, {{"userEncryptedKeyIterations", {}}}, login},
      {Kind::GlobalLogin, {{"userEncryptedKeyIterations", R"("many")"}}, login},
      {Kind::GlobalLogin, {{"userEncryptedKeyIterations", "4294967296"}}, login},
      {Kind::ServiceAccount, {{"id", {}}}, account},
      {Kind::ServiceAccount, {{"workspaceId", {}}}, account},
      {Kind::ServiceAccount, {{"memberId", "null"}}, account},
      {Kind::ServiceAccount, {{"name", {}}}, account},
      {Kind::ServiceAccount, {{"serviceIdentity", {}}}, account},
      {Kind::ServiceAccount, {{"serviceIdentity", R"("key")"}}, account},
      {Kind::ServiceAccount, {{"serviceIdentity.eAccountKeyByServiceIdentitySecretKey", {}}}, account},
      {Kind::Member, {{"id", {}}}, member},
      {Kind::Member, {{"id", R"("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}")"}}, member},
      {Kind::Member, {{"id", R"(" 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")"}}, member},
      {Kind::Member, {{"id", R"("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 ")"}}, member},
      {Kind::Member, {{"id", R"("0f1e2d3c4b5a69788796a5b4c3d2e1f0")"}}, member},
      {Kind::Member, {{"id", R"("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg")"}}, member},
      {Kind::Member, {{"id", "42"}}, member},
      {Kind::Member, {{"user.email", {}}}, member},
      {Kind::Member, {{"user", R"("a@example.com")"}}, member},
      {Kind::Member, {{"joinedOn", {}}}, member},
      {Kind::Member, {{"ePrivateKeyByUserKey", {}}}, member},
      {Kind::Member, {{"eInvitationPrivateKeyByMemberKey", "null"}}, member},
      {Kind::Member, {{"workspace", {}}}, member},
      {Kind::Member, {{"workspace", R"("ws-1")"}}, member},
      {Kind::Member, {{"workspace.id", {}}}, member},
      {Kind::Member, {{"invitation", {}}}, member},
      {Kind::Member, {{"invitation.eWorkspaceCommonKeyByInvitationKey", {}}}, member},
      {Kind::WorkspaceLogin, {{"tokens", {}}}, workspace},
      {Kind::WorkspaceLogin, {{"tokens", R"("ws-token")"}}, workspace},
      {Kind::WorkspaceLogin, {{"tokens.accessToken", {}}}, workspace},
      {Kind::WorkspaceLogin, {{"currentMember", {}}}, workspace},
      {Kind::WorkspaceLogin, {{"currentMember.workspace", {}}}, workspace},
      {Kind::WorkspaceLogin, {{"currentMember.workspace.id", {}}}, workspace},
      // A failure inside the member part is the workspace login's failure.
      {Kind::WorkspaceLogin, {{"currentMember.invitation", {}}}, workspace},
      {Kind::WorkspaceLogin, {{"currentMember.id", R"("not-a-uuid")"}}, workspace},
      {Kind::WorkspaceLogin, {{"currentMember.user.email", {}}}, workspace},
  };
  for (const StrictCase& c : cases) {
    const std::string document = c.kind == Kind::GlobalLogin      ? kGlobalLogin
                                 : c.kind == Kind::ServiceAccount ? kServiceAccount
                                 : c.kind == Kind::Member         ? kMember
                                                                  : WorkspaceLogin();
    SCOPED_TRACE(c.changes.front().path + " in " + document);
    const Poco::JSON::Object::Ptr response = Changed(document, c.changes);
    EXPECT_EQ(WrappedMessageOf<UnauthorizedException>([&] { Decode(c.kind, response); }), c.message);
  }
  // The null object is guarded too.
  for (Kind kind : {Kind::GlobalLogin, Kind::ServiceAccount, Kind::Member, Kind::WorkspaceLogin}) {
    EXPECT_FALSE(MessageOf<UnauthorizedException>([&] { Decode(kind, nullptr); }).empty());
  }
}

TEST(WebServiceResponseHelperTest, CompleteAnswersDecodeIntoTheirRecords) {
  const Auth::UserLoginData login = WebServiceResponseHelper::ParseGlobalLoginResponse(Parse(kGlobalLogin));
  EXPECT_EQ(login.accessToken, "at-1");
  EXPECT_EQ(login.encryptedUserKey, "d3JhcHBlZA==");
  EXPECT_EQ(login.encryptedUserKeySalt, "c2FsdA==");
  EXPECT_EQ(login.encryptedUserKeyIterations, 210000);
  // Numeric text is a number.
  EXPECT_EQ(WebServiceResponseHelper::ParseGlobalLoginResponse(
                Changed(kGlobalLogin, {{"userEncryptedKeyIterations", R"("15000")"}}))
                .encryptedUserKeyIterations,
            15000);

  const Auth::ServiceAccountData account =
      WebServiceResponseHelper::ParseServiceAccountResponse(Parse(kServiceAccount));
  EXPECT_EQ(account.id, "sa-1");
  EXPECT_EQ(account.workspaceId, "ws-1");
  EXPECT_EQ(account.memberId, "m-1");
  EXPECT_EQ(account.name, "robot");
  EXPECT_EQ(account.encryptedAccountKey, "YWNjb3VudA==");

  const Auth::WorkspaceMemberData member =
      WebServiceResponseHelper::ParseWorkspaceMemberInfoResponse(Parse(kMember));
  EXPECT_EQ(boost::uuids::to_string(member.memberId), kMemberId);
  EXPECT_EQ(member.email, std::optional<std::string>("a@example.com"));
  EXPECT_EQ(member.joinedOn, "2026-01-02T03:04:05Z");
  EXPECT_EQ(member.workspaceId, "ws-1");
  EXPECT_EQ(member.encryptedPrivateKeyByUserKey, "bWVtYmVy");
  EXPECT_EQ(member.encryptedInvitationPrivateKeyByMemberKey, "aW52aXRhdGlvbg==");
  EXPECT_EQ(member.encryptedWorkspaceCommonKeyByInvitationKey, "Y29tbW9u");
  // No user, or a null one: no e-mail and no failure.
  EXPECT_FALSE(
      WebServiceResponseHelper::ParseWorkspaceMemberInfoResponse(Changed(kMember, {{"user", "null"}})).email);
  EXPECT_FALSE(WebServiceResponseHelper::ParseWorkspaceMemberInfoResponse(Changed(kMember, {{"user", {}}})).email);

  const Auth::WorkspaceLoginData workspace =
      WebServiceResponseHelper::ParseWorkspaceLoginResponse(Parse(WorkspaceLogin()));
  EXPECT_EQ(workspace.accessToken, "ws-token");
  EXPECT_EQ(workspace.workspaceId, "ws-1");
  EXPECT_EQ(workspace.encryptedPrivateKeyByUserKey, "bWVtYmVy");
  EXPECT_EQ(workspace.encryptedInvitationPrivateKeyByMemberKey, "aW52aXRhdGlvbg==");
  EXPECT_EQ(workspace.encryptedWorkspaceCommonKeyByInvitationKey, "Y29tbW9u");
}

struct TokenCase {
  std::vector<Change> changes;
  std::string message;
};

TEST(WebServiceResponseHelperTest, TokenAnswersNameTheFirstMissingKeyOrTheFailedConversion) {
  const std::vector<TokenCase> cases = {
      {{{"accessToken", {}}}, "Kelsum login response is missing access token"},
      {{{"accessTokenTtl", {}}}, "Kelsum login response is missing access token ttl"},
      {{{"refreshToken", {}}}, "Kelsum login response is missing refresh token"},
      {{{"refreshToken", "null"}}, "Kelsum login response is missing refresh token"},
      {{{"refreshTokenTtl", {}}}, "Kelsum login response is missing refresh token ttl"},
      // The access token is reported first, and presence before conversion.
      {{{"accessTokenTtl", {}}, {"accessToken", {}}}, "Kelsum login response is missing access token"},
      {{{"accessTokenTtl", "-1"}, {"refreshTokenTtl", {}}}, "Kelsum login response is missing refresh token ttl"},
      {{{"accessTokenTtl", "-1"}}, "Kelsum login returned unexpected payload: Out of range"},
      {{{"refreshTokenTtl", "-5"}}, "Kelsum login returned unexpected payload: Out of range"},
      {{{"accessTokenTtl", R"("soon")"}}, "Kelsum login returned unexpected payload: Syntax error"},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.changes.front().path);
    const Poco::JSON::Object::Ptr response = Changed(kKelsumTokens, c.changes);
    EXPECT_EQ(WrappedMessageOf<WrongCredentialsException>(
                  [&] { WebServiceResponseHelper::ParseKelsumTokenResponse(response); }),
              c.message);
  }
  EXPECT_THROW(WebServiceResponseHelper::ParseKelsumTokenResponse(nullptr), Poco::NullPointerException);
}

TEST(WebServiceResponseHelperTest, TokenAnswersTakeBothTimesAndNumbersAsText) {
  const auto steadyBefore = std::chrono::steady_clock::now();
  const auto wallBefore = std::chrono::system_clock::now();
  const Auth::KelsumTokensData tokens = WebServiceResponseHelper::ParseKelsumTokenResponse(
      Changed(kKelsumTokens, {{"accessToken", "12345"}, {"refreshTokenTtl", R"("7200")"}}));
  EXPECT_EQ(tokens.accessToken, "12345");
  EXPECT_EQ(tokens.accessTokenTtlSeconds, 3600u);
  EXPECT_EQ(tokens.refreshToken, "refresh-1");
  EXPECT_EQ(tokens.refreshTokenTtlSeconds, 7200u);
  EXPECT_LE(steadyBefore, tokens.receivedAt);
  EXPECT_LE(tokens.receivedAt, std::chrono::steady_clock::now());
  EXPECT_LE(wallBefore, tokens.receivedAtWallClock);
  EXPECT_LE(tokens.receivedAtWallClock, std::chrono::system_clock::now());
}

TEST(WebServiceResponseHelperTest, CurrentPrincipalKeepsGroupsInOrderAndPassesTheLibrarysErrors) {
  const Auth::CurrentPrincipal principal =
      WebServiceResponseHelper::ParseCurrentPrincipalResponse(Parse(kCurrentPrincipal));
  EXPECT_EQ(boost::uuids::to_string(principal.principalId), kMemberId);
  EXPECT_TRUE(principal.isAdmin);
  ASSERT_EQ(principal.groupCryptos.size(), 2u);
  EXPECT_EQ(boost::uuids::to_string(principal.groupCryptos[0].principalId), "aabbccdd-eeff-0011-2233-445566778899");
  EXPECT_EQ(principal.groupCryptos[0].keyChain, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_TRUE(principal.groupCryptos[1].keyChain.empty());

  for (const char* groups : {"", "null", R"("groups")", "7"}) {
    SCOPED_TRACE(groups);
    const Auth::CurrentPrincipal without = WebServiceResponseHelper::ParseCurrentPrincipalResponse(
        *groups == 0 ? Changed(kCurrentPrincipal, {{"groupCryptos", {}}})
                     : Changed(kCurrentPrincipal, {{"groupCryptos", std::string(groups)}}));
    EXPECT_TRUE(without.groupCryptos.empty());
  }

  const auto decode = [](const Poco::JSON::Object::Ptr& response) {
    WebServiceResponseHelper::ParseCurrentPrincipalResponse(response);
  };
  const auto pocoMessage = [&](const Poco::JSON::Object::Ptr& response) {
    try {
      decode(response);
    } catch (const Poco::Exception& e) {
      return e.message();
    }
    return std::string("nothing thrown");
  };
  EXPECT_EQ(pocoMessage(Changed(kCurrentPrincipal, {{"principalId", {}}})), "Can not convert empty value.");
  EXPECT_EQ(pocoMessage(Changed(kCurrentPrincipal, {{"isAdmin", {}}})), "Can not extract empty value.");
  // A number is not a bool.
  EXPECT_NE(pocoMessage(Changed(kCurrentPrincipal, {{"isAdmin", "1"}})).find("Can not convert"), std::string::npos);
  const std::string lacking = std::string(R"({"principalId": ")") + kMemberId +
                              R"(", "isAdmin": false, "groupCryptos": [{"principalId": ")" + kGroupId + R"("}]})";
  EXPECT_THROW(decode(Parse(lacking)), Poco::NullPointerException);
  EXPECT_THROW(decode(Changed(kCurrentPrincipal, {{"groupCryptos", R"(["group"])"}})), Poco::NullPointerException);
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] {
              decode(Changed(kCurrentPrincipal, {{"principalId", R"("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}")"}}));
            }),
            "Invalid UUID.");
}

TEST(WebServiceResponseHelperTest, ServiceAccountTokensAreThreeNonEmptyPartsJoinedByTwoColons) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"orvik:account:c2VjcmV0", true},
      {"a:b:c", true},
      {"a b:c d:e=f", true},
      {"a:b", false},
      {":b:c", false},
      {"a::c", false},
      {"a:b:", false},
      {"a:b:c:d", false},
      {"", false},
      {"::", false},
      {std::string("a:b:c\n"), true},
      {std::string("a:b\n:c"), true},
      {std::string("a:b:c\0:d", 8), false},
      {std::string("a\0:b:c", 6), true},
  };
  for (const auto& [token, expected] : cases) {
    SCOPED_TRACE(token);
    EXPECT_EQ(Auth::IsServiceAccountToken(SecureString(token.data(), token.size())), expected);
    EXPECT_EQ(Auth::IsServiceAccountLogin("", SecureString(token.data(), token.size())), expected);
    EXPECT_FALSE(Auth::IsServiceAccountLogin("user@example.com", SecureString(token.data(), token.size())));
  }
}

}  // namespace
