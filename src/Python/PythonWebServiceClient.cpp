#include "Python/PythonWebServiceClient.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Auth/UserSession/WebCryptoHelper.h"
#include "Platform/Base64.h"
#include "Platform/SecretTaking.h"

namespace PythonModule {

namespace {

const Poco::Timespan kTimeout(30, 0);

// Everything but the unreserved characters: an id stays one path segment,
// adding neither segments nor a query nor a line break.
std::string Segment(const std::string& id) {
  std::string encoded;
  Poco::URI::encode(id, "/?#[]@!$&'()*+,;=:%", encoded);
  return encoded;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") {
    return true;
  }
  Poco::Net::IPAddress address;
  return Poco::Net::IPAddress::tryParse(host, address) && address.isLoopback();
}

// Whatever the service echoes back never shows the key.
std::string Redacted(std::string text, const std::optional<SecureString>& token) {
  if (token && !token->empty()) {
    const PlainSecretCopy copy(*token);
    const std::string& secret = copy.Text();
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[redacted]");
    }
  }
  return text;
}

std::string StatusPrefix(int status) {
  if (status == 401) {
    return "AuthenticationError: ";
  }
  if (status == 403) {
    return "PermissionDeniedError: ";
  }
  if (status == 404) {
    return "ResourceNotFoundError: ";
  }
  if (status < 500) {
    return "HTTPError: ";
  }
  return "ServerError: ";
}

Poco::JSON::Object::Ptr AsObject(const std::string& body) {
  return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
}

std::string TextOf(const Poco::JSON::Object::Ptr& object, const std::string& key) {
  return object->get(key).convert<std::string>();
}

// `read(body)` of a 2xx answer to GET `path`. The JSON library's failures
// carry their detail only in displayText(): its what() is a bare class name
// ("Null pointer"), all a program would see of an answer it cannot read.
template <typename Read>
auto ReadAnswer(const std::string& path, const std::string& body, const std::optional<SecureString>& token,
                Read&& read) {
  try {
    return read(body);
  } catch (const Poco::Exception& e) {
    throw std::runtime_error("ServerError: unreadable answer to GET " + path + ": " +
                             Redacted(e.displayText(), token));
  }
}

}  // namespace

PythonWebServiceClient::PythonWebServiceClient(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {
  if (baseUrl_.empty()) {
    throw std::invalid_argument("WebService URL cannot be empty");
  }
  // The bearer key goes with every request: never in clear across a network.
  Poco::URI uri;
  try {
    uri = Poco::URI(baseUrl_);
  } catch (const Poco::Exception&) {
    // Reported by the first request, which cannot be sent either.
    return;
  }
  if (uri.getScheme() != "https" && !IsLoopback(uri.getHost())) {
    throw std::invalid_argument("WebService URL must use https (plain http only to this machine's loopback): " +
                                baseUrl_);
  }
}

std::string PythonWebServiceClient::PerformRequest(const std::string& method, const std::string& path,
                                                   const std::optional<std::string>& body,
                                                   const std::optional<SecureString>& token) const {
  int status = 0;
  std::string responseBody;
  try {
    const Poco::URI uri(baseUrl_);
    std::string target = uri.getPath();
    if (target.empty() || target.back() != '/') {
      target += '/';
    }
    target += path;
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (uri.getScheme() == "https") {
      session = std::make_unique<Poco::Net::HTTPSClientSession>(
          uri.getHost(), uri.getPort(), Poco::Net::SSLManager::instance().defaultClientContext());
    } else {
      session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
    }
    session->setKeepAlive(true);
    session->setTimeout(kTimeout, kTimeout, kTimeout);
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Content-Type", "application/json");
    if (token) {
      const PlainSecretCopy header(SecureString("Bearer ") + *token);
      request.set("Authorization", header.Text());
    }
    request.set("Orvik-Application", "OrvikPythonSDKBeta");
    request.set("Orvik-Platform", "Linux");
    request.setContentLength64(body ? static_cast<Poco::Int64>(body->size()) : 0);
    std::ostream& out = session->sendRequest(request);
    if (body) {
      out << *body;
    }
    Poco::Net::HTTPResponse response;
    std::istream& in = session->receiveResponse(response);
    Poco::StreamCopier::copyToString(in, responseBody, 8192);
    status = static_cast<int>(response.getStatus());
  } catch (const Poco::Exception& e) {
    // A service that cannot be reached is the network's failure, which a
    // program retries, not a refusal.
    ORVIK_THROW(TransportException("HTTP request failed: " + Redacted(e.displayText(), token)));
  }
  if (status >= 200 && status <= 299) {
    return responseBody;
  }
  std::string message = method + " " + path + " failed (HTTP " + std::to_string(status) + ")";
  if (!responseBody.empty()) {
    message += ": " + responseBody;
  }
  const std::string text = StatusPrefix(status) + Redacted(message, token);
  // A refused key or a refused right is the caller's to mend: typed so
  // that it is told apart from the service's own failures.
  if (status == 401) {
    ORVIK_THROW(UnauthorizedException(text));
  }
  if (status == 403) {
    ORVIK_THROW(AuthorizationException(text));
  }
  throw std::runtime_error(text);
}

std::string PythonWebServiceClient::HttpGet(const std::string& path,
                                            const std::optional<SecureString>& token) const {
  return PerformRequest("GET", path, std::nullopt, token);
}

std::pair<SecureString, SecureString> PythonWebServiceClient::SplitServiceAccountToken(const SecureString& token) {
  const size_t first = token.find(':');
  if (first == SecureString::npos) {
    throw std::invalid_argument("Invalid service account token format (missing first colon)");
  }
  const size_t second = token.find(':', first + 1);
  if (second == SecureString::npos) {
    throw std::invalid_argument("Invalid service account token format (missing second colon)");
  }
  return {SecureString(token.substr(0, second)), SecureString(token.substr(second + 1))};
}

Auth::ServiceAccountData PythonWebServiceClient::GetServiceAccount(const SecureString& accessKey) const {
  const std::string path = "service-accounts/me";
  return ReadAnswer(path, HttpGet(path, accessKey), accessKey, [](const std::string& body) {
    return Auth::WebServiceResponseHelper::ParseServiceAccountResponse(AsObject(body));
  });
}

ServiceAccountCredentials PythonWebServiceClient::AuthenticateServiceAccount(const SecureString& token) const {
  auto [accessKey, secretKey] = SplitServiceAccountToken(token);
  const Auth::ServiceAccountData account = GetServiceAccount(accessKey);
  return ServiceAccountCredentials{account.workspaceId, std::move(accessKey), account.encryptedAccountKey,
                                   std::move(secretKey)};
}

Auth::WorkspaceMemberData PythonWebServiceClient::GetWorkspaceMember(const ServiceAccountCredentials& credentials,
                                                                     const SecureString& accessKey) const {
  const std::string path = "workspaces/" + Segment(credentials.workspaceId) + "/members/me";
  return ReadAnswer(path, HttpGet(path, accessKey), accessKey, [](const std::string& body) {
    return Auth::WebServiceResponseHelper::ParseWorkspaceMemberInfoResponse(AsObject(body));
  });
}

MemberKeys PythonWebServiceClient::GetMemberKeys(const ServiceAccountCredentials& credentials) const {
  const Auth::WorkspaceMemberData member = GetWorkspaceMember(credentials, credentials.accessKey);
  return MemberKeys{credentials.accessKey, member.workspaceId, member.encryptedPrivateKeyByUserKey,
                    member.encryptedInvitationPrivateKeyByMemberKey,
                    member.encryptedWorkspaceCommonKeyByInvitationKey};
}

WorkspaceInfo PythonWebServiceClient::GetWorkspace(const std::string& workspaceId,
                                                   const SecureString& accessKey) const {
  const std::string path = "workspaces/" + Segment(workspaceId);
  return ReadAnswer(path, HttpGet(path, accessKey), accessKey, [](const std::string& body) {
    const Poco::JSON::Object::Ptr object = AsObject(body);
    return WorkspaceInfo{TextOf(object, "id"), TextOf(object, "name")};
  });
}

std::vector<KelsumListEntry> PythonWebServiceClient::ListKelsums(const std::string& workspaceId,
                                                                 const SecureString& accessKey) const {
  const std::string path = "workspaces/" + Segment(workspaceId) + "/kelsums";
  return ReadAnswer(path, HttpGet(path, accessKey), accessKey, ParseKelsumList);
}

KelsumInfo PythonWebServiceClient::FindKelsumByName(const std::string& workspaceId, const std::string& name,
                                                    const SecureString& accessKey) const {
  for (KelsumListEntry& entry : ListKelsums(workspaceId, accessKey)) {
    if (entry.name == name) {
      return KelsumInfo{std::move(entry.id), std::move(entry.name), std::move(entry.legacyName),
                        std::move(entry.discoveryServiceEndpoint), std::move(entry.hubDataEndpoints)};
    }
  }
  throw std::runtime_error("ResourceNotFoundError: Kelsum with name '" + name + "' not found");
}

KelsumInfo PythonWebServiceClient::GetKelsum(const std::string& workspaceId, const std::string& kelsumId,
                                             const SecureString& accessKey) const {
  const std::string path = "workspaces/" + Segment(workspaceId) + "/kelsums/" + Segment(kelsumId);
  KelsumInfo info = ReadAnswer(path, HttpGet(path, accessKey), accessKey, ParseKelsum);
  if (info.discoveryServiceEndpoint.empty()) {
    throw std::runtime_error("ResourceNotFoundError: Unable to fetch discovery endpoint for kelsum");
  }
  return info;
}

Auth::KelsumLinkParams PythonWebServiceClient::DeriveLinkParams(const ServiceAccountCredentials& credentials,
                                                                const MemberKeys& keys, const KelsumInfo& kelsum) {
  Auth::KelsumLinkParams params;
  {
    const SecureString accountKey =
        WebCryptoHelper::DecryptServiceAccountKeyGuarded(credentials.encryptedAccountKey, credentials.secretKey);
    const SecureString privateKeyPem = WebCryptoHelper::DecryptPrivateKey(keys.encryptedPrivateKey, accountKey);
    const SecureString commonKey = WebCryptoHelper::DecryptWorkspaceCommonKey(
        keys.encryptedWorkspaceCommonKey, keys.encryptedInvitationPrivateKey, privateKeyPem);
    params.privateKey = TakeSecret(Base64EncodeSingleLine(MemRange(privateKeyPem.data(), privateKeyPem.size())));
    params.workspaceKey = TakeSecret(Base64EncodeSingleLine(MemRange(commonKey.data(), commonKey.size())));
  }
  params.workspaceToken = keys.accessKey;
  params.kelsumId = kelsum.id;
  params.discoveryServiceEndpoint = kelsum.discoveryServiceEndpoint;
  params.hubDataEndpoints = kelsum.hubDataEndpoints;
  return params;
}

}  // namespace PythonModule
