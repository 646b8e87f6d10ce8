// The web service for tests: the login and membership endpoints a client
// reaches, over HTTPS on 127.0.0.1 (a leaf certificate of the test CA for
// "localhost", the port chosen by the system), with real state behind them:
// users with SCRAM records and wrapped user keys, service accounts,
// workspaces with their member, invitation and common keys, kelsums, groups
// with their key chains, and tokens that expire by the service's clock and
// can be refreshed and invalidated. A test peer, never part of the product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/Time/TimeSource.h"
#include "HttpsWebServicePeer.h"

namespace TestWeb {

/// The names of the endpoints for the controls below: the method, a blank
/// and the path below the service address, "*" standing for an id.
namespace Route {
inline constexpr char kMember[] = "GET workspaces/*/members/me";
inline constexpr char kCurrentPrincipal[] = "GET workspaces/*/kelsums/*/principals/me";
inline constexpr char kServiceAccount[] = "GET service-accounts/me";
inline constexpr char kUserLoginFirst[] = "POST user-login/first";
inline constexpr char kUserLoginFinal[] = "POST user-login/final";
inline constexpr char kUserInvalidate[] = "PUT user-login/invalidate";
inline constexpr char kWorkspaceLogin[] = "POST workspace-login";
inline constexpr char kWorkspaceInvalidate[] = "PUT workspace-login/invalidate";
inline constexpr char kWorkspaceConfig[] = "GET workspace-login/config";
inline constexpr char kKelsums[] = "GET workspaces/*/kelsums";
inline constexpr char kWorkspace[] = "GET workspaces/*";
inline constexpr char kKelsum[] = "GET workspaces/*/kelsums/*";
inline constexpr char kKelsumLogin[] = "POST workspaces/*/kelsum-login";
inline constexpr char kKelsumInvalidate[] = "PUT workspaces/*/kelsum-login/invalidate";
inline constexpr char kKelsumRefresh[] = "POST workspaces/*/kelsum-login/refresh";
inline constexpr char kTelemetry[] = "POST telemetry/events";
}  // namespace Route

struct Options {
  /// Expiry of every token; null: the machine's clocks.
  TimeSourcePtr clock;
  /// Times to live of the kelsum tokens it hands out, in seconds.
  uint64_t accessTokenTtl = 3600;
  uint64_t refreshTokenTtl = 86400;
  /// The SCRAM records' and the user-key derivation's iteration counts.
  int32_t scramIterations = 15000;
  int32_t keyIterations = 15000;
  /// The path of the service address, before every endpoint.
  std::string basePath = "/api";
};

struct Member {
  std::string memberId;
  /// The member's principal in every kelsum of the workspace ("sub").
  std::string principalId;
};

struct ServiceAccount {
  std::string id;
  std::string workspaceId;
  Member member;
  /// "<prefix>:<id>:<secret>": the first two parts are the bearer token,
  /// the third the Base64 key that unwraps the account key.
  std::string token;
};

struct KelsumTokens {
  std::string accessToken;
  std::string refreshToken;
};

/// Construction starts serving, destruction releases every held answer and
/// stops. Every member function is safe on any thread while it serves.
class WebService {
 public:
  explicit WebService(Options options = {});
  ~WebService();
  WebService(const WebService&) = delete;
  WebService& operator=(const WebService&) = delete;

  /// "https://localhost:<port>" and the base path: what a client's fetcher
  /// takes as its service address.
  std::string ServiceUrl() const;
  uint16_t Port() const;
  /// The CA that issued the service's certificate (a PEM file).
  const std::string& CaFile() const;
  /// Makes the process's default TLS client context trust only `caFile`
  /// (the client's fetcher takes that context).
  static void TrustInProcess(const std::string& caFile);

  // -- state --
  /// A user who logs in with `password`; returns the user's id.
  std::string AddUser(const std::string& email, const std::string& password);
  /// The user logs in with `password` from now on, while the user key stays
  /// wrapped under the old one: a service that missed the re-wrapping.
  void ChangeLoginPassword(const std::string& email, const std::string& password);
  /// Returns the new workspace's id.
  std::string AddWorkspace(const std::string& name);
  /// Makes the user of `email` a member of the workspace.
  Member AddMember(const std::string& workspaceId, const std::string& email, bool admin = false);
  /// The member loses the workspace: its look-ups and kelsum logins are
  /// refused from now on.
  void RemoveMember(const std::string& workspaceId, const std::string& memberId);
  /// `admin`: the member is an administrator of the workspace's kelsums
  /// ("isAdmin"); the key of the administrators' group still comes only with
  /// a membership of that group.
  ServiceAccount AddServiceAccount(const std::string& workspaceId, const std::string& name, bool admin = false);
  /// Returns the kelsum's id: `id`, or a new one when it is empty.
  std::string AddKelsum(const std::string& workspaceId, const std::string& name,
                        const std::string& discoveryServiceEndpoint,
                        const std::vector<std::string>& hubDataEndpoints, const std::string& id = "");
  /// A group of the workspace; returns its principal id.
  std::string AddGroup(const std::string& workspaceId);
  /// The workspace's group of administrators, whose principal id is the
  /// one every client knows (Auth::kAdminGroupId): so one such group per
  /// service. Returns that id.
  std::string AddAdminGroup(const std::string& workspaceId);
  /// `principalId` (a member's principal or another group) joins or leaves
  /// the group.
  void AddToGroup(const std::string& groupId, const std::string& principalId);
  void RemoveFromGroup(const std::string& groupId, const std::string& principalId);

  // -- what a client should arrive at after unwrapping --
  std::string UserKey(const std::string& email) const;
  std::string MemberPrivateKeyPem(const std::string& memberId) const;
  std::string WorkspaceCommonKey(const std::string& workspaceId) const;
  std::string GroupPrivateKeyPem(const std::string& groupId) const;

  // -- tokens --
  /// Kelsum tokens for a member, as a kelsum login would hand them out.
  KelsumTokens IssueKelsumTokens(const std::string& workspaceId, const std::string& kelsumId,
                                 const std::string& memberId);
  /// A workspace access token of the member, signed and valid as
  /// workspace-login hands one out, without "userId": for a member that is
  /// no user, such as a service account's.
  std::string IssueWorkspaceToken(const std::string& memberId);
  /// Whether the service would take `token` as a bearer token now: issued
  /// by it, not invalidated and not expired.
  bool IsValidToken(const std::string& token) const;

  // -- controls --
  /// The answers of `route` are held after the request was carried out,
  /// until released (or the service stops).
  void HoldAnswers(const std::string& route);
  void ReleaseAnswers(const std::string& route);
  /// Waits until `count` answers of `route` are held; false after a minute
  /// (a guard against a hang, never a timing).
  bool WaitForHeld(const std::string& route, size_t count);
  /// The next `count` requests of `route` are answered with `status` and
  /// the error document, without being carried out.
  void FailNext(const std::string& route, int status, int count = 1);
  /// The next request of `route` is answered with `status` and `body` as
  /// given, without being carried out: for answers the service would never
  /// give.
  void AnswerNext(const std::string& route, int status, const std::string& body);
  /// The times to live of the kelsum tokens handed out from now on.
  void SetTokenTtls(uint64_t accessTokenTtl, uint64_t refreshTokenTtl);
  /// How many requests reached `route` (failed ones included).
  size_t Count(const std::string& route) const;
  /// The bodies of the telemetry posts taken, in arrival order.
  std::vector<std::string> TelemetryBodies() const;
  /// Every request as it arrived, with all its headers.
  std::vector<HttpsWebServicePeer::Request> Requests() const;

 private:
  class State;
  std::unique_ptr<State> state_;
  std::unique_ptr<HttpsWebServicePeer> peer_;
};

}  // namespace TestWeb
