#include "ConfigManager/Client/EntryPointAuthorization.h"

#include <exception>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Time/Utils/LocalTime.h"
#include "Common/Tuple/TupleElement.h"

SecureString GetPassword(const AuthorizationParams& params) {
  const auto* password = std::get_if<PasswordAuthorization>(&params);
  if (password == nullptr) {
    ORVIK_THROW(ObjectParseException("Could not get AuthorizationParams as PasswordAuthorization"));
  }
  return password->password;
}

SecureString GetWorkspaceAccessToken(const AuthorizationParams& params) {
  const auto* token = std::get_if<WorkspaceTokenAuthorization>(&params);
  if (token == nullptr) {
    ORVIK_THROW(ObjectParseException("Could not get AuthorizationParams as WorkspaceTokenAuthorization"));
  }
  return token->workspaceAccessToken;
}

Tuple MakeOperationRecord(const std::string& userName, const Tuple& details) {
  const Tuple head = BuildTuple({TupleElement(userName), TupleElement(FormatCurrentTime(TimeZoneMode::Utc))});
  return head + details;
}

namespace Auth {

void EntryPointAuthorizer::ReportCompletedOperation(const std::optional<EntryPointOperation>& operation) const {
  static const Logger logger("EntryPointAuthorizer");
  try {
    ReportOperation(operation);
  } catch (const std::exception& error) {
    // Only the record's name: its details may hold setting values.
    ORVIK_LOG_WARNING(logger, "The operation " << (operation ? operation->name : std::string())
                                               << " took effect, but its record could not be stored: "
                                               << GetExceptionMessage(error));
  }
}

}  // namespace Auth
