// What every service request carries besides its own fields: where its
// response body goes, the per-chunk continue check, and the headers and body
// it adds to the HTTP request built from it.
#pragma once

#include <iosfwd>
#include <memory>

#include "Compat/Http/HttpRequest.h"
#include "Compat/Http/HttpTypes.h"

namespace Aws {

class AmazonWebServiceRequest {
 public:
  virtual ~AmazonWebServiceRequest() = default;

  /// The response body is written into the stream the factory makes;
  /// unset, into an in-memory stream of the HTTP layer.
  void SetResponseStreamFactory(IOStreamFactory factory) { responseStreamFactory_ = std::move(factory); }
  const IOStreamFactory& GetResponseStreamFactory() const { return responseStreamFactory_; }

  /// Asked before each chunk of body data; false aborts the transfer.
  void SetContinueRequestHandler(Http::ContinueRequestHandler handler) { continueHandler_ = std::move(handler); }
  const Http::ContinueRequestHandler& GetContinueRequestHandler() const { return continueHandler_; }

  /// The headers of the request's own fields.
  virtual Http::HeaderValueCollection GetRequestSpecificHeaders() const { return {}; }
  /// The body, read in place while the request is sent; null for none.
  virtual std::shared_ptr<std::iostream> GetBody() const { return nullptr; }

 private:
  IOStreamFactory responseStreamFactory_;
  Http::ContinueRequestHandler continueHandler_;
};

namespace Client {

/// What a caller may hand to an asynchronous call to find again in its
/// handler.
class AsyncCallerContext {
 public:
  virtual ~AsyncCallerContext() = default;
};

}  // namespace Client
}  // namespace Aws
