// The one request record and the actor interface through which every part of
// the client reaches the web service.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/SecureString.h"

// The JSON library's reference-counted pointers, declared here so that the
// interface's users need not take in the library: a later declaration with
// the default arguments is the library's own.
namespace Poco {
class ReferenceCounter;
template <class C>
class ReleasePolicy;
template <class C, class RC, class RP>
class SharedPtr;
namespace JSON {
class Object;
class Array;
}  // namespace JSON
}  // namespace Poco

/// Poco::JSON::Object::Ptr and Poco::JSON::Array::Ptr.
using JsonObjectPtr =
    Poco::SharedPtr<Poco::JSON::Object, Poco::ReferenceCounter, Poco::ReleasePolicy<Poco::JSON::Object>>;
using JsonArrayPtr =
    Poco::SharedPtr<Poco::JSON::Array, Poco::ReferenceCounter, Poco::ReleasePolicy<Poco::JSON::Array>>;

/// One web-service request; a plain value that the call message copies, so
/// the caller may drop its own record as soon as the call is sent. The token
/// lives in a SecureString: every copy of it is wiped when freed.
struct FetchParams {
  std::string method;                 ///< "GET", "POST", ...
  std::string path;                   ///< below the base address, no leading "/"
  std::optional<SecureString> token;  ///< "Authorization: Bearer <token>"
  std::optional<std::string> body;    ///< JSON text
  /// Replaces the query of the base address, pairs in order.
  std::optional<std::vector<std::pair<std::string, std::string>>> queryParameters;
  /// The text of the exception for a 401 or 404 answer, in place of its body.
  std::optional<std::string> errorMessage;
  /// Sent Base64-encoded as "X-Certificate", and only together with a token.
  std::optional<std::string> certificate;
};

/// Served by the fetcher actor; callers await each call from inside their own
/// resumable actor.
class WebServiceFetcherBase {
 public:
  virtual ~WebServiceFetcherBase() = default;
  /// Trailing "/" of the path are dropped; an empty text clears the address.
  virtual void SetServiceUrl(const std::string& address) = 0;
  /// Empty while no address is set.
  virtual std::string GetServiceUrl() const = 0;
  /// The answer's body as a JSON object.
  virtual JsonObjectPtr Fetch(const FetchParams& params) const = 0;
  /// The answer's body as a JSON array.
  virtual JsonArrayPtr FetchArray(const FetchParams& params) const = 0;
  /// The answer's body, if any, is dropped.
  virtual void FetchNoContent(const FetchParams& params) const = 0;
};
