/*
 * Maps a stored name back to its type by comparing it with AuditOperationTypeToString for each
 * value in turn.
 */
#include "Audit/Utils/Json/Detail.h"

#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace Detail {

AuditOperation::Type AuditOperationTypeFromString(std::string_view text) {
  // One past PreHydrate (12); a new type must raise it.
  constexpr int kTypeCount = 13;
  for (int value = 0; value < kTypeCount; ++value) {
    const auto type = static_cast<AuditOperation::Type>(value);
    if (AuditOperationTypeToString(type) == text) {
      return type;
    }
  }
  ORVIK_THROW(AssertionFailedException("Received unsupported AuditOperation::Type string: " + std::string(text)));
}

}  // namespace Detail
