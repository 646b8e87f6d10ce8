// What a web-service request carries besides its own fields: the bearer
// token and an optional client certificate header, asked of an actor so that
// the token can follow the session.
#pragma once

#include <optional>
#include <string>

/// Actor interface. Implementations answer on their own host; callers await
/// the calls.
class WebServiceHeaders {
 public:
  virtual ~WebServiceHeaders() = default;
  /// The token for the "Authorization" header.
  virtual std::string GetToken() = 0;
  /// The value of the "X-Certificate" header, when the client has one.
  virtual std::optional<std::string> GetExtraHeader() = 0;
};
