#include "Session/AuthProxy.h"

#include "AuthMessage.pb.h"
#include "Session/CompleteAnswer.h"

namespace {

// The answer's authentication part, or its empty default.
const AuthResponseMsg& AuthAnswer(const ResponseMessage& response) {
  RequireCompleteAnswer(response);
  return response.Envelope().GetExtension(auth_response);
}

}  // namespace

AuthProxy::AuthProxy(const ActorRef& service)
    : ProxyBase(service, nullptr, nullptr, kTimeoutCheckPeriodMilliseconds) {}

std::unique_ptr<AuthChallengeParams> AuthProxy::AuthInit(const AuthInitParams& params) {
  std::unique_ptr<RequestMessage> request = CreateRequest();
  AuthRequestMsg* body = request->Envelope().MutableExtension(auth_request);
  body->set_type(AuthRequestMsg::INIT);
  body->mutable_auth_init()->set_user_name(params.login);
  body->mutable_auth_init()->set_client_nonce(params.clientNonce);
  const Response response = SendAndAwait(std::move(request), kCallTimeout);
  const AuthResponseMsg_AuthChallenge& challenge = AuthAnswer(*response).auth_challenge();
  auto result = std::make_unique<AuthChallengeParams>();
  result->method = challenge.mechanism();
  result->nonce = challenge.nonce();
  for (const AuthResponseMsg_AuthChallenge_Scram& entry : challenge.scram()) {
    result->scram.push_back({entry.salt(), entry.iterations()});
  }
  for (const AuthResponseMsg_AuthChallenge_Ravi& entry : challenge.ravi()) {
    result->ravi.push_back({entry.protected_key()});
  }
  return result;
}

std::unique_ptr<AuthCompletedParams> AuthProxy::AuthProof(const AuthProofParams& params) {
  std::unique_ptr<RequestMessage> request = CreateRequest();
  AuthRequestMsg* body = request->Envelope().MutableExtension(auth_request);
  body->set_type(AuthRequestMsg::PROOF);
  AuthRequestMsg_AuthProof* proof = body->mutable_auth_proof();
  proof->set_nonce(params.nonce);
  for (const SecureString& ravi : params.raviProofs) {
    proof->add_ravi_proofs(ravi.data(), ravi.size());
  }
  for (const SecureString& scram : params.scramProofs) {
    proof->add_scram_proofs(scram.data(), scram.size());
  }
  const Response response = SendAndAwait(std::move(request), kCallTimeout);
  const AuthResponseMsg_AuthCompleted& completed = AuthAnswer(*response).auth_completed();
  const AuthResponseMsg_AuthTokens& tokens = completed.tokens();
  auto result = std::make_unique<AuthCompletedParams>();
  result->serverSignature.assign(completed.server_signature().data(), completed.server_signature().size());
  result->hubToken.assign(tokens.hub_token().data(), tokens.hub_token().size());
  result->refreshToken.assign(tokens.refresh_token().data(), tokens.refresh_token().size());
  return result;
}

TokensParams AuthProxy::RenewTokens(const RenewTokensParams& params) {
  std::unique_ptr<RequestMessage> request = CreateRequest();
  AuthRequestMsg* body = request->Envelope().MutableExtension(auth_request);
  body->set_type(AuthRequestMsg::TOKEN_RENEWAL);
  body->mutable_renew_tokens()->set_refresh_token(params.refreshToken.data(), params.refreshToken.size());
  const Response response = SendAndAwait(std::move(request), kCallTimeout);
  const AuthResponseMsg_AuthTokens& tokens = AuthAnswer(*response).auth_tokens();
  TokensParams result;
  result.hubToken.assign(tokens.hub_token().data(), tokens.hub_token().size());
  result.refreshToken.assign(tokens.refresh_token().data(), tokens.refresh_token().size());
  return result;
}

Actor* CreateAuthProxy(const ActorRef& service) { return new AuthProxy(service); }
