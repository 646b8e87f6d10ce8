// One HTTP request as the object stores hand it to the HTTP client.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "Compat/Http/HttpTypes.h"
#include "Compat/Http/URI.h"

namespace Aws {
namespace Http {

class HttpRequest;

/// Asked before each chunk of body data sent or received (and while a
/// transfer waits for data); false aborts the transfer, which then ends with
/// a client error. Runs on the HTTP client's thread: it must be quick.
using ContinueRequestHandler = std::function<bool(const HttpRequest*)>;

/// The target, the method, the headers and where the bodies come from and go.
/// The body stream is read in place while the request is sent, and the
/// response body is written into the stream the factory makes: callers point
/// both at their own memory (MemRangeStream), so nothing is copied on the way.
/// Used by one thread at a time; the client holds it until it has answered.
class HttpRequest {
 public:
  HttpRequest(URI uri, HttpMethod method);

  const URI& GetUri() const { return uri_; }
  URI& GetUri() { return uri_; }
  HttpMethod GetMethod() const { return method_; }

  /// Names are stored in lower case; setting a name again replaces its value.
  void SetHeaderValue(std::string_view name, std::string value);
  bool HasHeader(std::string_view name) const;
  /// The value, or "" when the header is absent.
  const std::string& GetHeaderValue(std::string_view name) const;
  void DeleteHeader(std::string_view name);
  const HeaderValueCollection& GetHeaders() const { return headers_; }

  /// The body, read from its current position to its end. Its length is the
  /// "content-length" header when set, else it is sent chunked.
  void AddContentBody(std::shared_ptr<std::iostream> body) { body_ = std::move(body); }
  const std::shared_ptr<std::iostream>& GetContentBody() const { return body_; }

  /// Where the response body goes; unset, into an in-memory string stream.
  void SetResponseStreamFactory(IOStreamFactory factory) { responseStreamFactory_ = std::move(factory); }
  const IOStreamFactory& GetResponseStreamFactory() const { return responseStreamFactory_; }

  void SetContinueRequestHandler(ContinueRequestHandler handler) { continueHandler_ = std::move(handler); }
  const ContinueRequestHandler& GetContinueRequestHandler() const { return continueHandler_; }

 private:
  URI uri_;
  HttpMethod method_;
  HeaderValueCollection headers_;
  std::shared_ptr<std::iostream> body_;
  IOStreamFactory responseStreamFactory_;
  ContinueRequestHandler continueHandler_;
};

}  // namespace Http
}  // namespace Aws
