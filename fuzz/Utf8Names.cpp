// Feeds outside bytes to the UTF-8 check that every new name and link
// target passes: what it takes must be what ICU's strict conversion takes
// (every sequence complete and in its shortest form, no surrogate, nothing
// above U+10FFFF), since every client reads names as UTF-8. The escape of
// the bytes outside such sequences, which the local REST API's answers go
// through, always gives UTF-8, and changes only what the check refuses.
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Common/Utils/Utf8.h"
#include "FuzzCheck.h"

namespace {

bool IcuTakes(const std::string& text) {
  UErrorCode error = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &error);
  // Measuring only: an overflow of the empty buffer is no refusal.
  return error == U_ZERO_ERROR || error == U_BUFFER_OVERFLOW_ERROR || error == U_STRING_NOT_TERMINATED_WARNING;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) {
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  Check(IsValidUtf8(text) == IcuTakes(text));
  const std::string escaped = EscapeIllFormedUtf8(text);
  Check(IsValidUtf8(escaped));
  Check((escaped == text) == IsValidUtf8(text));
  return 0;
}
