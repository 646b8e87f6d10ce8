#include "FileSystem/Auth/UserSession/Utils/WebServiceResponseHelper.h"

#include <exception>
#include <typeinfo>
#include <utility>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/RegularExpression.h>
#include <boost/uuid/string_generator.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Platform/SecretTaking.h"

namespace Auth {

namespace {

std::string Text(const Poco::JSON::Object::Ptr& object, const std::string& key) {
  return object->get(key).convert<std::string>();
}

SecureString Secret(const Poco::JSON::Object::Ptr& object, const std::string& key) {
  return TakeSecret(Text(object, key));
}

Poco::JSON::Object::Ptr InnerObject(const Poco::JSON::Object::Ptr& object, const std::string& key) {
  return object->get(key).extract<Poco::JSON::Object::Ptr>();
}

boost::uuids::uuid Uuid(const Poco::JSON::Object::Ptr& object, const std::string& key) {
  return ParseCanonicalUuid(Text(object, key));
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

WorkspaceMemberData DecodeMember(const Poco::JSON::Object::Ptr& response) {
  WorkspaceMemberData member;
  member.memberId = Uuid(response, "id");
  const Poco::Dynamic::Var user = response->get("user");
  if (!user.isEmpty()) {
    member.email = Text(user.extract<Poco::JSON::Object::Ptr>(), "email");
  }
  member.joinedOn = Text(response, "joinedOn");
  member.encryptedPrivateKeyByUserKey = Text(response, "ePrivateKeyByUserKey");
  member.encryptedInvitationPrivateKeyByMemberKey = Text(response, "eInvitationPrivateKeyByMemberKey");
  const Poco::JSON::Object::Ptr workspace = InnerObject(response, "workspace");
  const Poco::JSON::Object::Ptr invitation = InnerObject(response, "invitation");
  member.workspaceId = Text(workspace, "id");
  member.encryptedWorkspaceCommonKeyByInvitationKey = Text(invitation, "eWorkspaceCommonKeyByInvitationKey");
  return member;
}

}  // namespace

boost::uuids::uuid ParseCanonicalUuid(const std::string& text) {
  bool canonical = text.size() == 36;
  for (size_t i = 0; canonical && i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    canonical = hyphen ? text[i] == '-' : IsHexDigit(text[i]);
  }
  if (!canonical) {
    ORVIK_THROW(InvalidArgumentException("Invalid UUID."));
  }
  return boost::uuids::string_generator()(text);
}

UserLoginData WebServiceResponseHelper::ParseGlobalLoginResponse(const JsonObjectPtr& response) {
  try {
    UserLoginData login;
    login.accessToken = Secret(response, "accessToken");
    login.encryptedUserKey = Text(response, "userEncryptedKey");
    login.encryptedUserKeySalt = Text(response, "userEncryptedKeySalt");
    login.encryptedUserKeyIterations = response->get("userEncryptedKeyIterations").convert<int32_t>();
    return login;
  } catch (...) {
    ORVIK_THROW(UnauthorizedException("Invalid global login response."));
  }
}

KelsumTokensData WebServiceResponseHelper::ParseKelsumTokenResponse(const JsonObjectPtr& response) {
  const Poco::Dynamic::Var accessToken = response->get("accessToken");
  const Poco::Dynamic::Var accessTokenTtl = response->get("accessTokenTtl");
  const Poco::Dynamic::Var refreshToken = response->get("refreshToken");
  const Poco::Dynamic::Var refreshTokenTtl = response->get("refreshTokenTtl");
  if (accessToken.isEmpty()) {
    ORVIK_THROW(WrongCredentialsException("Kelsum login response is missing access token"));
  }
  if (accessTokenTtl.isEmpty()) {
    ORVIK_THROW(WrongCredentialsException("Kelsum login response is missing access token ttl"));
  }
  if (refreshToken.isEmpty()) {
    ORVIK_THROW(WrongCredentialsException("Kelsum login response is missing refresh token"));
  }
  if (refreshTokenTtl.isEmpty()) {
    ORVIK_THROW(WrongCredentialsException("Kelsum login response is missing refresh token ttl"));
  }
  KelsumTokensData tokens;
  tokens.receivedAt = std::chrono::steady_clock::now();
  tokens.receivedAtWallClock = std::chrono::system_clock::now();
  try {
    tokens.accessToken = TakeSecret(accessToken.convert<std::string>());
    tokens.accessTokenTtlSeconds = accessTokenTtl.convert<uint64_t>();
    tokens.refreshToken = TakeSecret(refreshToken.convert<std::string>());
    tokens.refreshTokenTtlSeconds = refreshTokenTtl.convert<uint64_t>();
  } catch (const std::exception& e) {
    ORVIK_THROW(WrongCredentialsException(std::string("Kelsum login returned unexpected payload: ") + e.what()));
  }
  return tokens;
}

CurrentPrincipal WebServiceResponseHelper::ParseCurrentPrincipalResponse(const JsonObjectPtr& response) {
  CurrentPrincipal principal;
  principal.principalId = Uuid(response, "principalId");
  principal.isAdmin = response->get("isAdmin").extract<bool>();
  const Poco::Dynamic::Var groups = response->get("groupCryptos");
  if (!groups.isEmpty() && groups.type() == typeid(Poco::JSON::Array::Ptr)) {
    const Poco::JSON::Array::Ptr list = groups.extract<Poco::JSON::Array::Ptr>();
    for (unsigned i = 0; i < list->size(); ++i) {
      const Poco::JSON::Object::Ptr element = list->getObject(i);
      GroupCrypto group;
      group.principalId = Uuid(element, "principalId");
      const Poco::JSON::Array::Ptr chain = element->getArray("keyChain");
      for (unsigned j = 0; j < chain->size(); ++j) {
        group.keyChain.push_back(chain->get(j).convert<std::string>());
      }
      principal.groupCryptos.push_back(std::move(group));
    }
  }
  return principal;
}

ServiceAccountData WebServiceResponseHelper::ParseServiceAccountResponse(const JsonObjectPtr& response) {
  try {
    ServiceAccountData account;
    account.id = Text(response, "id");
    account.workspaceId = Text(response, "workspaceId");
    account.memberId = Text(response, "memberId");
    account.name = Text(response, "name");
    account.encryptedAccountKey =
        Text(InnerObject(response, "serviceIdentity"), "eAccountKeyByServiceIdentitySecretKey");
    return account;
  } catch (...) {
    ORVIK_THROW(UnauthorizedException("Invalid service account response."));
  }
}

WorkspaceMemberData WebServiceResponseHelper::ParseWorkspaceMemberInfoResponse(const JsonObjectPtr& response) {
  try {
    return DecodeMember(response);
  } catch (...) {
    ORVIK_THROW(UnauthorizedException("Invalid workspace member info response."));
  }
}

WorkspaceLoginData WebServiceResponseHelper::ParseWorkspaceLoginResponse(const JsonObjectPtr& response) {
  try {
    const Poco::JSON::Object::Ptr tokens = InnerObject(response, "tokens");
    const Poco::JSON::Object::Ptr currentMember = InnerObject(response, "currentMember");
    const Poco::JSON::Object::Ptr workspace = InnerObject(currentMember, "workspace");
    WorkspaceLoginData login;
    login.accessToken = Secret(tokens, "accessToken");
    login.workspaceId = Text(workspace, "id");
    WorkspaceMemberData member = DecodeMember(currentMember);
    login.encryptedPrivateKeyByUserKey = std::move(member.encryptedPrivateKeyByUserKey);
    login.encryptedInvitationPrivateKeyByMemberKey = std::move(member.encryptedInvitationPrivateKeyByMemberKey);
    login.encryptedWorkspaceCommonKeyByInvitationKey = std::move(member.encryptedWorkspaceCommonKeyByInvitationKey);
    return login;
  } catch (...) {
    ORVIK_THROW(UnauthorizedException("Invalid workspace login response."));
  }
}

bool IsServiceAccountToken(const SecureString& token) {
  static const Poco::RegularExpression pattern("^[^:]+:[^:]+:[^:]+$", 0, true);
  std::string subject(token.data(), token.size());
  bool matched = false;
  try {
    Poco::RegularExpression::Match match;
    matched = pattern.match(subject, 0, match) > 0 && match.offset == 0 && match.length == subject.size();
  } catch (...) {
    // A token the expression cannot run over is no service-account token.
  }
  PlatformInternal::CleanseMemory(subject.data(), subject.size());
  return matched;
}

bool IsServiceAccountLogin(const std::string& email, const SecureString& password) {
  return email.empty() && IsServiceAccountToken(password);
}

}  // namespace Auth
