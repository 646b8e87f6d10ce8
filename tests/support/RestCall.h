// One call of a local REST service as a client makes it: a request without
// a body for a path with its query parameters, and the reply's status and
// body.
#pragma once

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace RestCallTest {

using QueryParameters = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  std::string body;
};

/// Sends `method` for `path` with `parameters` as its query to
/// 127.0.0.1:`port` and waits for the whole reply.
inline Reply Call(uint16_t port, const std::string& method, const std::string& path,
                  const QueryParameters& parameters = {}) {
  Poco::URI uri(path);
  for (const auto& [name, value] : parameters) {
    uri.addQueryParameter(name, value);
  }
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  Poco::Net::HTTPRequest request(method, uri.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
  request.setContentLength(0);
  session.sendRequest(request);
  Poco::Net::HTTPResponse response;
  std::istream& body = session.receiveResponse(response);
  Reply reply;
  reply.status = static_cast<int>(response.getStatus());
  Poco::StreamCopier::copyToString(body, reply.body);
  return reply;
}

}  // namespace RestCallTest
