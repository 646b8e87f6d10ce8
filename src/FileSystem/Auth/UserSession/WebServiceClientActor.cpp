/*
 * Turns typed login and membership calls into requests for the fetcher actor and decodes the
 * answers. Helpers in the unnamed namespace build a FetchParams step by step: method and path
 * first, then a bearer token and a one-field JSON body where a call needs them. Awaiting the
 * fetcher yields parsed JSON, which WebServiceResponseHelper turns into a record; the invalidating
 * calls go through FetchNoContent instead. RetrieveKelsumLinkParams chains the other methods: log
 * in, settle the workspace, find the kelsum, then unwrap the keys, with each step using what the
 * earlier ones returned.
 */
#include "FileSystem/Auth/UserSession/WebServiceClientActor.h"

#include <sstream>
#include <utility>

#include <Poco/JSON/Object.h>
#include <boost/format.hpp>

#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Auth/UserSession/ScramContext.h"
#include "FileSystem/Auth/UserSession/Utils/KelsumListing.h"
#include "FileSystem/Auth/UserSession/WebCryptoHelper.h"
#include "Platform/Base64.h"
#include "Platform/SecretTaking.h"
#include "WebService/WebServiceFetcherBase.h"

// Fills the two placeholders in order: workspace "w1" with sub-path "members/me" gives
// "workspaces/w1/members/me". The slash between them comes from the format, so the sub-path must
// start without one.
std::string MakeWorkspacePath(const std::string& workspaceId, const std::string& subPath) {
  return (boost::format("workspaces/%1%/%2%") % workspaceId % subPath).str();
}

namespace Auth {

namespace {

// Used twice in AwaitFetchWorkspaceId, as the request's error message and for an answer without an
// id, so that both cases carry the same text.
constexpr char kNoWorkspace[] = "No workspace with this name.";

struct ParsedServiceAccountToken {
  SecureString authToken;
  SecureString secret;
};

// The bearer half keeps the first colon; further colons stay in the secret.
ParsedServiceAccountToken ParseServiceAccountToken(const SecureString& token) {
  // For "a:b:c:d" the first colon is at 1 and the second at 3, which gives the token "a:b" and the
  // secret "c:d".
  const size_t first = token.find(':');
  // Without a first colon the second search is skipped: npos + 1 would wrap to 0 and search from
  // the beginning again.
  const size_t second = first == SecureString::npos ? SecureString::npos : token.find(':', first + 1);
  // One colon is refused just as none is, so "a:b" throws here.
  if (second == SecureString::npos) {
    ORVIK_THROW(InvalidArgumentException("Invalid service account token"));
  }
  return ParsedServiceAccountToken{SecureString(token.substr(0, second)), SecureString(token.substr(second + 1))};
}

// A JSON object of one string value, in compact form.
std::string OneKeyBody(const std::string& key, const SecureString& value) {
  Poco::JSON::Object body;
  body.set(key, std::string(value.data(), value.size()));
  std::ostringstream text;
  body.stringify(text);
  return text.str();
}

// Overload for values that are already plain strings, such as ids; a SecureString argument selects
// the other one.
std::string OneKeyBody(const std::string& key, const std::string& value) {
  Poco::JSON::Object body;
  body.set(key, value);
  std::ostringstream text;
  body.stringify(text);
  return text.str();
}

FetchParams Request(const std::string& method, std::string path) {
  FetchParams params;
  params.method = method;
  params.path = std::move(path);
  return params;
}

// Takes the params by value, so a call can wrap Request directly and still keep the finished
// result const.
FetchParams Bearer(FetchParams params, const SecureString& token) {
  params.token = token;
  return params;
}

// The encoded text of a key is as secret as the key, so it goes straight into a SecureString.
SecureString SingleLineBase64(const SecureString& bytes) {
  return TakeSecret(Base64EncodeSingleLine(MemRange(bytes.data(), bytes.size())));
}

std::string Get() { return "GET"; }
std::string Post() { return "POST"; }
std::string Put() { return "PUT"; }

}  // namespace

WebServiceClientActor::WebServiceClientActor(ActorRef fetcher, TimeSourcePtr time)
    : fetcher_(std::move(fetcher)), time_(std::move(time)) {}

// The argument is an already parsed answer, so both clocks are read after the response has
// arrived. The steady time and the wall-clock time are set together or not at all: with a null
// time_ the parser's own values stay in place.
KelsumTokensData WebServiceClientActor::Received(KelsumTokensData tokens) const {
  if (time_) {
    tokens.receivedAt = time_->SteadyNow();
    tokens.receivedAtWallClock = time_->SystemNow();
  }
  return tokens;
}

// -- WebServiceMemberClient --

WorkspaceMemberData WebServiceClientActor::FetchWorkspaceMember(const std::string& workspaceId,
                                                                const SecureString& workspaceToken) {
  const FetchParams params = Bearer(Request(Get(), MakeWorkspacePath(workspaceId, "members/me")), workspaceToken);
  return WebServiceResponseHelper::ParseWorkspaceMemberInfoResponse(
      AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::Fetch, params));
}

CurrentPrincipal WebServiceClientActor::FetchCurrentPrincipal(const std::string& workspaceId,
                                                              const std::string& kelsumId,
                                                              const SecureString& kelsumToken) {
  // The principal path is nested twice: workspace "w1" and kelsum "k1" end up as
  // "workspaces/w1/kelsums/k1/principals/me".
  const std::string path = (boost::format("kelsums/%1%/principals/me") % kelsumId).str();
  const FetchParams params = Bearer(Request(Get(), MakeWorkspacePath(workspaceId, path)), kelsumToken);
  return WebServiceResponseHelper::ParseCurrentPrincipalResponse(
      AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::Fetch, params));
}

ServiceAccountData WebServiceClientActor::FetchServiceAccount(const SecureString& authToken) {
  const FetchParams params = Bearer(Request(Get(), "service-accounts/me"), authToken);
  return WebServiceResponseHelper::ParseServiceAccountResponse(
      AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::Fetch, params));
}

// -- WebServiceLoginClient --

UserLoginData WebServiceClientActor::LoginUser(const std::string& email, const SecureString& password) {
  // One context must serve both rounds: the final message answers the challenge to the first
  // message that this same object generated, so a second context could not complete the exchange.
  const ScramContext scram(email, password);
  FetchParams first = Request(Post(), "user-login/first");
  first.body = scram.GenerateClientFirst();
  const JsonObjectPtr challenge = AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::Fetch, first);

  FetchParams final = Request(Post(), "user-login/final");
  {
    // The inner block ends the life of this SecureString before the next await, so only the copy
    // in the request body remains while the call is suspended.
    const SecureString proof = scram.GenerateClientFinal(challenge);
    final.body = std::string(proof.data(), proof.size());
  }
  final.queryParameters = {{{"ephemeral", "true"}}};
  final.errorMessage = "Invalid email or password.";
  return WebServiceResponseHelper::ParseGlobalLoginResponse(
      AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::Fetch, final));
}

ServiceAccountLoginData WebServiceClientActor::LoginServiceAccount(const SecureString& serviceAccountToken) {
  // Not const, because both halves are moved into the result below. Splitting comes first, so a
  // malformed token throws with nothing sent.
  ParsedServiceAccountToken parsed = ParseServiceAccountToken(serviceAccountToken);
  const FetchParams params = Bearer(Request(Get(), "service-accounts/me"), parsed.authToken);
  const ServiceAccountData account = WebServiceResponseHelper::ParseServiceAccountResponse(
      AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::Fetch, params));
  // The bearer half is moved only now, after the request has used it. The secret half is not part
  // of the request; it goes back to the caller, who needs it to decrypt the account key.
  return ServiceAccountLoginData{account.workspaceId, std::move(parsed.authToken), account.encryptedAccountKey,
                                 std::move(parsed.secret)};
}

void WebServiceClientActor::InvalidateUserToken(const SecureString& userToken) {
  FetchParams params = Request(Put(), "user-login/invalidate");
  // The token to be ended travels in the body, and the request carries no bearer token.
  params.body = OneKeyBody("accessToken", userToken);
  AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::FetchNoContent, params);
}

WorkspaceLoginData WebServiceClientActor::LoginWorkspace(const std::string& workspaceId,
                                                         const SecureString& userToken) {
  // The user token authorises the request, while the workspace is named in the body, since this
  // path does not lie under "workspaces/".
  FetchParams params = Bearer(Request(Post(), "workspace-login"), userToken);
  params.body = OneKeyBody("workspaceId", workspaceId);
  params.queryParameters = {{{"ephemeral", "true"}}};
  params.errorMessage = "You do not have permission to log into this workspace.";
  return WebServiceResponseHelper::ParseWorkspaceLoginResponse(
      AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::Fetch, params));
}

// Sends no login request: the account's own token becomes the workspace access token, and the
// member record supplies the encrypted keys. The result has the same shape as that of
// LoginWorkspace, so RetrieveKelsumLinkParams can treat users and service accounts alike from
// there on.
WorkspaceLoginData WebServiceClientActor::LoginWorkspaceAsServiceAccount(const ServiceAccountLoginData& account) {
  const WorkspaceMemberData member = FetchWorkspaceMember(account.workspaceId, account.authToken);
  WorkspaceLoginData login;
  login.accessToken = account.authToken;
  login.workspaceId = member.workspaceId;
  login.encryptedPrivateKeyByUserKey = member.encryptedPrivateKeyByUserKey;
  login.encryptedInvitationPrivateKeyByMemberKey = member.encryptedInvitationPrivateKeyByMemberKey;
  login.encryptedWorkspaceCommonKeyByInvitationKey = member.encryptedWorkspaceCommonKeyByInvitationKey;
  return login;
}

void WebServiceClientActor::InvalidateWorkspaceToken(const SecureString& workspaceToken) {
  FetchParams params = Request(Put(), "workspace-login/invalidate");
  params.body = OneKeyBody("accessToken", workspaceToken);
  AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::FetchNoContent, params);
}

KelsumTokensData WebServiceClientActor::LoginKelsum(const std::string& workspaceId, const std::string& kelsumId,
                                                    const SecureString& workspaceToken) {
  FetchParams params = Bearer(Request(Post(), MakeWorkspacePath(workspaceId, "kelsum-login")), workspaceToken);
  params.body = OneKeyBody("kelsumId", kelsumId);
  return Received(WebServiceResponseHelper::ParseKelsumTokenResponse(
      AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::Fetch, params)));
}

void WebServiceClientActor::InvalidateKelsumToken(const std::string& workspaceId, const SecureString& kelsumToken) {
  FetchParams params = Request(Put(), MakeWorkspacePath(workspaceId, "kelsum-login/invalidate"));
  params.body = OneKeyBody("accessToken", kelsumToken);
  AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::FetchNoContent, params);
}

KelsumTokensData WebServiceClientActor::RefreshKelsumTokens(const std::string& workspaceId,
                                                            const SecureString& refreshToken) {
  // No bearer token is set: the refresh token in the body is the credential, so the caller needs
  // no access token to make this call.
  FetchParams params = Request(Post(), MakeWorkspacePath(workspaceId, "kelsum-login/refresh"));
  params.body = OneKeyBody("refreshToken", refreshToken);
  return Received(WebServiceResponseHelper::ParseKelsumTokenResponse(
      AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::Fetch, params)));
}

KelsumLinkParams WebServiceClientActor::RetrieveKelsumLinkParams(const std::string& login,
                                                                 const SecureString& secret,
                                                                 const std::string& workspaceName,
                                                                 const std::string& kelsumName) {
  // Both branches below must fill these two: the workspace's token with its encrypted keys, and
  // the key that opens the first of them.
  WorkspaceLoginData workspace;
  SecureString key;
  if (IsServiceAccountLogin(login, secret)) {
    // On this branch workspaceName is not read: the workspace is the one the account belongs to.
    const ServiceAccountLoginData account = LoginServiceAccount(secret);
    workspace = LoginWorkspaceAsServiceAccount(account);
    // The secret half of the token opens the account key, which then takes the place of the user
    // key in the steps below.
    key = WebCryptoHelper::DecryptServiceAccountKeyGuarded(account.encryptedServiceAccountKey, account.secret);
  } else {
    const UserLoginData user = LoginUser(login, secret);
    // The name has to be resolved before the workspace login, because that login takes an id. The
    // look-up itself sends no token.
    const std::string workspaceId = AwaitFetchWorkspaceId(workspaceName);
    workspace = LoginWorkspace(workspaceId, user.accessToken);
    // The login password is used a second time here, to open the user key with the salt and
    // iteration count that came with the login answer.
    key = WebCryptoHelper::DecryptUserKeyGuarded(user.encryptedUserKey, secret, user.encryptedUserKeySalt,
                                                 user.encryptedUserKeyIterations);
  }
  // Done before the member and common keys are decrypted, so an unknown kelsum name ends the call
  // without unwrapping them.
  const FetchedKelsumInfo kelsum = AwaitFetchKelsumInfo(kelsumName, workspace.workspaceId, workspace.accessToken);

  // The keys open one another in a chain: the user or account key opens the member key, the member
  // key opens the invitation key, and that opens the workspace's common key.
  const SecureString memberKey = WebCryptoHelper::DecryptPrivateKey(workspace.encryptedPrivateKeyByUserKey, key);
  const SecureString commonKey =
      WebCryptoHelper::DecryptWorkspaceCommonKey(workspace.encryptedWorkspaceCommonKeyByInvitationKey,
                                                 workspace.encryptedInvitationPrivateKeyByMemberKey, memberKey);
  KelsumLinkParams params;
  params.privateKey = SingleLineBase64(memberKey);
  params.workspaceKey = SingleLineBase64(commonKey);
  params.workspaceToken = workspace.accessToken;
  params.kelsumId = kelsum.kelsumId;
  params.discoveryServiceEndpoint = kelsum.discoveryServiceEndpoint;
  params.hubDataEndpoints = kelsum.hubDataEndpoints;
  return params;
}

// -- WebServiceClientSettings --

std::string WebServiceClientActor::GetServiceUrl() const {
  return AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::GetServiceUrl);
}

void WebServiceClientActor::SetServiceUrl(const std::string& address) {
  AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::SetServiceUrl, address);
}

// -- look-ups by name --

std::string WebServiceClientActor::AwaitFetchWorkspaceId(const std::string& workspaceName) const {
  FetchParams params = Request(Get(), "workspace-login/config");
  params.queryParameters = {{{"queryType", "name"}, {"queryValue", workspaceName}}};
  params.errorMessage = kNoWorkspace;
  const JsonObjectPtr answer = AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::Fetch, params);
  const std::optional<std::string> id = ReadWorkspaceId(answer);
  if (!id) {
    ORVIK_THROW(ResourceNotFoundException(kNoWorkspace));
  }
  return *id;
}

WebServiceClientActor::FetchedKelsumInfo WebServiceClientActor::AwaitFetchKelsumInfo(
    const std::string& kelsumName, const std::string& workspaceId, const SecureString& workspaceToken) const {
  const FetchParams params = Bearer(Request(Get(), MakeWorkspacePath(workspaceId, "kelsums")), workspaceToken);
  const JsonArrayPtr listing = AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::FetchArray, params);
  const FetchedKelsumInfo info = FindKelsumByName(listing, kelsumName);
  // FindKelsumByName reports a miss as an empty id, not by throwing. The id is tested before the
  // endpoint, as an unknown name would otherwise be reported as a missing discovery endpoint.
  if (info.kelsumId.empty()) {
    ORVIK_THROW(ResourceNotFoundException("No kelsum with this name."));
  }
  if (info.discoveryServiceEndpoint.empty()) {
    ORVIK_THROW(ResourceNotFoundException("Unable to fetch discovery endpoint."));
  }
  return info;
}

}  // namespace Auth
