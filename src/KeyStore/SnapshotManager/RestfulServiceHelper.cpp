#include "KeyStore/SnapshotManager/RestfulServiceHelper.h"

#include <string>

#include "Platform/SecureString.h"

AuthorizationParams RestfulServiceHelper::GetWorkspaceTokenAuthorization(const HttpParameters& parameters) {
  std::string token = GetParameterValue(parameters, "workspaceAccessToken", true);
  AuthorizationParams credentials(WorkspaceTokenAuthorization{SecureString(token.data(), token.size())});
  PlatformInternal::CleanseMemory(token.data(), token.size());
  return credentials;
}
