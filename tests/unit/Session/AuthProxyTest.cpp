#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AuthMessage.pb.h"
#include "Common/Exceptions.h"
#include "Session/AuthProxy.h"
#include "SessionServiceFixture.h"
#include "ThrownBy.h"

namespace {

using session_test::Answer;
using session_test::Text;

class AuthProxyTest : public session_test::SessionServiceFixture {
 protected:
  ActorRef Proxy(Answer answer) {
    return ProxyFor(std::move(answer), "AuthProxy",
                    [](const ActorRef& service) { return CreateAuthProxy(service); });
  }
};

TEST_F(AuthProxyTest, AuthInitSendsTheNameAndNonceAndReadsTheEntriesInOrder) {
  const std::string nonce(16, '\0');
  ActorRef proxy = Proxy([](const RequestMessage&, ResponseMessage& response) {
    auto* challenge = response.Envelope().MutableExtension(auth_response)->mutable_auth_challenge();
    challenge->set_mechanism("SCRAM");
    challenge->set_nonce(std::string(16, '\0') + "server-part-0123");
    for (uint32_t i = 1; i <= 3; ++i) {
      auto* entry = challenge->add_scram();
      entry->set_salt("salt" + std::to_string(i));
      entry->set_iterations(15000 * i);
    }
    challenge->add_ravi()->set_protected_key("key-a");
    challenge->add_ravi()->set_protected_key("key-b");
  });
  const std::unique_ptr<AuthChallengeParams> challenge =
      CallExternal(0, proxy, &AuthProxyBase::AuthInit, AuthInitParams{"alice", nonce});

  const ServiceBaseProto::RequestMsg sent = Request(0);
  ASSERT_TRUE(sent.HasExtension(auth_request));
  const AuthRequestMsg& body = sent.GetExtension(auth_request);
  EXPECT_EQ(body.type(), AuthRequestMsg::INIT);
  EXPECT_EQ(body.auth_init().user_name(), "alice");
  EXPECT_EQ(body.auth_init().client_nonce(), nonce);
  EXPECT_FALSE(body.has_auth_proof());
  EXPECT_FALSE(body.has_renew_tokens());
  EXPECT_FALSE(sent.has_session_token());
  EXPECT_EQ(sent.timeout_ms(), 30000u);

  EXPECT_EQ(challenge->method, "SCRAM");
  EXPECT_EQ(challenge->nonce, nonce + "server-part-0123");
  ASSERT_EQ(challenge->scram.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(challenge->scram[i].salt, "salt" + std::to_string(i + 1));
    EXPECT_EQ(challenge->scram[i].iterations, 15000 * (i + 1));
  }
  ASSERT_EQ(challenge->ravi.size(), 2u);
  EXPECT_EQ(challenge->ravi[0].privateKey, "key-a");
  EXPECT_EQ(challenge->ravi[1].privateKey, "key-b");
}

TEST_F(AuthProxyTest, AuthProofSendsEveryProofInOrderAndReturnsTheTokensAsReceived) {
  // Binary proof bytes and token texts that a re-encoding would change.
  const std::string tokenA = "eyJhbGciOiAiUlMyNTYifQ.eyJzdWIiOiAiYSJ9.c2ln";
  const std::string tokenB = "e30.e30.";
  ActorRef proxy = Proxy([&](const RequestMessage&, ResponseMessage& response) {
    auto* tokens = response.Envelope().MutableExtension(auth_response)->mutable_auth_completed()->mutable_tokens();
    tokens->set_hub_token(tokenA);
    tokens->set_refresh_token(tokenB);
    response.Envelope()
        .MutableExtension(auth_response)
        ->mutable_auth_completed()
        ->set_server_signature(std::string("\x00sig", 4));
  });
  AuthProofParams proof;
  proof.nonce = std::string("\x00\x01\xFF", 3);
  proof.scramProofs = {SecureString(std::string(64, '\x7F')), SecureString(std::string("\x00\x00", 2))};
  proof.raviProofs = {SecureString(""), SecureString("c2lnbmF0dXJl"), SecureString("")};
  const std::unique_ptr<AuthCompletedParams> completed = CallExternal(0, proxy, &AuthProxyBase::AuthProof, proof);

  const AuthRequestMsg body = Request(0).GetExtension(auth_request);
  EXPECT_EQ(body.type(), AuthRequestMsg::PROOF);
  EXPECT_EQ(body.auth_proof().nonce(), proof.nonce);
  ASSERT_EQ(body.auth_proof().scram_proofs_size(), 2);
  EXPECT_EQ(body.auth_proof().scram_proofs(0), std::string(64, '\x7F'));
  EXPECT_EQ(body.auth_proof().scram_proofs(1), std::string("\x00\x00", 2));
  ASSERT_EQ(body.auth_proof().ravi_proofs_size(), 3);
  EXPECT_EQ(body.auth_proof().ravi_proofs(0), "");
  EXPECT_EQ(body.auth_proof().ravi_proofs(1), "c2lnbmF0dXJl");
  EXPECT_EQ(body.auth_proof().ravi_proofs(2), "");
  EXPECT_EQ(Text(completed->hubToken), tokenA);
  EXPECT_EQ(Text(completed->refreshToken), tokenB);
  EXPECT_EQ(Text(completed->serverSignature), std::string("\x00sig", 4));
}

TEST_F(AuthProxyTest, RenewTokensSendsTheRefreshTokenAndReadsTheNewPair) {
  ActorRef proxy = Proxy([](const RequestMessage&, ResponseMessage& response) {
    auto* tokens = response.Envelope().MutableExtension(auth_response)->mutable_auth_tokens();
    tokens->set_hub_token("new-hub");
    tokens->set_refresh_token("new-refresh");
  });
  const TokensParams tokens = CallExternal(0, proxy, &AuthProxyBase::RenewTokens, RenewTokensParams{"old-refresh"});
  const AuthRequestMsg body = Request(0).GetExtension(auth_request);
  EXPECT_EQ(body.type(), AuthRequestMsg::TOKEN_RENEWAL);
  EXPECT_EQ(body.renew_tokens().refresh_token(), "old-refresh");
  EXPECT_EQ(Text(tokens.hubToken), "new-hub");
  EXPECT_EQ(Text(tokens.refreshToken), "new-refresh");
}

TEST_F(AuthProxyTest, AnAnswerWithoutItsPartReadsAsDefaults) {
  ActorRef proxy = Proxy([](const RequestMessage&, ResponseMessage&) {});
  const std::unique_ptr<AuthChallengeParams> challenge =
      CallExternal(0, proxy, &AuthProxyBase::AuthInit, AuthInitParams{"bob", std::string(16, 'n')});
  EXPECT_EQ(challenge->method, "");
  EXPECT_EQ(challenge->nonce, "");
  EXPECT_TRUE(challenge->scram.empty());
  EXPECT_TRUE(challenge->ravi.empty());
  const std::unique_ptr<AuthCompletedParams> completed =
      CallExternal(0, proxy, &AuthProxyBase::AuthProof, AuthProofParams{});
  EXPECT_TRUE(completed->hubToken.empty());
  EXPECT_TRUE(completed->refreshToken.empty());
  const TokensParams renewed = CallExternal(0, proxy, &AuthProxyBase::RenewTokens, RenewTokensParams{});
  EXPECT_TRUE(renewed.hubToken.empty());
}

TEST_F(AuthProxyTest, AnIncompleteAnswerFailsTheCallWithNothingRead) {
  ActorRef proxy = Proxy([](const RequestMessage&, ResponseMessage& response) {
    auto* challenge = response.Envelope().MutableExtension(auth_response)->mutable_auth_challenge();
    challenge->set_mechanism("SCRAM");
    challenge->add_scram()->set_salt("no iterations");
  });
  EXPECT_EQ(WrappedMessageOf<IoException>([&] {
              CallExternal(0, proxy, &AuthProxyBase::AuthInit, AuthInitParams{"carol", std::string(16, 'n')});
            }),
            "Received a message, that cannot be parsed.");
}

TEST_F(AuthProxyTest, AnUnauthorizedStatusFailsTheCall) {
  ActorRef proxy = Proxy([](const RequestMessage&, ResponseMessage& response) {
    response.Envelope().mutable_error()->set_status(ServiceBaseProto::ResponseError::UNAUTHORIZED);
    response.Envelope().mutable_error()->set_message("Wrong proof");
  });
  EXPECT_EQ(WrappedMessageOf<UnauthorizedException>(
                [&] { CallExternal(0, proxy, &AuthProxyBase::AuthProof, AuthProofParams{}); }),
            "Wrong proof");
}

TEST_F(AuthProxyTest, ConsecutiveRequestsCarryConsecutiveIdsFromALowerHalfOfZero) {
  ActorRef proxy = Proxy([](const RequestMessage&, ResponseMessage&) {});
  CallExternal(0, proxy, &AuthProxyBase::RenewTokens, RenewTokensParams{});
  CallExternal(0, proxy, &AuthProxyBase::RenewTokens, RenewTokensParams{});
  const uint64_t first = Request(0).request_id();
  EXPECT_EQ(first & 0xFFFFFFFFu, 0u);
  EXPECT_EQ(Request(1).request_id(), first + 1);
}

}  // namespace
