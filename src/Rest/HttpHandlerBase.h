// The interface through which the local REST service hands a request to the
// handler of its route. Kept free of HTTP library headers: every component
// that publishes routes includes it.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "Rest/HttpParameters.h"

class HttpHandlerBase {
 public:
  /// The request headers as received: (name, value) pairs in arrival order,
  /// names with the letter case the client sent.
  using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

  HttpHandlerBase() = default;
  virtual ~HttpHandlerBase() = default;

  HttpHandlerBase(const HttpHandlerBase&) = delete;
  HttpHandlerBase& operator=(const HttpHandlerBase&) = delete;

  /// One request. `path` is the request path below the route, without its
  /// leading "/" (possibly empty); `in` is the request body, `out` the reply
  /// body. Failure is an exception, which the service turns into the reply
  /// status. Called on the service's worker thread.
  virtual void HandleGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                         std::istream* in, std::ostream* out) = 0;
  virtual void HandlePost(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                          std::istream* in, std::ostream* out) = 0;
  virtual void HandlePut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                         std::istream* in, std::ostream* out) = 0;
  virtual void HandleDelete(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                            std::istream* in, std::ostream* out) = 0;

  /// Final: called when the route is removed from the service.
  virtual void Stop() = 0;

  /// Called once on every registered handler while the process exits.
  virtual void OnExiting() = 0;
};
