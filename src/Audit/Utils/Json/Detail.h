// The name-to-type side of the operation types, shared by the record reader
// and whatever else reads a stored type name.
#pragma once

#include <string_view>

#include "Audit/Utils/Json/AuditRecord.h"

namespace Detail {

/// The type of an exact (case-sensitive) name. Throws
/// AssertionFailedException "Received unsupported AuditOperation::Type
/// string: " followed by the text for any other text, "Unknown" included.
AuditOperation::Type AuditOperationTypeFromString(std::string_view text);

}  // namespace Detail
