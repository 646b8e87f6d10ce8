/*
 * Supplies the kind, message and code of an epoch failure, while the base class holds the details
 * and writes the JSON.
 */
#include "FileSystem/Client/KelsumEpochFailure.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"

// False makes ArchiveLocalState skip the node files.
KelsumEpochFailure::KelsumEpochFailure(std::string details) : KelsumStartupError(std::move(details), false) {}

void KelsumEpochFailure::RaiseException() const {
  ORVIK_LOG_ERROR(LoggingSystem::Instance(), kMessage);
  ORVIK_THROW(ReportEpochException(kMessage, kErrorCode));
}

std::string KelsumEpochFailure::ToJson() { return WriteJson(kKind); }
