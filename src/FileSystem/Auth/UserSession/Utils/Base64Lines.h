// The multi-line Base64 text that the web service signs and reads: the
// encoder's own output, which also breaks the line after the last complete
// group when that group ends a 72-character line. Base64Encode drops that
// final break; texts that must match the service byte for byte take this one.
#pragma once

#include <string>

#include "Common/Buffers/MemRange.h"

namespace Auth {

/// Base64Encode of `data`, with a CR LF after the last group when the text
/// ends exactly at the end of a full line (a non-empty multiple of 54 bytes).
std::string Base64Lines(const MemRange& data);

}  // namespace Auth
