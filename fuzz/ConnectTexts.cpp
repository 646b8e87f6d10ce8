// fuzz-links: MetadataKvHelpers KeyStore Boost::boost
// fuzz-sources: src/Python/Internal/ConnectTexts.cpp src/FileSystem/ExternalFiles/ExternalFileRecords.cpp
// Feeds a Python caller's texts to the Connect class's readers: the first
// byte picks the reader, the rest is the text. An endpoint is refused only
// with std::invalid_argument, and one that is taken keeps everything after
// its scheme; a cursor token is refused only with std::runtime_error (the
// token's own check, the UUID parser) or InvalidArgumentException (the file
// id), and one that is taken gives a cursor whose token parses to the same
// cursor again. Nothing may crash or read outside the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "Common/Exceptions.h"
#include "FuzzCheck.h"
#include "Python/Internal/ConnectTexts.h"

using PythonModule::Internal::CursorToken;
using PythonModule::Internal::ParseCursorToken;
using PythonModule::Internal::ParseEndpoint;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    try {
      const PythonModule::Internal::ParsedEndpoint parsed = ParseEndpoint(text);
      Check(text.empty() ? parsed.host.empty() && parsed.useHttps
                         : !parsed.host.empty() && text.size() > parsed.host.size() &&
                               text.compare(text.size() - parsed.host.size(), parsed.host.size(), parsed.host) == 0);
    } catch (const std::invalid_argument&) {
    }
    return 0;
  }
  std::optional<CursorState> cursor;
  try {
    cursor = ParseCursorToken(text);
  } catch (const InvalidArgumentException&) {
    return 0;
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (!cursor) {
    Check(text.empty());
    return 0;
  }
  const std::string token = CursorToken(*cursor);
  const std::optional<CursorState> again = ParseCursorToken(token);
  Check(again.has_value() && again->lastKey.ToString() == cursor->lastKey.ToString());
  Check(CursorToken(*again) == token);
  return 0;
}
