// A kelsum administrator signed in on a client as the kelsum client signs
// one in, over the web service for tests (HTTPS on 127.0.0.1, test CA): the
// link's credentials the service hands out, the client's identity service
// and its user session over the client's metadata store, the telemetry
// client that keeps the records of authorised operations, and the
// authorizer the REST entry points check proofs with. The member's own
// workspace token is the proof the session takes. Besides, the client's
// telemetry actor that uploads events to the same service. Header-only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Proxy/ProxyResolver.h"
#include "FileSystem/Auth/EntryPoint/SessionAuthorizer.h"
#include "FileSystem/Auth/UserSession/IdServiceActor.h"
#include "FileSystem/Auth/UserSession/UserSessionActor.h"
#include "FileSystem/Auth/UserSession/WebServiceClientActor.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "KelsumTokens.h"
#include "ManualClock.h"
#include "Platform/Base64.h"
#include "Telemetry/TelemetryActor.h"
#include "Telemetry/V6/TelemetryClient.h"
#include "TestWebService.h"
#include "WebService/WebServiceFetcher.h"
#include "WebService/WebServiceHeaders.h"

namespace rest_test {

/// The web-service headers of the client's calls: a kelsum access token the
/// service issued for the member, as the server session would hold it.
class IssuedTokenHeaders : public CallableActor<WebServiceHeaders> {
 public:
  explicit IssuedTokenHeaders(std::string token) : token_(std::move(token)) {}
  SecureString GetToken() override { return SecureString(token_.data(), token_.size()); }
  std::optional<std::string> GetExtraHeader() const override { return std::nullopt; }

 private:
  const std::string token_;
};

class AdminSession {
 public:
  static constexpr char kEmail[] = "root.admin@example.com";
  static constexpr char kPassword[] = "correct horse battery";
  static constexpr char kWorkspace[] = "Team Space";
  static constexpr char kKelsum[] = "Projects";
  static constexpr std::chrono::seconds kStopWait{30};

  /// Signs the administrator in on the client whose actors run in
  /// `system` over `metaStore` and `configManager`. The identity service
  /// comes first, so that the client's file-system actor can be given it;
  /// Start signs the session in.
  explicit AdminSession(ActorSystem& system) : system_(system) {
    TestWeb::WebService::TrustInProcess(web_.CaFile());
    workspaceId_ = web_.AddWorkspace(kWorkspace);
    web_.AddUser(kEmail, kPassword);
    member_ = web_.AddMember(workspaceId_, kEmail, true);
    // A member of the administrators' group opens the administrator's key,
    // which the file system's administrative operations take.
    web_.AddToGroup(web_.AddAdminGroup(workspaceId_), member_.principalId);
    kelsumId_ = web_.AddKelsum(workspaceId_, kKelsum, "discovery.example:443", {"hub-a:7000"});

    const ActorRef linkFetcher = Make("Rest.LinkFetcher", [url = web_.ServiceUrl()] {
      return new WebServiceFetcher(url, std::make_unique<ProxyResolver>("webservice", "DIRECT", ""),
                                   WebServiceFetcher::kDefaultTimeout);
    });
    linkClient_ = Make("Rest.LinkClient", [linkFetcher] { return new Auth::WebServiceClientActor(linkFetcher); });
    const Auth::KelsumLinkParams link =
        CallExternal(0, linkClient_, &Auth::WebServiceLoginClient::RetrieveKelsumLinkParams, std::string(kEmail),
                     Secure(kPassword), std::string(kWorkspace), std::string(kKelsum));
    token_ = Plain(link.workspaceToken);
    Auth::CryptoCredentials credentials;
    credentials.privateKey = Secure(Base64Decode(Plain(link.privateKey)));
    credentials.kelsumKey = Secure(Base64Decode(Plain(link.workspaceKey)));
    credentials.token = link.workspaceToken;
    credentials.kelsumId = link.kelsumId;

    const ActorRef fetcher = Make("Rest.WebServiceFetcherActor", [] {
      return new WebServiceFetcher("", std::make_unique<ProxyResolver>("webservice", "DIRECT", ""),
                                   WebServiceFetcher::kDefaultTimeout);
    });
    const ActorRef webClient = Make("Rest.WebServiceClientActor", [fetcher, clock = clock_] {
      return new Auth::WebServiceClientActor(fetcher, clock);
    });
    idService_ = Make("Rest.IdServiceActor", [webClient, clock = clock_] {
      return new Auth::IdServiceActor(webClient,
                                      Auth::IdServiceOptions{test_support::TestKelsumTokenPublicKey(), clock});
    });
    CallExternal(0, idService_, &Auth::KelsumLoginControl::LoginWithCredentials, credentials);
  }

  void Start(const ActorRef& metaStore, const ActorRef& configManager, NodeId node) {
    Auth::UserSessionActorParams params;
    params.metaStore = metaStore;
    params.staleMetadataRegistry = metaStore;
    params.configManager = configManager;
    params.idService = idService_;
    params.formatVersion = GetKelsumContext().GetKelsumVersion().Value();
    session_ = Make("Rest.UserSessionActor", [params] { return new Auth::UserSessionActor(params); });
    Auth::UserCredentials user;
    user.name = kEmail;
    static_cast<void>(CallExternal(0, session_, &Auth::UserSession::Login, user));
    records_ = Make("Rest.TelemetryClient",
                    [node, metaStore] { return new V6::TelemetryClient(node, metaStore, metaStore, true); });
    authorizer_ = std::make_shared<Auth::SessionAuthorizer>(session_, records_);

    TelemetryActorParams telemetry;
    const std::string accessToken = web_.IssueKelsumTokens(workspaceId_, kelsumId_, member_.memberId).accessToken;
    telemetry.headers =
        Make("Rest.WebServiceHeaders", [accessToken] { return new IssuedTokenHeaders(accessToken); });
    telemetry.fetcher = Make("Rest.TelemetryFetcher", [url = web_.ServiceUrl()] {
      return new WebServiceFetcher(url, std::make_unique<ProxyResolver>("webservice", "DIRECT", ""),
                                   WebServiceFetcher::kDefaultTimeout);
    });
    telemetry.workspaceId = workspaceId_;
    telemetry_ = Make("Rest.TelemetryActor", [telemetry] { return new TelemetryActor(telemetry); });
  }

  /// The session logs out at its stop, then the identity service ends its
  /// login, before the clients they send through.
  ~AdminSession() {
    authorizer_.reset();
    StopTelemetry();
    for (auto it = actors_.rbegin(); it != actors_.rend(); ++it) {
      if (*it != nullptr) {
        system_.StopActor(*it, kStopWait);
      }
    }
  }
  AdminSession(const AdminSession&) = delete;
  AdminSession& operator=(const AdminSession&) = delete;

  /// "IdServiceActor" of the administrator's link.
  const ActorRef& IdService() const { return idService_; }
  /// The administrator's workspace token: the proof the session accepts.
  const std::string& Token() const { return token_; }
  /// The workspace token of a link of a further member of the workspace,
  /// no administrator, whom the web service knows from this call on.
  std::string OtherMemberToken(const std::string& email) {
    web_.AddUser(email, kPassword);
    web_.AddMember(workspaceId_, email, false);
    const Auth::KelsumLinkParams link =
        CallExternal(0, linkClient_, &Auth::WebServiceLoginClient::RetrieveKelsumLinkParams, email,
                     Secure(kPassword), std::string(kWorkspace), std::string(kKelsum));
    return Plain(link.workspaceToken);
  }
  std::shared_ptr<const Auth::EntryPointAuthorizer> Authorizer() const { return authorizer_; }
  ActorRefWeak Telemetry() const { return telemetry_; }
  TestWeb::WebService& Web() { return web_; }

  /// Stops the telemetry actor, which uploads what it holds first; from
  /// then on its weak references are expired.
  void StopTelemetry() {
    if (telemetry_ != nullptr) {
      const ActorRef telemetry = std::exchange(telemetry_, nullptr);
      for (ActorRef& actor : actors_) {
        if (actor == telemetry) {
          actor = nullptr;
        }
      }
      system_.StopActor(telemetry, kStopWait);
    }
  }

  /// The events the service took, in arrival order, each the record's
  /// "eventName", "daemonEventSource" and the properties of its "customData".
  std::vector<Poco::JSON::Object::Ptr> Events() const {
    std::vector<Poco::JSON::Object::Ptr> events;
    for (const std::string& body : web_.TelemetryBodies()) {
      const Poco::JSON::Array::Ptr batch =
          Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>()->getArray("events");
      for (unsigned i = 0; i < batch->size(); ++i) {
        events.push_back(batch->getObject(i));
      }
    }
    return events;
  }

 private:
  template <typename Builder>
  ActorRef Make(const std::string& name, Builder builder) {
    actors_.push_back(system_.CreateActorOf(system_.GetDispatcher(), name, std::move(builder)));
    return actors_.back();
  }
  static SecureString Secure(const std::string& text) { return SecureString(text.data(), text.size()); }
  static std::string Plain(const SecureString& text) { return std::string(text.data(), text.size()); }

  ActorSystem& system_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TestWeb::WebService web_{TestWeb::Options{clock_}};
  std::string workspaceId_;
  TestWeb::Member member_;
  std::string kelsumId_;
  std::string token_;
  /// In the order made; stopped the other way round.
  std::vector<ActorRef> actors_;
  /// The web-service client the links are made through.
  ActorRef linkClient_;
  ActorRef idService_;
  ActorRef session_;
  ActorRef records_;
  ActorRef telemetry_;
  std::shared_ptr<Auth::SessionAuthorizer> authorizer_;
};

}  // namespace rest_test
