// The module's own small client of the web service's REST API for a service
// account: its token turned into the workspace, the member and the keys of
// the account; the kelsums of a workspace; one kelsum by id or by name; and
// the link parameters derived from them. Synchronous: every request runs on
// the calling thread over a connection of its own, and nothing is kept
// between calls.
//
// The bearer key travels with every request, so the address must use
// https; plain http is accepted only for this machine's loopback. The key
// appears in no exception text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FileSystem/Auth/UserSession/Utils/WebServiceResponseHelper.h"
#include "FileSystem/Auth/UserSession/WebServiceClient.h"
#include "Platform/SecureString.h"
#include "Python/WebServiceAnswers.h"

namespace PythonModule {

/// A service account's token taken apart, with its account's workspace and
/// encrypted account key.
struct ServiceAccountCredentials {
  std::string workspaceId;
  /// The token up to, not including, its second colon: the bearer key.
  SecureString accessKey;
  std::string encryptedAccountKey;
  /// The token after its second colon: unwraps the account key.
  SecureString secretKey;
};

/// The encrypted keys of the account's member.
struct MemberKeys {
  SecureString accessKey;
  std::string workspaceId;
  std::string encryptedPrivateKey;
  std::string encryptedInvitationPrivateKey;
  std::string encryptedWorkspaceCommonKey;
};

struct WorkspaceInfo {
  std::string id;
  std::string name;
};

/// Const and stateless: any thread, several at once.
class PythonWebServiceClient {
 public:
  /// `baseUrl`: scheme, host, optional port and path. Empty:
  /// std::invalid_argument "WebService URL cannot be empty"; plain http to
  /// anything but loopback: std::invalid_argument as well, before any key
  /// could be sent.
  explicit PythonWebServiceClient(std::string baseUrl);

  /// One request to `path` below the base address; the response body of a
  /// 2xx status. Other statuses throw a text prefixed by their class: 401
  /// UnauthorizedException "AuthenticationError: ", 403
  /// AuthorizationException "PermissionDeniedError: ", the others
  /// std::runtime_error "ResourceNotFoundError: ", "HTTPError: ",
  /// "ServerError: "; failures of the connection TransportException "HTTP
  /// request failed: " and the library's text.
  std::string PerformRequest(const std::string& method, const std::string& path,
                             const std::optional<std::string>& body = std::nullopt,
                             const std::optional<SecureString>& token = std::nullopt) const;
  std::string HttpGet(const std::string& path, const std::optional<SecureString>& token = std::nullopt) const;

  // The calls below read a 2xx answer; one they cannot read (not JSON, or
  // not of the shape asked for) throws std::runtime_error "ServerError:
  // unreadable answer to GET " and the path, ": " and what was wrong.
  // The service-account and member answers' own decoders keep their fixed
  // refusal for a well-formed object that lacks a field.

  Auth::ServiceAccountData GetServiceAccount(const SecureString& accessKey) const;
  /// Token without a colon or with one only: std::invalid_argument.
  ServiceAccountCredentials AuthenticateServiceAccount(const SecureString& token) const;
  Auth::WorkspaceMemberData GetWorkspaceMember(const ServiceAccountCredentials& credentials,
                                               const SecureString& accessKey) const;
  MemberKeys GetMemberKeys(const ServiceAccountCredentials& credentials) const;
  WorkspaceInfo GetWorkspace(const std::string& workspaceId, const SecureString& accessKey) const;
  /// In response order.
  std::vector<KelsumListEntry> ListKelsums(const std::string& workspaceId, const SecureString& accessKey) const;
  /// The first kelsum of exactly that name.
  KelsumInfo FindKelsumByName(const std::string& workspaceId, const std::string& name,
                              const SecureString& accessKey) const;
  /// Fails when the kelsum has no discovery endpoint.
  KelsumInfo GetKelsum(const std::string& workspaceId, const std::string& kelsumId,
                       const SecureString& accessKey) const;
  /// The account's key chain opened: the member's private key and the
  /// workspace common key (single-line Base64 each) and the access key, with
  /// the kelsum's id and endpoints. Makes no request.
  static Auth::KelsumLinkParams DeriveLinkParams(const ServiceAccountCredentials& credentials,
                                                 const MemberKeys& keys, const KelsumInfo& kelsum);

  /// The access key and the secret key of a token; std::invalid_argument
  /// when it lacks its first or second colon.
  static std::pair<SecureString, SecureString> SplitServiceAccountToken(const SecureString& token);

 private:
  const std::string baseUrl_;
};

}  // namespace PythonModule
