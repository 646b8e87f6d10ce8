// What local REST handlers share about the caller's credentials in the
// query: the workspace access token, read as a secret.
#pragma once

#include "ConfigManager/Client/EntryPointAuthorization.h"
#include "Rest/HttpParameters.h"

class RestfulServiceHelper {
 public:
  /// The parameter "password" (its name in any case); an empty value is an
  /// empty password, which the user session judges. Absent throws
  /// InvalidArgumentException "Parameter 'password' is required!".
  static SecureString GetPassword(const HttpParameters& parameters);
  /// The required parameter "workspaceAccessToken"; absent or empty throws
  /// as GetWorkspaceTokenAuthorization.
  static SecureString GetWorkspaceAccessToken(const HttpParameters& parameters);
  /// The required parameter "workspaceAccessToken" as credentials; absent or
  /// empty throws InvalidArgumentException "Empty required parameter
  /// 'workspaceAccessToken' is not allowed!". The plain copy the lookup
  /// makes is wiped before it is freed.
  static AuthorizationParams GetWorkspaceTokenAuthorization(const HttpParameters& parameters);
};
