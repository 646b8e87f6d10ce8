// The answer to one HTTP request: status, headers and body, or the client
// error that kept it from completing.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "Compat/Http/HttpTypes.h"

namespace Aws {
namespace Http {

class HttpRequest;

/// Why a request ended without a complete response.
enum class ClientErrorType {
  NONE,
  NETWORK_CONNECTION,  // could not connect, TLS failed, the peer closed early
  REQUEST_TIMEOUT,     // connect or transfer time-out
  REQUEST_CANCELLED,   // the continue-request handler said stop
  BODY_TOO_LARGE,      // the response body did not fit its stream
  REDIRECT_REFUSED,    // a redirect not followed: one hop too many, or to a scheme not allowed
  CLIENT_SHUT_DOWN,    // the client was destroyed before the request ended
};

class HttpResponse {
 public:
  explicit HttpResponse(std::shared_ptr<const HttpRequest> request);
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  const HttpRequest& GetOriginatingRequest() const { return *request_; }

  HttpResponseCode GetResponseCode() const { return code_; }
  void SetResponseCode(HttpResponseCode code) { code_ = code; }

  /// Names in lower case; a repeated header keeps its values joined by ",".
  const HeaderValueCollection& GetHeaders() const { return headers_; }
  bool HasHeader(std::string_view name) const;
  const std::string& GetHeader(std::string_view name) const;
  void AddHeader(std::string name, std::string value);
  void ClearHeaders() { headers_.clear(); }

  /// The stream the request's factory made, owned by the response.
  std::iostream& GetResponseBody() const { return *body_; }
  void SetResponseBody(std::iostream* body);

  bool HasClientError() const { return errorType_ != ClientErrorType::NONE; }
  ClientErrorType GetClientErrorType() const { return errorType_; }
  const std::string& GetClientErrorMessage() const { return errorMessage_; }
  void SetClientError(ClientErrorType type, std::string message);

 private:
  std::shared_ptr<const HttpRequest> request_;
  HttpResponseCode code_ = HttpResponseCode::REQUEST_NOT_MADE;
  HeaderValueCollection headers_;
  std::unique_ptr<std::iostream> body_;
  ClientErrorType errorType_ = ClientErrorType::NONE;
  std::string errorMessage_;
};

}  // namespace Http
}  // namespace Aws
