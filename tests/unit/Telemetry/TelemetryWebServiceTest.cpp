// The telemetry actor's uploads through the web-service caller to the web
// service for tests over HTTPS: each upload is one post to
// "telemetry/events" with the token the headers actor hands out at that
// moment, which the service must take.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Telemetry/TelemetryActor.h"
#include "TestWebService.h"
#include "WebService/WebServiceFetcher.h"
#include "WebService/WebServiceHeaders.h"
#include "TestDeadline.h"

namespace {

// Hands out whatever token the test set last.
class SwitchableHeaders : public CallableActor<WebServiceHeaders> {
 public:
  // Shares the string with the test instead of copying it, so the test can change the token after
  // the actor was created.
  explicit SwitchableHeaders(std::shared_ptr<std::string> token) : token_(std::move(token)) {}
  // Builds the answer from the string's present content at each call and keeps nothing, so a
  // changed token shows in the very next answer.
  SecureString GetToken() override { return SecureString(token_->data(), token_->size()); }
  std::optional<std::string> GetExtraHeader() const override { return std::nullopt; }

 private:
  std::shared_ptr<std::string> token_;  // written by the test between calls
};

TEST(TelemetryWebServiceTest, EachUploadIsOnePostWithTheTokenOfTheMoment) {
  TestWeb::WebService service;
  TestWeb::WebService::TrustInProcess(service.CaFile());
  const std::string workspaceId = service.AddWorkspace("Team Space");
  service.AddUser("ann@example.com", "pw");
  const TestWeb::Member member = service.AddMember(workspaceId, "ann@example.com");
  const std::string kelsumId = service.AddKelsum(workspaceId, "Projects", "disco", {});
  // Two sets of tokens for the same workspace, kelsum and member: the service has to take either,
  // and the uploads differ in nothing but the token that the last check tells apart.
  const TestWeb::KelsumTokens first = service.IssueKelsumTokens(workspaceId, kelsumId, member.memberId);
  const TestWeb::KelsumTokens second = service.IssueKelsumTokens(workspaceId, kelsumId, member.memberId);

  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
  auto token = std::make_shared<std::string>(first.accessToken);
  TelemetryActorParams params;
  params.headers = system.CreateActorOf(system.GetDispatcher(), "ClientWebServiceHeaders",
                                        [token] { return new SwitchableHeaders(token); });
  // Captures the service by reference, which holds because it is declared before the actor system
  // and so outlives it.
  params.fetcher = system.CreateActorOf(system.GetDispatcher(), "WebServiceFetcherActor", [&service] {
    return new WebServiceFetcher(service.ServiceUrl(), std::make_unique<ProxyResolver>("webservice", "DIRECT", ""));
  });
  params.workspaceId = workspaceId;
  (void)CallExternal(0, params.headers, &WebServiceHeaders::GetToken);
  // The lambda copies params, so the headers, fetcher and workspace id have to be set before this
  // point; a later change would not reach the actor.
  const ActorRef telemetry = system.CreateActorOf(system.GetDispatcher(), "TelemetryActor",
                                                  [params] { return new TelemetryActor(params); });

  // CallExternal waits for the call to end, so the token is replaced only after the first upload
  // is done. Without that wait the first post could carry the second token.
  CallExternal(0, telemetry, &TelemetryActorBase::SendEvent, std::string("KelsumConnected"), JsonObjectPtr(),
               std::optional<std::string>());
  *token = second.accessToken;
  CallExternal(0, telemetry, &TelemetryActorBase::SendEvent, std::string("KelsumDisconnected"), JsonObjectPtr(),
               std::optional<std::string>("tray"));
  // With the actors stopped, no upload can still arrive while the recorded bodies and requests are
  // read below.
  system.Stop(test_support::kDeadline);

  const std::vector<std::string> bodies = service.TelemetryBodies();
  // Asserted, not just expected, because the loop uses the index of a body to look up its name in
  // a list of two.
  ASSERT_EQ(bodies.size(), 2u);
  const std::vector<std::string> names = {"KelsumConnected", "KelsumDisconnected"};
  for (size_t i = 0; i < bodies.size(); ++i) {
    const Poco::JSON::Object::Ptr body = Poco::JSON::Parser().parse(bodies[i]).extract<Poco::JSON::Object::Ptr>();
    const Poco::JSON::Array::Ptr events = body->getArray("events");
    // Two events make two posts of one event each, not one post with both.
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->getObject(0)->getValue<std::string>("eventName"), names[i]);
    EXPECT_EQ(events->getObject(0)->getValue<std::string>("workspaceId"), workspaceId);
  }
  // Collected from everything the service received, so any further request, such as a repeated
  // post, would lengthen the list and fail the comparison at the end.
  std::vector<std::string> bearers;
  for (const HttpsWebServicePeer::Request& request : service.Requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.uri, "/api/telemetry/events");
    bearers.push_back(request.Values("Authorization").at(0));
  }
  // Order counts too: a token remembered from the first upload would show up here as the first
  // token twice.
  EXPECT_EQ(bearers, (std::vector<std::string>{"Bearer " + first.accessToken, "Bearer " + second.accessToken}));
}

}  // namespace
