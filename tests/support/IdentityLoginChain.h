// The client's identity service as a linked kelsum has it, over the web
// service for tests: a member of a workspace with kelsums at the service,
// the link's credentials the service hands out for one of them, and the
// chain the client builds (fetcher, web-service client, identity service)
// in an actor system of the test. Every login, token and renewal is the web
// service's own. Header-only; compiles only in the tests that link the
// identity service and the web service for tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/Proxy/ProxyResolver.h"
#include "FileSystem/Auth/UserSession/IdServiceActor.h"
#include "FileSystem/Auth/UserSession/WebServiceClientActor.h"
#include "KelsumTokens.h"
#include "LogCapture.h"
#include "Platform/Base64.h"
#include "TestWebService.h"
#include "WebService/WebServiceFetcher.h"
#include "TestDeadline.h"

namespace test_support {

class IdentityLoginChain {
 public:
  static constexpr char kEmail[] = "ann.lee@example.com";
  static constexpr char kPassword[] = "correct horse battery";
  static constexpr char kWorkspace[] = "Team Space";

  /// Adds the user, the workspace, its member and a kelsum for each of
  /// `kelsums` (names) to `service`, whose CA the process trusts from now on.
  IdentityLoginChain(TestWeb::WebService& service, TimeSourcePtr clock,
                     const std::vector<std::string>& kelsums = {"Projects"})
      : service_(service), clock_(std::move(clock)) {
    TestWeb::WebService::TrustInProcess(service_.CaFile());
    workspaceId_ = service_.AddWorkspace(kWorkspace);
    service_.AddUser(kEmail, kPassword);
    member_ = service_.AddMember(workspaceId_, kEmail);
    for (const std::string& name : kelsums) {
      kelsumIds_[name] = service_.AddKelsum(workspaceId_, name, "discovery.example:443", {"hub-a:7000"});
    }
  }

  /// Stops the identity service when the test has not.
  ~IdentityLoginChain() { Stop(); }
  IdentityLoginChain(const IdentityLoginChain&) = delete;
  IdentityLoginChain& operator=(const IdentityLoginChain&) = delete;

  /// Creates the client's chain in `system`: the identity service is
  /// "IdServiceActor", its web-service client and fetcher have the names the
  /// client gives them, and the link's own client fetches the credentials;
  /// `prefix` goes before each name, for two chains in one system.
  void Start(ActorSystem& system, const std::string& prefix = "") {
    system_ = &system;
    prefix_ = prefix;
    const ActorRef linkFetcher = Create("LinkFetcher", [url = service_.ServiceUrl()] {
      return new WebServiceFetcher(url, std::make_unique<ProxyResolver>("webservice", "DIRECT", ""),
                                   WebServiceFetcher::kDefaultTimeout);
    });
    linkClient_ = Create("LinkClient", [linkFetcher] { return new Auth::WebServiceClientActor(linkFetcher); });
    // The client's own chain: its fetcher knows no address until the login.
    fetcher_ = Create("WebServiceFetcherActor", [] {
      return new WebServiceFetcher("", std::make_unique<ProxyResolver>("webservice", "DIRECT", ""),
                                   WebServiceFetcher::kDefaultTimeout);
    });
    const ActorRef fetcher = fetcher_;
    webClient_ = Create("WebServiceClientActor",
                        [fetcher, clock = clock_] { return new Auth::WebServiceClientActor(fetcher, clock); });
    const ActorRef webClient = webClient_;
    idService_ = Create("IdServiceActor", [webClient, clock = clock_] {
      return new Auth::IdServiceActor(webClient, Auth::IdServiceOptions{TestKelsumTokenPublicKey(), clock});
    });
  }

  /// Stops the identity service (which invalidates its token at the web
  /// service) before its web-service client; its users stop first. Once
  /// stopped, the chain leaves the system alone.
  void Stop() {
    if (system_ != nullptr && idService_) {
      system_->StopActor(idService_, test_support::kDeadline);
    }
    system_ = nullptr;
  }

  const std::string& WorkspaceId() const { return workspaceId_; }
  const TestWeb::Member& Member() const { return member_; }
  const std::string& KelsumId(const std::string& name = "Projects") const { return kelsumIds_.at(name); }
  const ActorRef& IdService() const { return idService_; }
  const ActorRef& Fetcher() const { return fetcher_; }

  /// The credentials the web service hands the link of kelsum `name`.
  Auth::CryptoCredentials Credentials(const std::string& name = "Projects") const {
    const Auth::KelsumLinkParams link =
        CallExternal(0, linkClient_, &Auth::WebServiceLoginClient::RetrieveKelsumLinkParams, std::string(kEmail),
                     Secure(kPassword), std::string(kWorkspace), name);
    Auth::CryptoCredentials credentials;
    credentials.privateKey = Secure(Base64Decode(Plain(link.privateKey)));
    credentials.kelsumKey = Secure(Base64Decode(Plain(link.workspaceKey)));
    credentials.token = link.workspaceToken;
    credentials.kelsumId = link.kelsumId;
    return credentials;
  }

  /// The identity service's kelsum token now (renewed first near its
  /// expiry).
  std::string KelsumToken() const {
    return Plain(CallExternal(0, idService_, &Auth::KelsumLoginControl::GetActiveKelsumToken));
  }

  /// The body of a kelsum login's or refresh's answer handing out
  /// `accessToken`: for tokens the service would never issue.
  static std::string TokensAnswer(const std::string& accessToken, uint64_t accessTtl = 3600) {
    return "{\"accessToken\":\"" + accessToken + "\",\"accessTokenTtl\":" + std::to_string(accessTtl) +
           ",\"refreshToken\":\"krt-test\",\"refreshTokenTtl\":86400}";
  }

  /// Every secret of a run: the password, the private key's body, the
  /// workspace token and key of `credentials`, the refresh tokens the client
  /// sent, and `more` (the kelsum and session tokens that travelled).
  std::vector<std::string> Secrets(const Auth::CryptoCredentials& credentials, std::vector<std::string> more) const {
    const std::string pem = Plain(credentials.privateKey);
    const size_t body = pem.find('\n') + 1;
    more.push_back(kPassword);
    more.push_back(pem.substr(body, 64));
    more.push_back(Plain(credentials.token));
    more.push_back(Base64EncodeSingleLine(MemRange(credentials.kelsumKey.data(), credentials.kelsumKey.size())));
    for (const HttpsWebServicePeer::Request& request : service_.Requests()) {
      const size_t at = request.body.find("\"refreshToken\":\"");
      if (at != std::string::npos) {
        const size_t start = at + 16;
        more.push_back(request.body.substr(start, request.body.find('"', start) - start));
      }
    }
    return more;
  }

  static void ExpectNoSecretIn(const LogCapture& log, const std::vector<std::string>& secrets) {
    for (const auto& [priority, line] : log.Lines()) {
      for (const std::string& secret : secrets) {
        if (!secret.empty()) {
          EXPECT_EQ(line.find(secret), std::string::npos) << "a secret in: " << line;
        }
      }
    }
  }

  static SecureString Secure(const std::string& text) { return SecureString(text.data(), text.size()); }
  static std::string Plain(const SecureString& text) { return std::string(text.data(), text.size()); }

 private:
  template <typename Builder>
  ActorRef Create(const std::string& name, Builder builder) {
    return system_->CreateActorOf(system_->GetDispatcher(), prefix_ + name, std::move(builder));
  }

  TestWeb::WebService& service_;
  const TimeSourcePtr clock_;
  std::string workspaceId_;
  TestWeb::Member member_;
  std::map<std::string, std::string> kelsumIds_;
  ActorSystem* system_ = nullptr;
  std::string prefix_;
  ActorRef linkClient_;
  ActorRef fetcher_;
  ActorRef webClient_;
  ActorRef idService_;
};

}  // namespace test_support
