// Base64 texts of byte strings (RFC 4648) and the text form of a Poco path.
// Stateless; every call uses its own streams. None of these raises an error
// for malformed input: decoding stops at the first character outside the
// alphabet or at an incomplete last group and returns what it decoded.
#pragma once

#include <iosfwd>
#include <string>

#include "Common/Buffers/MemRange.h"

namespace Poco {
class Path;
}

// Standard alphabet with "=" padding, a CR LF after every 72 characters
// (none after the last line).
std::string Base64Encode(const MemRange& data);
// Standard alphabet with padding, one line.
std::string Base64EncodeSingleLine(const MemRange& data);
// URL-safe alphabet ("-" and "_"), no padding, one line.
std::string Base64UrlEncode(const MemRange& data);

// Standard alphabet; blanks, tabs, CR and LF between characters are skipped.
std::string Base64Decode(const std::string& text);
// URL-safe alphabet; missing padding accepted; white space is not skipped.
std::string Base64UrlDecode(const std::string& text);

// Writes the path in the host's notation.
std::ostream& operator<<(std::ostream& stream, const Poco::Path& path);
