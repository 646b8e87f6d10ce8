/*
 * Runs the session proxy against a scripted service and checks both directions of a login. Each
 * test supplies an Answer that fills in the response, calls the proxy through CallExternal and
 * compares the returned token or the exception. What the proxy sent is read afterwards from the
 * envelopes the service stored, by index in order of arrival.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "Session/SessionProxy.h"
#include "SessionRequest.pb.h"
#include "SessionServiceFixture.h"
#include "ThrownBy.h"

namespace {

using session_test::Answer;

class SessionProxyTest : public session_test::SessionServiceFixture {
 protected:
  // Starts the scripted service first and then the proxy on its reference, so a test needs just
  // the returned proxy.
  ActorRef Proxy(Answer answer) {
    return ProxyFor(std::move(answer), "SessionProxy",
                    [](const ActorRef& service) { return CreateSessionProxy(service); });
  }

  // Builds a successful answer that echoes the request's type, so it serves both kinds of login.
  // The token is captured by value because the lambda runs later, when the service handles a
  // request.
  static Answer Token(const std::string& token) {
    return [token](const RequestMessage& request, ResponseMessage& response) {
      auto* body = response.Envelope().MutableExtension(session_response);
      body->set_type(request.Envelope().GetExtension(session_request).type());
      body->set_session_token(token);
    };
  }
};

TEST_F(SessionProxyTest, LoginSendsTheKelsumTokenAndReturnsTheSessionToken) {
  ActorRef proxy = Proxy(Token("session-1"));
  EXPECT_EQ(CallExternal(0, proxy, &SessionProxyBase::Login, SecureString("kelsum-token-x")), "session-1");
  const ServiceBaseProto::RequestMsg sent = Request(0);
  // This reference points into the envelope, so the copy in sent has to outlive it.
  const SessionRequestMsg& body = sent.GetExtension(session_request);
  EXPECT_EQ(body.type(), LOGIN);
  EXPECT_EQ(body.login().kelsum_token(), "kelsum-token-x");
  EXPECT_FALSE(body.has_legacy_login());
  EXPECT_FALSE(sent.has_session_token());
  EXPECT_EQ(sent.timeout_ms(), 30000u);
}

TEST_F(SessionProxyTest, LegacyLoginSendsBothTokensEvenWhenEmpty) {
  ActorRef proxy = Proxy(Token("session-2"));
  EXPECT_EQ(CallExternal(0, proxy, &SessionProxyBase::LegacyLogin, UserTokens{"id-t", "access-t"}), "session-2");
  EXPECT_EQ(CallExternal(0, proxy, &SessionProxyBase::LegacyLogin, UserTokens{}), "session-2");
  // Copied, not bound by reference: Request returns a temporary envelope, and the extension would
  // die with it at the end of the statement.
  const SessionRequestMsg first = Request(0).GetExtension(session_request);
  EXPECT_EQ(first.type(), LEGACY_LOGIN);
  EXPECT_EQ(first.legacy_login().id_token(), "id-t");
  EXPECT_EQ(first.legacy_login().access_token(), "access-t");
  EXPECT_FALSE(first.has_login());
  const SessionRequestMsg second = Request(1).GetExtension(session_request);
  // The has_ checks matter here, since the getters return an empty string for an unset field as
  // well.
  EXPECT_TRUE(second.legacy_login().has_id_token());
  EXPECT_TRUE(second.legacy_login().has_access_token());
}

// A successful answer with no session extension is not an error for the proxy; the caller gets an
// empty token and has to cope with it.
TEST_F(SessionProxyTest, AnAnswerWithoutTheExtensionYieldsAnEmptyToken) {
  ActorRef proxy = Proxy([](const RequestMessage&, ResponseMessage&) {});
  EXPECT_EQ(CallExternal(0, proxy, &SessionProxyBase::Login, SecureString("k")), "");
}

// Unlike an absent extension, one that is present without its type fails the login, and the token
// it does carry is not returned.
TEST_F(SessionProxyTest, AnAnswerWithoutItsTypeIsRefusedWhole) {
  ActorRef proxy = Proxy([](const RequestMessage&, ResponseMessage& response) {
    response.Envelope().MutableExtension(session_response)->set_session_token("half an answer");
  });
  EXPECT_EQ(
      WrappedMessageOf<IoException>([&] { CallExternal(0, proxy, &SessionProxyBase::Login, SecureString("k")); }),
      "Received a message, that cannot be parsed.");
}

// The tokens passed in and returned here all contain the word "secret", so a single search per log
// covers them on the successful and the failing path.
TEST_F(SessionProxyTest, LoginsAreLoggedWithoutAnyToken) {
  // Each actor logs under its own name.
  LogCapture proxyLog("SessionProxy");
  LogCapture serviceLog("Service");
  LogCapture refusingLog("Refusing");
  ActorRef proxy = Proxy(Token("session-secret-3"));
  EXPECT_EQ(CallExternal(0, proxy, &SessionProxyBase::LegacyLogin, UserTokens{"id-secret", "access-secret"}),
            "session-secret-3");
  // A proxy without a service lets the login fail in transport, after the attempt was logged,
  // which exercises the error message as well.
  ActorRef refusing = Create("Refusing", [] { return CreateSessionProxy(nullptr); });
  EXPECT_THROW(CallExternal(0, refusing, &SessionProxyBase::Login, SecureString("kelsum-secret")),
               TransportException);
  EXPECT_EQ(proxyLog.Count(7, "Trying to login..."), 1) << proxyLog.Joined();
  EXPECT_EQ(proxyLog.Count(7, "Successfully logged in"), 1) << proxyLog.Joined();
  EXPECT_EQ(refusingLog.Count(7, "Trying to login..."), 1) << refusingLog.Joined();
  EXPECT_EQ(refusingLog.Count(3, "Failed to login: "), 1) << refusingLog.Joined();
  EXPECT_EQ(refusingLog.Count("Failed to establish connection"), 1) << refusingLog.Joined();
  for (const LogCapture* log : {&proxyLog, &serviceLog, &refusingLog}) {
    EXPECT_EQ(log->Count("secret"), 0) << log->Joined();
  }
}

// The error status decides the exception type and the status message becomes its text; no
// extension is needed in such an answer.
TEST_F(SessionProxyTest, AnErrorStatusFailsTheLogin) {
  ActorRef proxy = Proxy([](const RequestMessage&, ResponseMessage& response) {
    response.Envelope().mutable_error()->set_status(ServiceBaseProto::ResponseError::UNAUTHORIZED);
    response.Envelope().mutable_error()->set_message("Invalid token");
  });
  EXPECT_EQ(WrappedMessageOf<UnauthorizedException>(
                [&] { CallExternal(0, proxy, &SessionProxyBase::Login, SecureString("k")); }),
            "Invalid token");
}

}  // namespace
