/*
 * Both records share one exception and message through inheritance and differ in the kind they
 * write, which FromJson uses to choose the class.
 */
#include "FileSystem/Client/KelsumStartupCorruption.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"

KelsumStartupCorruption::KelsumStartupCorruption(std::string details)
    : KelsumStartupError(std::move(details), true) {}

void KelsumStartupCorruption::RaiseException() const {
  ORVIK_LOG_ERROR(LoggingSystem::Instance(), kMessage);
  // The details are the only trace of what the failed start was doing.
  ORVIK_THROW(MetadataCorruptedException(kMessage), GetDetails());
}

std::string KelsumStartupCorruption::ToJson() { return WriteJson(kKind); }

KelsumStartupUnexpectedError::KelsumStartupUnexpectedError(std::string details)
    : KelsumStartupCorruption(std::move(details)) {}

// Without this override the marker would read back as KelsumStartupCorruption, and MarkerOnlyBegun
// would no longer recognise a start that had merely begun.
std::string KelsumStartupUnexpectedError::ToJson() { return WriteJson(kKind); }
