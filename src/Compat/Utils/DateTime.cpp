/*
 * Turns S3's two time formats into milliseconds since the epoch through one strptime helper, which
 * reads the fields as UTC and ignores a trailing zone.
 */
#include "Compat/Utils/DateTime.h"

#include <ctime>
#include <string>

namespace Aws {
namespace Utils {

namespace {

DateTime Parse(std::string_view text, const char* format, bool fractions) {
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  std::tm parts{};
  const char* rest = strptime(copy.c_str(), format, &parts);
  if (rest == nullptr) {
    return DateTime::Invalid();
  }
  int64_t millis = static_cast<int64_t>(timegm(&parts)) * 1000;
  if (fractions && *rest == '.') {
    // Digits weigh 100, 10, 1 and then 0, so ".1234" adds 123 ms.
    int64_t scale = 100;
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest) {
      millis += (*rest - '0') * scale;
      scale /= 10;
    }
  }
  return DateTime(millis);
}

}  // namespace

DateTime DateTime::FromIso8601(std::string_view text) {
  if (text.empty()) {
    return Invalid();
  }
  return Parse(text, "%Y-%m-%dT%H:%M:%S", true);
}

DateTime DateTime::FromRfc1123(std::string_view text) {
  if (text.empty()) {
    return Invalid();
  }
  return Parse(text, "%a, %d %b %Y %H:%M:%S", false);
}

}  // namespace Utils
}  // namespace Aws
