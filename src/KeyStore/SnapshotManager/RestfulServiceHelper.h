// What local REST handlers share about the caller's credentials in the
// query: the workspace access token, read as a secret.
#pragma once

#include "ConfigManager/Client/EntryPointAuthorization.h"
#include "Rest/HttpParameters.h"

class RestfulServiceHelper {
 public:
  /// The required parameter "workspaceAccessToken" as credentials; absent or
  /// empty throws InvalidArgumentException "Empty required parameter
  /// 'workspaceAccessToken' is not allowed!". The plain copy the lookup
  /// makes is wiped before it is freed.
  static AuthorizationParams GetWorkspaceTokenAuthorization(const HttpParameters& parameters);
};
