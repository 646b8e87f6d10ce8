// Raw HTTP exchanges with a local server, for tests that need to see the
// reply exactly as sent or to send what a well-behaved client never would.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace RestTest {

struct RawReply {
  int status = 0;
  std::string statusLine;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // up to the connection's close
};

/// Connects to 127.0.0.1:`port`, sends `request` as it is, reads until the
/// server closes and parses the reply. A reply that cannot be parsed has
/// status 0.
RawReply Exchange(uint16_t port, const std::string& request);

/// A minimal well-formed request for `target` with `method`.
std::string Request(const std::string& method, const std::string& target, const std::string& extraHeaders = "",
                    const std::string& body = "");

}  // namespace RestTest
