// Feeds outside texts to the UTC time parser, and outside numbers to the time
// formatters. A text is either refused with InvalidArgumentException or gives
// seconds; a time written by the formatter within the parser's years must
// read back as itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Common/Exceptions.h"
#include "Common/Time/Utils/LocalTime.h"
#include "FuzzCheck.h"

namespace {

// 1400-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kFirstParsable = -17987443200;
constexpr int64_t kLastParsable = 253402300799;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Only the view may be read: copy into an exact-size heap block so that
  // an overread past the text is caught.
  std::string owned(reinterpret_cast<const char*>(data), size);
  try {
    ParseUtcIsoTime(std::string_view(owned.data(), owned.size()));
  } catch (const InvalidArgumentException&) {
  }

  if (size >= sizeof(int64_t)) {
    int64_t seconds;
    std::memcpy(&seconds, data, sizeof(seconds));
    const std::string utc = FormatTime(seconds, TimeZoneMode::Utc);
    FormatTime(seconds, TimeZoneMode::Local);
    FormatTimeUs(static_cast<uint64_t>(seconds), TimeZoneMode::Utc);
    if (seconds >= 0) {
      Check(FormatUtcIsoTime(static_cast<uint64_t>(seconds)) == utc);
    }
    if (seconds >= kFirstParsable && seconds <= kLastParsable) {
      Check(ParseUtcIsoTime(utc) == seconds);
    }
  }
  return 0;
}
