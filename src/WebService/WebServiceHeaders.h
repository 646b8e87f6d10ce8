// What ties a web-service request to the current session: the bearer token
// and, where the client has one, a certificate. Asked of an actor for every
// request so that a renewed token is used from the next request on.
#pragma once

#include <optional>
#include <string>

#include "Platform/SecureString.h"

/// Actor interface. Implementations answer on their own host; callers await
/// the calls.
class WebServiceHeaders {
 public:
  virtual ~WebServiceHeaders() = default;
  /// The token for FetchParams::token.
  virtual SecureString GetToken() = 0;
  /// The value for FetchParams::certificate, when the client has one.
  virtual std::optional<std::string> GetExtraHeader() const = 0;
};
