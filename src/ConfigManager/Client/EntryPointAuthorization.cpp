#include "ConfigManager/Client/EntryPointAuthorization.h"

#include <exception>

#include "Common/ExceptionWrapper.h"
#include "Common/Logging/Logger.h"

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
