// The actor interfaces of the system's one client of the web service's login
// and membership endpoints, and the records its operations return beside
// those of the response helper. Callers reach the operations by typed calls
// through the client actor's reference and await the answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "FileSystem/Auth/UserSession/Utils/WebServiceResponseHelper.h"
#include "Platform/SecureString.h"

namespace Auth {

/// What a service-account login learns: the account's workspace, the two
/// halves of its token and its encrypted account key.
struct ServiceAccountLoginData {
  std::string workspaceId;
  /// The token up to, not including, its second colon: the bearer token.
  SecureString authToken;
  std::string encryptedServiceAccountKey;
  /// The token after its second colon: unwraps the account key.
  SecureString secret;
};

/// Everything the daemon needs to link a kelsum.
struct KelsumLinkParams {
  /// Single-line Base64 of the member private key's PEM text.
  SecureString privateKey;
  /// Single-line Base64 of the workspace common key.
  SecureString workspaceKey;
  SecureString workspaceToken;
  std::string kelsumId;
  /// Always empty here; the daemon fills in its configured address.
  std::optional<std::string> webServiceUrl;
  std::string discoveryServiceEndpoint;
  /// In listing order.
  std::vector<std::string> hubDataEndpoints;
};

/// Look-ups of who the caller is in a workspace, a kelsum or as a service
/// account. Failures as the fetcher and the response helper raise them.
class WebServiceMemberClient {
 public:
  virtual ~WebServiceMemberClient() = default;
  virtual WorkspaceMemberData FetchWorkspaceMember(const std::string& workspaceId,
                                                   const SecureString& workspaceToken) = 0;
  virtual CurrentPrincipal FetchCurrentPrincipal(const std::string& workspaceId, const std::string& kelsumId,
                                                 const SecureString& kelsumToken) = 0;
  /// `authToken`: the bearer half of a service-account token.
  virtual ServiceAccountData FetchServiceAccount(const SecureString& authToken) = 0;
};

/// Logins, token refreshes and invalidations. Nothing is retried or cached;
/// tokens obtained by an earlier step of a failed chain are dropped.
class WebServiceLoginClient {
 public:
  virtual ~WebServiceLoginClient() = default;
  /// The two-step SCRAM login; the password is proven, never sent.
  virtual UserLoginData LoginUser(const std::string& email, const SecureString& password) = 0;
  /// InvalidArgumentException "Invalid service account token" for a token
  /// without two colons.
  virtual ServiceAccountLoginData LoginServiceAccount(const SecureString& serviceAccountToken) = 0;
  virtual void InvalidateUserToken(const SecureString& userToken) = 0;
  virtual WorkspaceLoginData LoginWorkspace(const std::string& workspaceId, const SecureString& userToken) = 0;
  /// Only the member look-up; the account's bearer token serves as the
  /// workspace access token.
  virtual WorkspaceLoginData LoginWorkspaceAsServiceAccount(const ServiceAccountLoginData& account) = 0;
  virtual void InvalidateWorkspaceToken(const SecureString& workspaceToken) = 0;
  virtual KelsumTokensData LoginKelsum(const std::string& workspaceId, const std::string& kelsumId,
                                       const SecureString& workspaceToken) = 0;
  virtual void InvalidateKelsumToken(const std::string& workspaceId, const SecureString& kelsumToken) = 0;
  virtual KelsumTokensData RefreshKelsumTokens(const std::string& workspaceId, const SecureString& refreshToken) = 0;
  /// A user login when `login` is not empty or `secret` is no
  /// service-account token, else a service-account login; then the
  /// workspace, the kelsum and the keys. Stops at the first failure.
  virtual KelsumLinkParams RetrieveKelsumLinkParams(const std::string& login, const SecureString& secret,
                                                    const std::string& workspaceName,
                                                    const std::string& kelsumName) = 0;
};

/// The service address, which the fetcher holds.
class WebServiceClientSettings {
 public:
  virtual ~WebServiceClientSettings() = default;
  virtual std::string GetServiceUrl() const = 0;
  virtual void SetServiceUrl(const std::string& address) = 0;
};

}  // namespace Auth

/// "workspaces/<workspace id>/<sub path>".
std::string MakeWorkspacePath(const std::string& workspaceId, const std::string& subPath);
