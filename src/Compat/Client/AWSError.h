// The error record of a failed service call, and the error types of the core
// and of S3.
#pragma once

#include <string>
#include <utility>

#include "Compat/Http/HttpTypes.h"

/// The errors every service shares, as (name, number): services number their
/// own from 129 on, after these.
#define ORVIK_AWS_CORE_ERRORS(X)      \
  X(INCOMPLETE_SIGNATURE, 0)          \
  X(INTERNAL_FAILURE, 1)              \
  X(INVALID_ACTION, 2)                \
  X(INVALID_CLIENT_TOKEN_ID, 3)       \
  X(INVALID_PARAMETER_COMBINATION, 4) \
  X(INVALID_QUERY_PARAMETER, 5)       \
  X(INVALID_PARAMETER_VALUE, 6)       \
  X(MISSING_ACTION, 7)                \
  X(MISSING_AUTHENTICATION_TOKEN, 8)  \
  X(MISSING_PARAMETER, 9)             \
  X(OPT_IN_REQUIRED, 10)              \
  X(REQUEST_EXPIRED, 11)              \
  X(SERVICE_UNAVAILABLE, 12)          \
  X(THROTTLING, 13)                   \
  X(VALIDATION, 14)                   \
  X(ACCESS_DENIED, 15)                \
  X(RESOURCE_NOT_FOUND, 16)           \
  X(UNRECOGNIZED_CLIENT, 17)          \
  X(MALFORMED_QUERY_STRING, 18)       \
  X(SLOW_DOWN, 19)                    \
  X(REQUEST_TIME_TOO_SKEWED, 20)      \
  X(INVALID_SIGNATURE, 21)            \
  X(SIGNATURE_DOES_NOT_MATCH, 22)     \
  X(INVALID_ACCESS_KEY_ID, 23)        \
  X(REQUEST_TIMEOUT, 24)              \
  X(NETWORK_CONNECTION, 99)           \
  X(UNKNOWN, 100)

#define ORVIK_AWS_ERROR_ENTRY(name, number) name = number,

namespace Aws {
namespace Client {

enum class CoreErrors : int { ORVIK_AWS_CORE_ERRORS(ORVIK_AWS_ERROR_ENTRY) };

/// A copyable value: what the service (or the HTTP layer) said went wrong.
/// A record made from its type alone has response code REQUEST_NOT_MADE and
/// no headers, request id or payload.
template <typename ErrorType>
class AWSError {
 public:
  AWSError() = default;
  AWSError(ErrorType errorType, std::string exceptionName, std::string message, bool isRetryable)
      : errorType_(errorType),
        exceptionName_(std::move(exceptionName)),
        message_(std::move(message)),
        isRetryable_(isRetryable) {}

  ErrorType GetErrorType() const { return errorType_; }
  const std::string& GetExceptionName() const { return exceptionName_; }
  const std::string& GetMessage() const { return message_; }
  bool ShouldRetry() const { return isRetryable_; }
  const std::string& GetRemoteHostIpAddress() const { return remoteHostIpAddress_; }
  void SetRemoteHostIpAddress(std::string address) { remoteHostIpAddress_ = std::move(address); }
  const std::string& GetRequestId() const { return requestId_; }
  void SetRequestId(std::string requestId) { requestId_ = std::move(requestId); }
  const Http::HeaderValueCollection& GetResponseHeaders() const { return responseHeaders_; }
  void SetResponseHeaders(Http::HeaderValueCollection headers) { responseHeaders_ = std::move(headers); }
  Http::HttpResponseCode GetResponseCode() const { return responseCode_; }
  void SetResponseCode(Http::HttpResponseCode code) { responseCode_ = code; }
  /// The error document as received (XML for S3).
  const std::string& GetPayload() const { return payload_; }
  void SetPayload(std::string payload) { payload_ = std::move(payload); }

 private:
  ErrorType errorType_{};
  std::string exceptionName_;
  std::string message_;
  std::string remoteHostIpAddress_;
  std::string requestId_;
  Http::HeaderValueCollection responseHeaders_;
  Http::HttpResponseCode responseCode_ = Http::HttpResponseCode::REQUEST_NOT_MADE;
  bool isRetryable_ = false;
  std::string payload_;
};

}  // namespace Client

namespace S3 {

/// The core errors under the same numbers, then those of S3.
enum class S3Errors : int {
  ORVIK_AWS_CORE_ERRORS(ORVIK_AWS_ERROR_ENTRY)
  // S3's own.
  BUCKET_ALREADY_EXISTS = 129,
  BUCKET_ALREADY_OWNED_BY_YOU = 130,
  INVALID_OBJECT_STATE = 131,
  NO_SUCH_BUCKET = 132,
  NO_SUCH_KEY = 133,
  NO_SUCH_UPLOAD = 134,
  OBJECT_ALREADY_IN_ACTIVE_TIER = 135,
  OBJECT_NOT_IN_ACTIVE_TIER = 136,
};

using S3Error = Client::AWSError<S3Errors>;

}  // namespace S3
}  // namespace Aws
