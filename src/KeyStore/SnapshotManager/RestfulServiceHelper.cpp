#include "KeyStore/SnapshotManager/RestfulServiceHelper.h"

#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Platform/SecretTaking.h"
#include "Platform/SecureString.h"

SecureString RestfulServiceHelper::GetPassword(const HttpParameters& parameters) {
  const auto found = FindQueryParameter(parameters, "password");
  if (found == parameters.end()) {
    ORVIK_THROW(InvalidArgumentException("Parameter 'password' is required!"));
  }
  // The lookups hand out plain strings: each copy is wiped once its secure
  // copy is made.
  return TakeSecret(std::string(found->second));
}

SecureString RestfulServiceHelper::GetWorkspaceAccessToken(const HttpParameters& parameters) {
  return TakeSecret(GetParameterValue(parameters, "workspaceAccessToken", true));
}

AuthorizationParams RestfulServiceHelper::GetWorkspaceTokenAuthorization(const HttpParameters& parameters) {
  return AuthorizationParams(WorkspaceTokenAuthorization{GetWorkspaceAccessToken(parameters)});
}
