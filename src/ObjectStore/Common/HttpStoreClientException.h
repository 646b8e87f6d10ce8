// The failure of one plain HTTP request to object storage.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Common/Exceptions.h"

/// Retriable when IsRetriableHttpStatus holds for the status, or when the
/// exchange broke off below HTTP (`brokenOff`: a connection cut or stalled
/// before the answer was whole, whatever status came before). The text names the URL without its query (the query of
/// a presigned URL holds its signature) and at most 256 characters of the body; the fields keep everything, the
/// whole URL included, for the caller to decide on.
class HttpStoreClientException : public HttpStoreException {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  HttpStoreClientException(std::string url, std::string method, int32_t statusCode, Headers headers,
                           std::string body, std::string errorCode, bool brokenOff = false);

  const std::string& Url() const { return url_; }
  const std::string& Method() const { return method_; }
  int32_t StatusCode() const { return statusCode_; }
  const Headers& ResponseHeaders() const { return headers_; }
  const std::string& Body() const { return body_; }
  const std::string& ErrorCode() const { return errorCode_; }

 private:
  std::string url_;
  std::string method_;
  int32_t statusCode_;
  Headers headers_;
  std::string body_;
  std::string errorCode_;
};
