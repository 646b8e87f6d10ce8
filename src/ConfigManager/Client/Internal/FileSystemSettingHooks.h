// Validators of the file-system settings, shared by both format generations
// of the list. Each refuses an element of a type other than the one it names.
#pragma once

#include "Common/Tuple/TupleElement.h"

namespace ClientConfigInternal {

/// A 32-bit number from 1 to 3600 (seconds).
bool IsIoTimeout(const TupleElement& element);
/// Any text.
bool IsAnyText(const TupleElement& element);
/// A text whose length is not 1: a lone drive letter lacks its colon.
bool IsWindowsMountPath(const TupleElement& element);
/// A text of at most 32 bytes.
bool IsDriveLabel(const TupleElement& element);
/// "UserHome", "GenericVolume" or "SystemPath", byte for byte.
bool IsMountPointScheme(const TupleElement& element);
/// Every element.
bool AcceptAny(const TupleElement& element);
/// A nested tuple.
bool IsList(const TupleElement& element);
/// A text whose length is a multiple of 32, 0 included.
bool IsKeyText(const TupleElement& element);
/// "fuse" or "smb", byte for byte.
bool IsMountType(const TupleElement& element);

}  // namespace ClientConfigInternal
