#include "Session/SessionProxy.h"

#include "Common/ExceptionWrapper.h"
#include "SessionRequest.pb.h"
#include "Session/CompleteAnswer.h"

SessionProxy::SessionProxy(const ActorRef& service)
    : ProxyBase(service, nullptr, nullptr, kTimeoutCheckPeriodMilliseconds) {}

std::string SessionProxy::Login(const SecureString& kelsumToken) {
  std::unique_ptr<RequestMessage> request = CreateRequest();
  SessionRequestMsg* body = request->Envelope().MutableExtension(session_request);
  body->set_type(LOGIN);
  body->mutable_login()->set_kelsum_token(kelsumToken.data(), kelsumToken.size());
  return Exchange(std::move(request));
}

std::string SessionProxy::LegacyLogin(const UserTokens& tokens) {
  std::unique_ptr<RequestMessage> request = CreateRequest();
  SessionRequestMsg* body = request->Envelope().MutableExtension(session_request);
  body->set_type(LEGACY_LOGIN);
  body->mutable_legacy_login()->set_id_token(tokens.idToken.data(), tokens.idToken.size());
  body->mutable_legacy_login()->set_access_token(tokens.accessToken.data(), tokens.accessToken.size());
  return Exchange(std::move(request));
}

std::string SessionProxy::Exchange(std::unique_ptr<RequestMessage> request) {
  Logger& log = GetHost()->GetLogger();
  ORVIK_LOG_DEBUG(log, "Trying to login...");
  try {
    const Response response = SendAndAwait(std::move(request), kCallTimeout);
    RequireCompleteAnswer(*response);
    std::string token = response->Envelope().GetExtension(session_response).session_token();
    ORVIK_LOG_DEBUG(log, "Successfully logged in");
    return token;
  } catch (const std::exception&) {
    ORVIK_LOG_ERROR(log, "Failed to login: " << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
    throw;
  }
}

Actor* CreateSessionProxy(const ActorRef& service) { return new SessionProxy(service); }
