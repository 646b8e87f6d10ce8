#include "FileSystem/Auth/EntryPoint/SessionAuthorizer.h"

#include <utility>
#include <variant>

#include "Actors/ActorCall.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "Telemetry/V6/TelemetryClientBase.h"

namespace Auth {

namespace {

constexpr MessagePriority kPriority = 0;

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

SessionAuthorizer::SessionAuthorizer(ActorRef userSession, ActorRef telemetryClient)
    : userSession_(std::move(userSession)), telemetryClient_(std::move(telemetryClient)) {}

SessionAuthorizer::~SessionAuthorizer() = default;

void SessionAuthorizer::Authorize(const AuthorizationParams& params) const {
  std::visit(Overloaded{[&](const PasswordAuthorization&) { AuthorizeWithPassword(GetPassword(params)); },
                        [&](const WorkspaceTokenAuthorization&) {
                          AuthorizeWithWorkspaceToken(GetWorkspaceAccessToken(params));
                        }},
             params);
}

void SessionAuthorizer::AuthorizeWithPassword(const SecureString& password) const {
  UserCredentials credentials;
  credentials.password = password;
  const Principal principal = CallExternal(kPriority, userSession_, &SessionInfoProvider::GetCurrentPrincipal);
  credentials.name = principal.name;
  credentials.provider = principal.provider;
  credentials.type = principal.type;
  CallExternal(kPriority, userSession_, &UserSession::CheckAdminPrivileges, credentials);
}

void SessionAuthorizer::AuthorizeWithWorkspaceToken(const SecureString& token) const {
  UserCredentials credentials;
  credentials.workspaceAccessToken = token;
  CallExternal(kPriority, userSession_, &UserSession::CheckAdminPrivileges, credentials);
}

std::string SessionAuthorizer::GetCurrentUserName() const {
  return PrincipalKeyToString(CallExternal(kPriority, userSession_, &SessionInfoProvider::GetCurrentPrincipal));
}

void SessionAuthorizer::ReportOperation(const std::optional<EntryPointOperation>& operation) const {
  if (!operation) {
    return;
  }
  V6::TelemetryRecords records;
  records.AddTuple(operation->name, MakeOperationRecord(GetCurrentUserName(), operation->details));
  CallExternal(kPriority, telemetryClient_, &V6::TelemetryClientBase::SendRecords, records);
}

}  // namespace Auth
