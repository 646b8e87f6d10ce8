// The system's only client of the web service's login and membership
// endpoints: each typed call becomes one or more requests that the fetcher
// actor sends, and each answer is decoded strictly into its record. The
// actor speaks no HTTP itself and keeps no state between calls beyond the
// fetcher's reference; the service address lives in the fetcher.
#pragma once

#include <string>
#include <vector>

#include "Actors/ActorRef.h"
#include "Actors/CallableActor.h"
#include "Common/Time/TimeSource.h"
#include "FileSystem/Auth/UserSession/Utils/KelsumListing.h"
#include "FileSystem/Auth/UserSession/WebServiceClient.h"

namespace Auth {

/// A resumable callable actor ("WebServiceClientActor"). While a call awaits
/// the fetcher other calls may run; since nothing but the constant fetcher
/// reference is held, that changes no result. Secrets travel in
/// SecureString from argument to request; a request body is a plain string
/// only while the fetcher holds it.
class WebServiceClientActor
    : public CallableActor<WebServiceMemberClient, WebServiceLoginClient, WebServiceClientSettings> {
 public:
  using FetchedKelsumInfo = Auth::FetchedKelsumInfo;

  /// `fetcher` serves WebServiceFetcherBase. The receive times of kelsum
  /// tokens are read from `time` when one is given (a test's clock, the
  /// same one the tokens' holder measures with), else as the response
  /// helper reads them.
  explicit WebServiceClientActor(ActorRef fetcher, TimeSourcePtr time = {});

  WorkspaceMemberData FetchWorkspaceMember(const std::string& workspaceId,
                                           const SecureString& workspaceToken) override;
  CurrentPrincipal FetchCurrentPrincipal(const std::string& workspaceId, const std::string& kelsumId,
                                         const SecureString& kelsumToken) override;
  ServiceAccountData FetchServiceAccount(const SecureString& authToken) override;

  UserLoginData LoginUser(const std::string& email, const SecureString& password) override;
  ServiceAccountLoginData LoginServiceAccount(const SecureString& serviceAccountToken) override;
  void InvalidateUserToken(const SecureString& userToken) override;
  WorkspaceLoginData LoginWorkspace(const std::string& workspaceId, const SecureString& userToken) override;
  WorkspaceLoginData LoginWorkspaceAsServiceAccount(const ServiceAccountLoginData& account) override;
  void InvalidateWorkspaceToken(const SecureString& workspaceToken) override;
  KelsumTokensData LoginKelsum(const std::string& workspaceId, const std::string& kelsumId,
                               const SecureString& workspaceToken) override;
  void InvalidateKelsumToken(const std::string& workspaceId, const SecureString& kelsumToken) override;
  KelsumTokensData RefreshKelsumTokens(const std::string& workspaceId, const SecureString& refreshToken) override;
  KelsumLinkParams RetrieveKelsumLinkParams(const std::string& login, const SecureString& secret,
                                            const std::string& workspaceName,
                                            const std::string& kelsumName) override;

  std::string GetServiceUrl() const override;
  void SetServiceUrl(const std::string& address) override;

 private:
  /// ResourceNotFoundException "No workspace with this name." when the
  /// answer has no usable "id".
  std::string AwaitFetchWorkspaceId(const std::string& workspaceName) const;
  /// The first listed kelsum of exactly that name; ResourceNotFoundException
  /// "No kelsum with this name." or "Unable to fetch discovery endpoint.".
  FetchedKelsumInfo AwaitFetchKelsumInfo(const std::string& kelsumName, const std::string& workspaceId,
                                         const SecureString& workspaceToken) const;
  KelsumTokensData Received(KelsumTokensData tokens) const;

  // Set in the constructor, then read-only.
  const ActorRef fetcher_;
  const TimeSourcePtr time_;  // may be null
};

}  // namespace Auth
