// What a client asks before it repeats a failed request.
#pragma once

#include "Compat/Client/AWSError.h"

namespace Aws {
namespace Client {

class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;
  /// Whether to send the request again after `attemptedRetries` retries.
  virtual bool ShouldRetry(const AWSError<CoreErrors>& error, long attemptedRetries) const = 0;
  /// Milliseconds to wait before that retry.
  virtual long CalculateDelayBeforeNextRetry(const AWSError<CoreErrors>& error, long attemptedRetries) const = 0;
  virtual long GetMaxAttempts() const { return 0; }
  /// Client-side rate limiting of retries: none unless a strategy brings it.
  virtual bool HasSendToken() { return true; }
  virtual void GetSendToken() {}
};

}  // namespace Client
}  // namespace Aws
