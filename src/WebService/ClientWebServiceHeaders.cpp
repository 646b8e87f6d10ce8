#include "WebService/ClientWebServiceHeaders.h"

#include <utility>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Session/Interfaces/SessionInterfaces.h"

namespace {

constexpr char kNoSession[] = "No session actor!";

}  // namespace

ClientWebServiceHeaders::ClientWebServiceHeaders(ActorRef session) : session_(std::move(session)) {}

SecureString ClientWebServiceHeaders::GetToken() {
  const ActorRef session = session_;
  if (!session) {
    ORVIK_THROW(InvalidStateException(kNoSession));
  }
  // Asked in the band of the request that needs the token; the identity
  // token of the answer is wiped with it.
  UserTokens tokens = AwaitCall(*this, GetCurrentPriority(), session, &SessionKelsumTokenAccessor::GetKelsumTokens);
  return std::move(tokens.accessToken);
}

Actor* CreateClientWebServiceHeaders(const ActorRef& session) { return new ClientWebServiceHeaders(session); }
