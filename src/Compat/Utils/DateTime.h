// Points in time as S3 writes them: ISO 8601 in documents, RFC 1123 in
// headers.
#pragma once

#include <cstdint>
#include <string_view>

namespace Aws {
namespace Utils {

class DateTime {
 public:
  DateTime() = default;
  explicit DateTime(int64_t millisSinceEpoch) : millis_(millisSinceEpoch) {}

  /// "2006-02-03T16:45:09.000Z" (fractions and the zone letter optional);
  /// an unreadable text gives an invalid time.
  static DateTime FromIso8601(std::string_view text);
  /// "Fri, 03 Feb 2006 16:45:09 GMT"; an unreadable text gives an invalid time.
  static DateTime FromRfc1123(std::string_view text);

  static DateTime Invalid() { return DateTime(0, false); }

  bool WasParseSuccessful() const { return valid_; }
  /// Milliseconds since the Unix epoch; 0 for an invalid time.
  int64_t Millis() const { return millis_; }

 private:
  DateTime(int64_t millis, bool valid) : millis_(millis), valid_(valid) {}

  int64_t millis_ = 0;
  bool valid_ = true;
};

}  // namespace Utils
}  // namespace Aws
