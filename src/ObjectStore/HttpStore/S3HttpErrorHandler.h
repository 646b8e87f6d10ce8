// The answer to an unsuccessful request of the HTTP store, read as object
// storage answers: an S3 error document ("Error" with "Code" and "Message")
// when the body holds one, else what the status or the client error says.
#pragma once

#include <string>
#include <string_view>

class HttpResult;

/// The code and the message of an S3 error body; both empty unless found.
struct S3ErrorInfo {
  std::string code;
  std::string message;

  /// Never throws for a body that is no XML or no S3 error: the info then
  /// stays empty.
  static S3ErrorInfo Parse(std::string_view body);
};

/// "" for a successful result, else the text of its status ("Request not
/// made" for a request that got no answer).
std::string DescribeHttpStatus(const HttpResult& result);
/// "" for a successful result, else the text of its client error.
std::string DescribeClientError(const HttpResult& result);

/// Always throws: ExpiredPresignedUrlException (not retriable) when the S3
/// message is "Request has expired", else HttpStoreClientException with the
/// whole URL, the method, the status, the headers, the error text ("code -
/// message", or the one of them there is) and the S3 code; retriable also
/// for an exchange that broke off after its status line. Stateless.
class S3HttpErrorHandler {
 public:
  [[noreturn]] void operator()(const HttpResult& result) const;
};
