#include "KeyStore/SnapshotManager/RestfulServiceHelper.h"

#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Platform/SecureString.h"

namespace {

// The lookups hand out plain strings: each copy is wiped once its secure
// copy is made.
SecureString TakeSecret(std::string value) {
  SecureString secret(value.data(), value.size());
  PlatformInternal::CleanseMemory(value.data(), value.size());
  return secret;
}

}  // namespace

SecureString RestfulServiceHelper::GetPassword(const HttpParameters& parameters) {
  const auto found = FindQueryParameter(parameters, "password");
  if (found == parameters.end()) {
    ORVIK_THROW(InvalidArgumentException("Parameter 'password' is required!"));
  }
  return TakeSecret(found->second);
}

SecureString RestfulServiceHelper::GetWorkspaceAccessToken(const HttpParameters& parameters) {
  return TakeSecret(GetParameterValue(parameters, "workspaceAccessToken", true));
}

AuthorizationParams RestfulServiceHelper::GetWorkspaceTokenAuthorization(const HttpParameters& parameters) {
  return AuthorizationParams(WorkspaceTokenAuthorization{GetWorkspaceAccessToken(parameters)});
}
