// The small vocabulary of HTTP requests shared by the object stores: methods,
// schemes, response codes, header maps and the factory of response bodies.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <string>

namespace Aws {

/// Makes the stream a response body is written into. The HTTP layer owns the
/// stream it is given and deletes it with the response.
using IOStreamFactory = std::function<std::iostream*()>;

namespace Http {

enum class HttpMethod { HTTP_GET, HTTP_POST, HTTP_DELETE, HTTP_PUT, HTTP_HEAD, HTTP_PATCH };

enum class Scheme { HTTP, HTTPS };

/// The method's name on the wire ("GET", "PUT", ...).
const char* HttpMethodName(HttpMethod method);
/// "http" or "https".
const char* SchemeName(Scheme scheme);

/// A response's status; REQUEST_NOT_MADE when no status line was received.
enum class HttpResponseCode : int {
  REQUEST_NOT_MADE = -1,
  OK = 200,
  CREATED = 201,
  NO_CONTENT = 204,
  PARTIAL_CONTENT = 206,
  MOVED_PERMANENTLY = 301,
  NOT_MODIFIED = 304,
  BAD_REQUEST = 400,
  UNAUTHORIZED = 401,
  FORBIDDEN = 403,
  NOT_FOUND = 404,
  REQUEST_TIMEOUT = 408,
  CONFLICT = 409,
  PRECONDITION_FAILED = 412,
  REQUESTED_RANGE_NOT_SATISFIABLE = 416,
  TOO_MANY_REQUESTS = 429,
  INTERNAL_SERVER_ERROR = 500,
  SERVICE_UNAVAILABLE = 503,
};

/// Header names are kept in lower case, so lookups ignore the case the peer
/// or the caller wrote them in; one value per name.
using HeaderValueCollection = std::map<std::string, std::string>;

}  // namespace Http
}  // namespace Aws
